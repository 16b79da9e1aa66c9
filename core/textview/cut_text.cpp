#include "textview/cut_text.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace zarvo::textview {

void ViewBlocks::add(uint64_t nmer, std::span<const uint8_t> bytes, const std::vector<WireSpan>& spans) {
  blocks_.add(nmer, bytes);
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  span_ends_.push_back(spans_.size());
}

void ViewBlocks::clear() {
  blocks_.clear();
  spans_.clear();
  span_ends_.clear();
}

CharEdges char_edges(std::span<const uint8_t> block) {
  CharEdges edges{0, 0};
  while (edges.skip < 3 && edges.skip < block.size() && (block[edges.skip] & 0xC0) == 0x80) ++edges.skip;
  const size_t tail = util::incomplete_utf8_tail(block);
  if (tail != 0) {
    const uint8_t lead = block[block.size() - tail];
    const size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    edges.extend = width - tail;
  }
  return edges;
}

CutText::CutText(const config::ChunkerSettings& settings) : chunker_(processors::AeChunkProcessor::with_config(settings)) {}

void CutText::restart() {
  chunker_.restart();
  map_.clear();
  cut_ = 0;
  decided_ = 0;
  carry_.clear();
  fed_ = {};
  fed_begin_ = 0;
  closed_ = false;
  scratch_.clear();
  spans_.clear();
}

void CutText::take_blocks(ViewBlocks& out) {
  const auto& entries = scratch_.entries();
  for (const auto& entry : entries) {
    const auto bytes = scratch_.bytes_of(entry);
    CharEdges edges = char_edges(bytes);
    // The block reaches over the continuation bytes that really follow it: they are in the bytes
    // the chunker was given (those end on a character boundary), unless the text is not UTF-8
    // there.
    const uint64_t end = cut_ + entry.size;
    size_t follow = 0;
    while (follow < edges.extend && end + follow >= fed_begin_ && end + follow - fed_begin_ < fed_.size() &&
           (static_cast<uint8_t>(fed_[end + follow - fed_begin_]) & 0xC0) == 0x80)
      ++follow;
    edges.extend = follow;
    spans_.clear();
    // Where the block before reached over (bytes that are not UTF-8 may look like the start of a
    // character the block before ended in) is that block's.
    map_.spans(std::max(cut_ + edges.skip, decided_), cut_ + entry.size + edges.extend, spans_);
    out.add(entry.nmer, bytes, spans_);
    cut_ += entry.size;
    decided_ = std::max(decided_, cut_ + edges.extend);
  }
  scratch_.clear();
  map_.drop_before(cut_);
}

void CutText::cut(std::string_view bytes) {
  fed_ = bytes;
  fed_begin_ = chunker_.total_bytes_read();
  if (bytes.empty()) return;
  chunker_.cut_blocks({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, scratch_);
}

void CutText::append(std::string_view bytes, ViewBlocks& out) {
  if (bytes.empty()) return;
  // The chunker sees whole characters only, so that every byte of a character a block ends inside
  // of is mapped when the block is cut.
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(bytes);
    carry_.clear();
    bytes = joined;
  }
  const size_t tail = util::incomplete_utf8_tail({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  carry_.assign(bytes.substr(bytes.size() - tail));
  cut(bytes.substr(0, bytes.size() - tail));
  if (!scratch_.empty()) take_blocks(out);
  fed_ = {};
}

void CutText::close(ViewBlocks& out) {
  if (closed_) return;
  closed_ = true;
  const std::string last = std::move(carry_);
  carry_.clear();
  cut(last);
  if (!scratch_.empty()) take_blocks(out);
  fed_ = {};
  if (chunker_.finalize_into(scratch_)) take_blocks(out);
  cut_ = map_.text_size();  // a tail too short for a block has nothing to decide
  decided_ = std::max(decided_, cut_);
  map_.drop_before(cut_);
}

std::optional<uint64_t> CutText::pending_wire() const {
  if (decided_ >= map_.text_size()) return std::nullopt;
  return map_.wire_at(decided_);
}

}  // namespace zarvo::textview
