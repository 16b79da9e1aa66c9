// The filter's layout: slot access, run and offset bookkeeping, the counter encoding, the debug
// dump and the metadata readers. See qf.hpp for the layout itself.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "index/qf.hpp"
#include "index/qf_internal.hpp"
#include "util/output.hpp"

namespace zarvo::index {

namespace detail {

// Messages are written through the shared output with the index origin.
void print_err(const std::string& text) { zarvo::util::print_err_raw(text, zarvo::util::Origin::index); }

// Prints the text with a newline and then throws `QfError`. Callers unwind instead of getting an
// error code, which `qf_dump_tuples` guards against.
void fail(const std::string& text) {
  print_err(text + "\n");
  throw QfError(text);
}

void fail_errno(const std::string& what, int err) { fail(fmt::format("{}: {}", what, std::strerror(err))); }

void fail_block_index(const QF* qf, uint64_t b) {
  fail(fmt::format("ERROR: block index {} exceeds nblocks {}", b, qf->metadata->nblocks));
}

void fail_slot_index(const QF* qf, const char* who, int code, uint64_t index) {
  fail(fmt::format("ERROR [code {}]: {}: index {} exceeds available slots {}", code, who, index,
                   qf->metadata->xnslots));
}

uint64_t get_slot(const QF* qf, uint64_t index) { return slot_at(qf, index); }
void set_slot(const QF* qf, uint64_t index, uint64_t value) { put_slot(qf, index, value); }
bool is_runend(const QF* qf, uint64_t index) { return runend_bit(qf, index); }
bool is_occupied(const QF* qf, uint64_t index) { return occupied_bit(qf, index); }

// The first byte of a block holds its offset, meaning how far earlier runs spill into the block.
// Values at or above QF_MAX_OFFSET are capped and must be recomputed by `block_offset`.
uint64_t stored_block_offset(const QF* qf, uint64_t block) { return block_ptr(qf, block)[0]; }

// Finds the slot where the run of home slot `q` ends, given `off`, the spill into q's block.
// `rank` counts the occupied bits of the block up to `p`. The run end is the rank-th run-end bit
// counted from slot 64·B + off. The result is never below `q`.
uint64_t run_end_with_offset(const QF* qf, uint64_t q, uint64_t off) {
  const uint64_t B = q / 64, p = q % 64;
  const uint64_t rank = bitrank(occupieds(qf, B), p);
  // No run starts in this block up to `p`. The answer is `q` itself, or the last spilled slot when
  // the spill reaches past `p`.
  if (rank == 0) return off <= p ? q : 64 * B + off - 1;
  uint64_t rb = B + off / 64;
  uint64_t w = bits_from(runends(qf, rb), off % 64);
  uint64_t r = rank - 1;
  uint64_t pos = bitselect(w, r);
  // `bitselect` returns 64 when this word has too few run ends. The search subtracts the ones it
  // had and continues in the next block's word.
  while (pos == 64) {
    r -= std::popcount(w);
    ++rb;
    w = runends(qf, rb);
    pos = bitselect(w, r);
  }
  return std::max(64 * rb + pos, q);
}

// An exact stored offset is returned as is. A capped one is rebuilt from the nearest earlier exact
// offset, with block 0 counting as 0 if it is capped too. Each step takes the run end of the
// previous block's last slot.
uint64_t block_offset(const QF* qf, uint64_t b) {
  uint64_t stored = stored_block_offset(qf, b);
  if (stored < QF_MAX_OFFSET) return stored;
  // A capped offset: walk back to the nearest block with an exact offset, then forward.
  uint64_t a = b;
  while (a > 0 && stored_block_offset(qf, a) >= QF_MAX_OFFSET) --a;
  uint64_t off = stored_block_offset(qf, a);
  if (a == 0 && off >= QF_MAX_OFFSET) off = 0;
  for (uint64_t c = a + 1; c <= b; ++c) {
    uint64_t e = run_end_with_offset(qf, 64 * c - 1, off);
    // A run end `e` past the block start 64·c spills e − 64c + 1 slots into block c. Example: c =
    // 2 and e = 130 give 3. An end before 64c gives 0.
    off = e >= 64 * c ? e - 64 * c + 1 : 0;
  }
  return off;
}

uint64_t run_end(const QF* qf, uint64_t q) { return run_end_with_offset(qf, q, block_offset(qf, q / 64)); }

// Keeps jumping forward by `offset_lower_bound` until it returns 0 and returns that slot. Starting
// or landing at or past xnslots prints an error and returns that index instead of throwing.
uint64_t find_first_empty_slot(const QF* qf, uint64_t from) {
  const uint64_t xnslots = qf->metadata->xnslots;
  while (true) {
    if (from >= xnslots) {
      print_err(fmt::format("ERROR: offset_lower_bound - slot_index ({}) exceeds xnslots ({})\n", from, xnslots));
      return from;
    }
    uint64_t t = offset_lower_bound(qf, from);
    if (t == 0) return from;
    from += t;
  }
}

// A remainder x stored `count` times:
//   1: [x]   2: [x, x]   3: [x, 0, x] ([0, 0, 0] for x = 0)
//   more: x; a 0 when the first digit would be >= x; the digits of count - 3 (count - 4 for
//   x = 0) in base 2^bits - 2 (2^bits - 1 for x = 0), most significant first, each raised past 0
//   and x; then x again (followed by a 0 for x = 0).
std::vector<uint64_t> encode_counter(uint64_t x, uint64_t count, uint64_t bps) {
  // Count 0 produces no slots. Worked example: x = 5, bps = 4, count = 20 gives base 14 and n =
  // 17. The digits are 3 → 4 and 1 → 2, and the result is [5, 2, 4, 5].
  std::vector<uint64_t> out;
  if (count == 0) return out;
  if (count == 1) return {x};
  if (count == 2) return {x, x};
  if (count == 3) return x == 0 ? std::vector<uint64_t>{0, 0, 0} : std::vector<uint64_t>{x, 0, x};
  const uint64_t mask = low_mask(bps);
  const uint64_t base = x > 0 ? mask - 1 : mask;
  uint64_t n = x > 0 ? count - 3 : count - 4;
  std::vector<uint64_t> digits;  // least significant first
  do {
    uint64_t d = n % base;
    n /= base;
    uint64_t e = d + 1;
    // Each digit is shifted past 0 and, when x > 0, past x. Neither the terminating x nor a 0 can
    // then appear inside the counter.
    if (x > 0 && e >= x) ++e;
    digits.push_back(e);
  } while (n > 0);
  out.push_back(x);
  // `decode_counter` reads a following slot at or above x as a new remainder. A leading digit that
  // large therefore needs a 0 in front to mark it as a counter.
  if (x > 0 && digits.back() >= x) out.push_back(0);
  out.insert(out.end(), digits.rbegin(), digits.rend());
  out.push_back(x);
  if (x == 0) out.push_back(0);
  return out;
}

// Reverses `encode_counter` starting at slot `i`. It returns the index of the counter's last slot,
// which `qfi_next` uses to step to the next counter.
uint64_t decode_counter(const QF* qf, uint64_t i, uint64_t* remainder, uint64_t* count) {
  const uint64_t rem = slot_at(qf, i);
  *remainder = rem;
  if (runend_bit(qf, i)) {
    *count = 1;
    return i;
  }
  uint64_t digit = slot_at(qf, i + 1);
  // The run ends here or the next slot is not below `rem`, so the next slot is another remainder.
  // The exception is an equal slot, which makes the pair [x, x] of count 2.
  if (runend_bit(qf, i + 1) || (rem > 0 && digit >= rem)) {
    if (digit == rem) {
      *count = 2;
      return i + 1;
    }
    *count = 1;
    return i;
  }
  if (rem > 0 && digit == 0 && slot_at(qf, i + 2) == rem) {
    *count = 3;
    return i + 2;
  }
  if (rem == 0 && digit == 0) {
    if (slot_at(qf, i + 2) == 0) {
      *count = 3;
      return i + 2;
    }
    *count = 2;
    return i + 1;
  }
  const uint64_t mask = low_mask(qf->metadata->bits_per_slot);
  const uint64_t base = rem > 0 ? mask - 1 : mask;
  uint64_t cnt = 0;
  uint64_t end = i + 1;
  // Reads digits up to the closing `rem`, undoing the shifts made in `encode_counter`. Tracing [5,
  // 2, 4, 5]: 2 → 1 and 4 → 3 give cnt = 1·14 + 3 = 17, so the count is 20.
  while (digit != rem && !runend_bit(qf, end)) {
    if (digit > rem) --digit;
    if (digit > 0 && rem > 0) --digit;
    cnt = cnt * base + digit;
    ++end;
    digit = slot_at(qf, end);
  }
  if (rem > 0) {
    *count = cnt + 3;
    return end;
  }
  // For remainder 0, the counter must close with two zeros. Otherwise slot `i` is read as a single
  // 0 stored once.
  if (runend_bit(qf, end) || slot_at(qf, end + 1) != 0) {
    *count = 1;
    return i;
  }
  *count = cnt + 4;
  return end + 1;
}

}  // namespace detail

using detail::block_ptr;
using detail::load64;
using detail::occupieds;
using detail::runends;

// --- debug dump ---

void qf_dump(const QF* qf) {
  // Builds the whole text first and then writes it to stdout, retrying after EINTR and after
  // partial writes. Any other write error drops the rest without a report.
  const auto* md = qf->metadata;
  std::string out = fmt::format("{} {} {}\n", md->nblocks, md->ndistinct_elts, md->nelts);
  const uint64_t slot_bytes = 8 * md->bits_per_slot;
  for (uint64_t b = 0; b < md->nblocks; ++b) {
    const uint8_t* blk = block_ptr(qf, b);
    // Each block prints its offset byte, a row of slot numbers 0 to 63 in hex, the occupied bits,
    // the run-end bits and then the slot bytes. Each block holds 64 slots of `bits_per_slot` bits,
    // which is 8·bits_per_slot bytes.
    out += fmt::format("{:<192d}\n", static_cast<int>(blk[0]));
    for (int i = 0; i < 64; ++i) out += fmt::format("{:02x} ", i);
    out += '\n';
    const uint64_t occ = load64(blk + 1), re = load64(blk + 9);
    for (int i = 0; i < 64; ++i) out += fmt::format(" {} ", static_cast<int>((occ >> i) & 1));
    out += '\n';
    for (int i = 0; i < 64; ++i) out += fmt::format(" {} ", static_cast<int>((re >> i) & 1));
    out += '\n';
    for (uint64_t i = 0; i < slot_bytes; ++i) out += fmt::format("{:02x} ", blk[QF_BLOCK_HEADER_BYTES + i]);
    out += "\n\n";
  }
  std::string_view rest(out);
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// --- metadata readers ---

qf_hashmode qf_get_hashmode(const QF* qf) { return qf->metadata->hash_mode; }
uint32_t qf_get_hash_seed(const QF* qf) { return qf->metadata->seed; }
uint64_t qf_get_total_size_in_bytes(const QF* qf) { return qf->metadata->total_size_in_bytes; }
uint64_t qf_get_nslots(const QF* qf) { return qf->metadata->nslots; }
uint64_t qf_get_num_occupied_slots(const QF* qf) { return qf->metadata->noccupied_slots; }
uint64_t qf_get_num_key_bits(const QF* qf) { return qf->metadata->key_bits; }
uint64_t qf_get_num_value_bits(const QF* qf) { return qf->metadata->value_bits; }
uint64_t qf_get_num_key_remainder_bits(const QF* qf) { return qf->metadata->key_remainder_bits; }
uint64_t qf_get_bits_per_slot(const QF* qf) { return qf->metadata->bits_per_slot; }
uint64_t qf_get_num_distinct_key_value_pairs(const QF* qf) { return qf->metadata->ndistinct_elts; }

// Walks the occupied bits and the run-end bits of all blocks in step. The i-th occupied home slot
// is paired with the i-th run end. Returns the largest distance between a home slot and its run
// end, for example 4 for home 10 and end 14. An empty filter gives 0.
uint64_t qf_max_run_distance(const QF* qf) {
  // The i-th occupied home slot and the i-th run end belong to the same run.
  const uint64_t nblocks = qf->metadata->nblocks;
  uint64_t max_distance = 0;
  uint64_t ob = 0, rb = 0;
  uint64_t ow = nblocks > 0 ? occupieds(qf, 0) : 0;
  uint64_t rw = nblocks > 0 ? runends(qf, 0) : 0;
  for (;;) {
    while (ow == 0 && ++ob < nblocks) ow = occupieds(qf, ob);
    if (ow == 0) break;
    while (rw == 0 && ++rb < nblocks) rw = runends(qf, rb);
    if (rw == 0) break;  // not reached in a consistent filter
    const uint64_t home = 64 * ob + static_cast<uint64_t>(std::countr_zero(ow));
    const uint64_t end = 64 * rb + static_cast<uint64_t>(std::countr_zero(rw));
    if (end > home) max_distance = std::max(max_distance, end - home);
    // `w &= w - 1` clears the lowest set bit, so the next pass pairs the next home slot with the
    // next run end.
    ow &= ow - 1;
    rw &= rw - 1;
  }
  return max_distance;
}

}  // namespace zarvo::index
