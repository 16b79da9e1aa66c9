// What textview_fuzz checks for one input, as a function the regression test calls too.
//
// Input layout: byte 0 picks the view (even: a JSON body, odd: an event stream), byte 1 seeds the
// piece sizes, the rest is the stream. Checks:
//   - every block's wire spans lie inside what was read, in order, and none of them reaches back
//     before the position the view had already called decided (what may have been released);
//   - the decided position never goes back and never passes what was read;
//   - the stream fed whole and fed in pieces gives the same blocks with the same spans.
// Returns nullptr when every check holds, else what failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "textview/text_view.hpp"

namespace zarvo::fuzz_checks {

inline size_t textview_piece_size(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  const uint32_t r = (state >> 16) & 0x7FFF;
  switch (r % 6) {
    case 0: return 1;
    case 1: return 1 + r % 4;
    case 2: return 100 + r % 400;
    default: return 1 + r % 40;
  }
}

using ViewedBlock = std::tuple<uint64_t, std::vector<textview::WireSpan>>;

// Feeds `stream` in pieces of `sizes` (empty: whole); the blocks, or a failure.
inline const char* view_blocks(textview::TextView::Kind kind, std::span<const uint8_t> stream, uint32_t seed,
                               bool whole, std::vector<ViewedBlock>& blocks) {
  textview::ViewSettings settings;
  settings.max_depth = 16;
  textview::TextView view(kind, settings);
  textview::ViewBlocks out;
  uint64_t decided = 0;
  auto take = [&]() -> const char* {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto spans = out.spans_of(i);
      uint64_t last = 0;
      for (const auto& s : spans) {
        if (s.begin >= s.end) return "an empty span";
        if (s.end > view.read()) return "a span past what was read";
        if (s.begin < decided) return "a block of bytes already called decided";
        if (s.begin < last) return "spans out of order";
        last = s.end;
      }
      blocks.emplace_back(out.blocks().entries()[i].nmer, std::vector<textview::WireSpan>(spans.begin(), spans.end()));
    }
    out.clear();
    return nullptr;
  };
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t n = whole ? stream.size() : std::min(textview_piece_size(seed), stream.size() - pos);
    view.feed(stream.subspan(pos, n), out);
    pos += n;
    if (const char* bad = take()) return bad;
    const uint64_t now = view.pending_wire().value_or(view.read());
    if (now < decided) return "the decided position went back";
    if (now > view.read()) return "the decided position passed what was read";
    decided = now;
  }
  view.finish(out);
  // Blocks cut at the end may lie anywhere after what was decided: the end decides everything.
  return take();
}

inline const char* check_textview(const uint8_t* data, size_t size) {
  if (size < 2) return nullptr;
  const auto kind = data[0] % 2 == 0 ? textview::TextView::Kind::Json : textview::TextView::Kind::EventStream;
  const std::span<const uint8_t> stream(data + 2, size - 2);
  std::vector<ViewedBlock> whole, split;
  if (const char* bad = view_blocks(kind, stream, data[1], true, whole)) return bad;
  if (const char* bad = view_blocks(kind, stream, data[1], false, split)) return bad;
  std::sort(whole.begin(), whole.end());
  std::sort(split.begin(), split.end());
  if (whole != split) return "the blocks depend on where the reads fall";
  return nullptr;
}

}  // namespace zarvo::fuzz_checks
