// Content of a stream in release mode that is not released yet, and the redactions to make in it.
//
// The stream's bytes are held from the first one not yet released. A block that must not be seen
// is redacted where it was cut: its wire spans (textview::WireSpan, the bytes that spell it, on
// character boundaries) are replaced, the first by the block's marker and the others (the same
// block spread over several events or string parts) by nothing, so that what surrounds them
// (JSON syntax, event framing) stays as it was. The marker holds no quote, backslash or line
// break, so it is safe inside a JSON string and an event's data line.
//
//   Holdback held;
//   held.append(chunk);
//   held.redact(spans, block_size);        // for each block decided to be hidden
//   std::string out = held.release(hold);  // everything before the first undecided byte
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/chunk_source.hpp"
#include "textview/wire_map.hpp"

namespace zarvo::pipeline {

class Holdback {
 public:
  void append(ChunkView chunk);
  // Wire position after the last byte received, and of the first byte not released.
  uint64_t received() const { return released_ + held_.size(); }
  uint64_t released() const { return released_; }
  size_t size() const { return held_.size(); }
  // The bytes held: wire [released(), received()).
  std::string_view held() const { return held_; }

  // The block spelled by `spans` is hidden: its marker says `block_size` bytes.
  void redact(std::span<const textview::WireSpan> spans, size_t block_size);

  // Removes the held bytes before wire position `up_to` and returns them with their redactions
  // made. A redaction that reaches past `up_to` (its character or its other spans not received or
  // not decided yet) stops the release at its start.
  std::string release(uint64_t up_to);

 private:
  struct Edit {
    uint64_t end;
    std::string replacement;
  };
  void add_edit(uint64_t begin, uint64_t end, std::string replacement);

  std::string held_;
  uint64_t released_ = 0;
  std::map<uint64_t, Edit> edits_;  // by wire position, disjoint
};

}  // namespace zarvo::pipeline
