// Where the bytes of a decoded text were spelled on the wire.
//
// A text the guard decides on (a JSON string decoded, the deltas of a streamed answer joined) is
// made of runs: a literal run is spelled byte for byte on the wire (it may be split anywhere); a
// unit is spelled some other way (an escape such as \u00e9 or \n, a byte replaced by U+FFFD, a
// line break that the wire writes as framing) and only maps as a whole. A unit whose spelling is
// spread over several places (an escape cut between two events) is a head run followed by
// continuation runs that carry no text.
//
//   WireMap map;
//   map.literal(100, 5);          // text [0, 5) is wire [100, 105)
//   map.unit(105, 6, 2);          // text [5, 7) is the escape at wire [105, 111)
//   std::vector<WireSpan> spans;
//   map.spans(3, 6, spans);       // {[103, 111)}: a unit is taken whole
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvo::textview {

// Wire bytes [begin, end).
struct WireSpan {
  uint64_t begin;
  uint64_t end;
  auto operator<=>(const WireSpan&) const = default;
};

struct WireRun {
  uint64_t text;      // first text byte of the run
  uint64_t wire;      // first wire byte of its spelling
  uint32_t text_len;  // 0 for a continuation
  uint32_t wire_len;  // equal to text_len for a literal run
  bool literal;
  bool continuation;  // more of the spelling of the unit before it
};

class WireMap {
 public:
  // Appends `len` text bytes spelled as they are at wire [wire, wire + len).
  void literal(uint64_t wire, uint64_t len);
  // Appends `text_len` text bytes spelled by wire [wire, wire + wire_len) as a whole.
  void unit(uint64_t wire, uint64_t wire_len, uint64_t text_len);
  // Appends `text_len` text bytes spelled by `spans` (at least one) as a whole. A unit spelled by
  // nothing (a line break that is framing) is unit(position, 0, text_len).
  void unit(const std::vector<WireSpan>& spans, uint64_t text_len);

  // Text bytes mapped so far (including those dropped).
  uint64_t text_size() const { return size_; }

  // Appends the wire spans that spell text [a, b) to `out`, in text order, neighbours merged.
  // A unit touched by the range is taken whole.
  void spans(uint64_t a, uint64_t b, std::vector<WireSpan>& out) const;
  // Where the spelling of text byte `a` begins on the wire (a < text_size()).
  uint64_t wire_at(uint64_t a) const;

  // Appends to `into` the runs that spell, on the wire, what this map's text [a, b) spells:
  // as literal runs where both are literal, else as one unit of `text_len` bytes (a unit of the
  // reader of this text, such as an escape inside a JSON text that was itself decoded).
  void translate_literal(uint64_t a, uint64_t b, WireMap& into) const;
  void translate_unit(uint64_t a, uint64_t b, uint64_t text_len, WireMap& into) const;

  // Back to an empty map (keeping its capacity).
  void clear() {
    runs_.clear();
    first_ = 0;
    size_ = 0;
  }

  // Forgets the runs that lie wholly before text byte `a` (a <= text_size()).
  void drop_before(uint64_t a);
  size_t run_count() const { return runs_.size() - first_; }

 private:
  // Index of the run holding text byte `a` (a head or literal run).
  size_t find(uint64_t a) const;
  void push(WireRun run);

  // runs_[first_, end): the runs not dropped yet (the dropped ones go when they are the most).
  std::vector<WireRun> runs_;
  size_t first_ = 0;
  uint64_t size_ = 0;
};

}  // namespace zarvo::textview
