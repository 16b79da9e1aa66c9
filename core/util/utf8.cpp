#include "util/utf8.hpp"

#include <cstdlib>
#include <cstring>

namespace zarvo::util {
namespace {

// Outcome of examining one sequence that starts with a byte >= 0x80.
struct Step {
  size_t length;    // bytes consumed: the whole sequence when valid, else the faulty prefix
  bool valid;       // a complete, valid sequence
  bool incomplete;  // input ended while the sequence was valid so far
};

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Examines the multi-byte sequence at p (p < end, *p >= 0x80).
inline Step step(const uint8_t* p, const uint8_t* end) {
  const uint8_t lead = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, false};  // continuation byte in lead position, C0/C1, F5..FF
  }
  if (avail < 2) return {avail, false, true};
  if (p[1] < lo || p[1] > hi) return {1, false, false};
  for (size_t k = 2; k < width; ++k) {
    if (avail <= k) return {avail, false, true};
    if (!is_continuation(p[k])) return {k, false, false};
  }
  return {width, true, false};
}

// Length of the run of ASCII bytes starting at p. Text is mostly ASCII: 32 bytes are tested at a
// time, then 8.
inline size_t ascii_run(const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p;
  while (static_cast<size_t>(end - q) >= 32) {
    uint64_t words[4];
    std::memcpy(words, q, 32);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
    q += 32;
  }
  while (static_cast<size_t>(end - q) >= 8) {
    uint64_t word;
    std::memcpy(&word, q, 8);
    if (word & 0x8080808080808080ULL) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<size_t>(q - p);
}

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_fault(std::span<const uint8_t> bytes) {
  const uint8_t* const begin = bytes.data();
  const uint8_t* const end = begin + bytes.size();
  const uint8_t* p = begin;
  while (p < end) {
    p += ascii_run(p, end);
    if (p == end) break;
    Step s = step(p, end);
    if (!s.valid) {
      Utf8Error e;
      e.valid_up_to = static_cast<size_t>(p - begin);
      if (!s.incomplete) e.error_len = static_cast<uint8_t>(s.length);
      return e;
    }
    p += s.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_fault(as_bytes(text)); }

size_t incomplete_utf8_tail(std::span<const uint8_t> bytes) {
  const uint8_t* const end = bytes.data() + bytes.size();
  // The sequence's lead byte lies at most 3 bytes back; only a sequence the input ends inside of
  // counts.
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const uint8_t* p = end - back;
    if (is_continuation(*p)) continue;
    if (*p < 0x80) return 0;
    const Step s = step(p, end);
    return s.incomplete ? back : 0;
  }
  return 0;
}

void decode_utf8_lossy(std::span<const uint8_t> bytes, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const uint8_t* const end = bytes.data() + bytes.size();
  const uint8_t* p = bytes.data();
  out.reserve(out.size() + bytes.size() + 8);
  while (p < end) {
    // Copy the longest valid stretch in one go.
    const uint8_t* q = p;
    while (q < end) {
      q += ascii_run(q, end);
      if (q == end) break;
      Step s = step(q, end);
      if (!s.valid) break;
      q += s.length;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    if (q == end) break;
    Step s = step(q, end);
    out.append(kReplacement, 3);
    p = q + s.length;
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  decode_utf8_lossy(as_bytes(text), out);
  return out;
}

std::optional<std::string> getenv_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace zarvo::util
