/*
 * Keeps the runs of a decoded text in text order, each with its text offset, so that a text range
 * can be turned back into wire spans by a binary search and a forward walk. Literal runs that meet
 * on the wire are merged when appended. A unit is one head run, followed by continuation runs with
 * no text when its spelling lies in several places. translate_literal and translate_unit build a
 * nested reader's map through an outer map, so an escape inside a decoded JSON text maps to its
 * outer wire spelling. drop_before only moves first_, compacting the vector now and then.
 */
#include "textview/wire_map.hpp"

#include <algorithm>

namespace zarvo::textview {
namespace {

void add_span(std::vector<WireSpan>& out, uint64_t begin, uint64_t end) {
  if (begin == end) return;
  // Touching spans merge: [100,105) then [105,111) become [100,111).
  if (!out.empty() && out.back().end == begin) {
    out.back().end = end;
    return;
  }
  // A unit taken for two neighbouring text bytes may come twice.
  if (!out.empty() && out.back().begin <= begin && end <= out.back().end) return;
  out.push_back({begin, end});
}

}  // namespace

void WireMap::push(WireRun run) {
  // Continuations bypass push, so size_ counts only the text of heads and literal runs.
  size_ += run.text_len;
  runs_.push_back(run);
}

void WireMap::literal(uint64_t wire, uint64_t len) {
  if (len == 0) return;
  if (!runs_.empty()) {
    WireRun& last = runs_.back();
    const uint64_t room = UINT32_MAX - last.text_len;
    // A literal that continues where the last literal run ends on the wire joins it, if the 32-bit
    // lengths can take it. literal(100,5) then literal(105,3) give one run, text [0,8) at wire
    // [100,108).
    if (last.literal && last.wire + last.wire_len == wire && len <= room) {
      last.text_len += static_cast<uint32_t>(len);
      last.wire_len += static_cast<uint32_t>(len);
      size_ += len;
      return;
    }
  }
  // Otherwise the literal becomes new runs of at most UINT32_MAX bytes each.
  while (len > 0) {
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
    push({size_, wire, part, part, true, false});
    wire += part;
    len -= part;
  }
}

void WireMap::unit(uint64_t wire, uint64_t wire_len, uint64_t text_len) {
  push({size_, wire, static_cast<uint32_t>(text_len), static_cast<uint32_t>(wire_len), false, false});
}

void WireMap::unit(const std::vector<WireSpan>& spans, uint64_t text_len) {
  // spans must hold at least one span. Continuations take head_text as their text offset and carry
  // no text, so size_ grows only by the head's text_len.
  const uint64_t head_text = size_;
  unit(spans[0].begin, spans[0].end - spans[0].begin, text_len);
  for (size_t k = 1; k < spans.size(); ++k)
    runs_.push_back({head_text, spans[k].begin, 0, static_cast<uint32_t>(spans[k].end - spans[k].begin), false, true});
}

size_t WireMap::find(uint64_t a) const {
  // The last run starting at or before a is the head (or one of the continuations) of the run
  // holding a: heads cover the text without gaps, and continuations share their head's offset.
  auto it = std::upper_bound(runs_.begin() + static_cast<std::ptrdiff_t>(first_), runs_.end(), a,
                             [](uint64_t x, const WireRun& r) { return x < r.text; });
  size_t i = static_cast<size_t>(it - runs_.begin());
  // An `a` before the first kept run gives first_. For a head at text 5 with one continuation,
  // find(5) first lands on the continuation and then steps back to the head.
  i = i <= first_ ? first_ : i - 1;
  while (i > first_ && runs_[i].continuation) --i;
  return i;
}

void WireMap::spans(uint64_t a, uint64_t b, std::vector<WireSpan>& out) const {
  if (a >= b || run_count() == 0) return;
  // Walks from the run holding `a` until a run starts at or after `b`. Literal runs are clipped to
  // [a, b), and units are taken whole with their continuations. After literal(100,5), spans(1,3)
  // gives [101,103).
  for (size_t i = find(a); i < runs_.size() && runs_[i].text < b; ++i) {
    const WireRun& r = runs_[i];
    if (r.continuation) continue;  // taken with its head
    if (r.literal) {
      const uint64_t from = std::max(a, r.text) - r.text;
      const uint64_t to = std::min<uint64_t>(b, r.text + r.text_len) - r.text;
      add_span(out, r.wire + from, r.wire + to);
      continue;
    }
    add_span(out, r.wire, r.wire + r.wire_len);
    for (size_t k = i + 1; k < runs_.size() && runs_[k].continuation; ++k)
      add_span(out, runs_[k].wire, runs_[k].wire + runs_[k].wire_len);
  }
}

uint64_t WireMap::wire_at(uint64_t a) const {
  const WireRun& r = runs_[find(a)];
  // Text byte 3 of a literal run at text 0, wire 100, is at wire 103. Any byte of a unit gives the
  // unit's first wire byte.
  return r.literal ? r.wire + (a - r.text) : r.wire;
}

void WireMap::translate_literal(uint64_t a, uint64_t b, WireMap& into) const {
  if (a >= b || run_count() == 0) return;
  for (size_t i = find(a); i < runs_.size() && runs_[i].text < b; ++i) {
    const WireRun& r = runs_[i];
    if (r.continuation) continue;
    const uint64_t from = std::max(a, r.text);
    const uint64_t to = std::min<uint64_t>(b, r.text + r.text_len);
    // from and to clip this run to [a, b). Literal parts map across as literal runs of `into`.
    if (r.literal) {
      into.literal(r.wire + (from - r.text), to - from);
      continue;
    }
    // Part of a unit of this text: the whole of its spelling, for the part's bytes.
    std::vector<WireSpan> whole;
    spans(r.text, r.text + r.text_len, whole);
    // A unit spelled by nothing (framing) stays spelled by nothing, at its own wire position.
    if (whole.empty()) {
      into.unit(r.wire, 0, to - from);
    } else {
      // Two calls that each take part of one unit give that unit's spelling twice. add_span drops
      // the repeat when spans are read.
      into.unit(whole, to - from);
    }
  }
}

void WireMap::translate_unit(uint64_t a, uint64_t b, uint64_t text_len, WireMap& into) const {
  std::vector<WireSpan> whole;
  spans(a, b, whole);
  if (whole.empty()) {
    // A range spelled by nothing becomes an empty unit at the wire position of `a`.
    into.unit(wire_at(a), 0, text_len);
  } else {
    into.unit(whole, text_len);
  }
}

void WireMap::drop_before(uint64_t a) {
  // Each head or literal run that ends at or before `a` goes together with its continuations, so
  // first_ never rests on a continuation.
  while (first_ < runs_.size() && !runs_[first_].continuation && runs_[first_].text + runs_[first_].text_len <= a) {
    ++first_;
    while (first_ < runs_.size() && runs_[first_].continuation) ++first_;
  }
  // size_ is kept when every run goes, so later text offsets follow on from the dropped ones.
  if (first_ == runs_.size()) {
    runs_.clear();
    first_ = 0;
  } else if (first_ > 32 && first_ * 2 > runs_.size()) {
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

}  // namespace zarvo::textview
