// One text of the view, cut into blocks as it grows, the way plain content is cut.
//
// The caller appends the text's bytes together with their spelling on the wire; every block the
// chunker cuts comes out with the wire spans that spell it. Only the chunker's pending tail (less
// than one block) is undecided; closing the text cuts it as the last block, or drops it when it
// is shorter than the smallest block, as the end of plain content does.
//
//   ViewBlocks out;
//   CutText text(chunker_settings);
//   text.map().literal(wire, piece.size());
//   text.append(piece, out);                 // blocks cut so far, with their spans
//   text.close(out);                         // the tail
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "textview/wire_map.hpp"

namespace zarvo::textview {

// Blocks cut from a view's texts in cut order, each with the wire spans that spell it.
class ViewBlocks {
 public:
  void add(uint64_t nmer, std::span<const uint8_t> bytes, const std::vector<WireSpan>& spans);
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  const processors::BlockList& blocks() const { return blocks_; }
  std::span<const WireSpan> spans_of(size_t i) const {
    const size_t from = i == 0 ? 0 : span_ends_[i - 1];
    return {spans_.data() + from, span_ends_[i] - from};
  }
  void clear();

 private:
  processors::BlockList blocks_;
  std::vector<WireSpan> spans_;
  std::vector<size_t> span_ends_;
};

// How far the bytes of a block that splits a character reach: a character cut between two
// blocks belongs to the block that holds its first byte, so a block skips the continuation bytes
// it starts with and reaches on over the rest of a character it ends inside of. (In bytes that
// are not UTF-8 the two may disagree: a block then starts where the one before reached.)
struct CharEdges {
  size_t skip;    // continuation bytes at the start (the last character of the block before)
  size_t extend;  // bytes after the block that complete its last character
};
CharEdges char_edges(std::span<const uint8_t> block);

class CutText {
 public:
  explicit CutText(const config::ChunkerSettings& settings);

  // Where the bytes appended next are spelled: append them here first.
  WireMap& map() { return map_; }
  // Appends text bytes whose spelling map() already holds; the blocks this cuts go to `out`. A
  // character cut by the end of `bytes` is cut with the next bytes.
  void append(std::string_view bytes, ViewBlocks& out);
  // The text is complete: its tail block goes to `out` (none when shorter than the smallest block).
  void close(ViewBlocks& out);
  bool closed() const { return closed_; }
  // A new text: the state of a CutText just made, keeping the buffers' capacity.
  void restart();

  // The wire position of the first byte not decided yet, if any.
  std::optional<uint64_t> pending_wire() const;
  uint64_t size() const { return map_.text_size(); }

 private:
  // Adds the blocks the chunker appended to scratch_ to `out`.
  void take_blocks(ViewBlocks& out);
  void cut(std::string_view bytes);

  processors::AeChunkProcessor chunker_;
  WireMap map_;
  uint64_t cut_ = 0;      // text offset of the chunker's pending tail
  uint64_t decided_ = 0;  // text offset of the first byte not decided (cut_, or the end of a split character)
  std::string carry_;     // the start of a character not yet given to the chunker
  std::string_view fed_;  // the bytes the chunker is cutting, and the text offset of their first
  uint64_t fed_begin_ = 0;
  bool closed_ = false;
  processors::BlockList scratch_;
  std::vector<WireSpan> spans_;
};

}  // namespace zarvo::textview
