// Where the decoded bytes of a text go: a plain text cut into blocks, or a text that is itself
// JSON (tool-call arguments) read on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "textview/cut_text.hpp"
#include "textview/wire_map.hpp"

namespace zarvo::textview {

// What a view needs to know to cut its texts.
struct ViewSettings {
  config::ChunkerSettings chunker;
  size_t max_depth = 512;  // JSON nesting past this is not read as JSON
};

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Appends decoded bytes spelled at input [pos, pos + spelled) of `source` (nullptr: the input
  // is the wire): byte for byte when `literal`, else as a whole. Cut blocks go to `out`.
  virtual void add(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal, const WireMap* source,
                   ViewBlocks& out) = 0;
  // No more bytes come.
  virtual void end(ViewBlocks& out) = 0;
  // The wire position of the first byte not decided yet, if any.
  virtual std::optional<uint64_t> pending_wire() const = 0;
};

// Appends the spelling of decoded bytes to `map`, translated to the wire through `source`.
inline void spell(WireMap& map, uint64_t bytes, uint64_t pos, uint64_t spelled, bool literal, const WireMap* source) {
  if (source == nullptr) {
    if (literal) {
      map.literal(pos, bytes);
    } else {
      map.unit(pos, spelled, bytes);
    }
  } else if (literal) {
    source->translate_literal(pos, pos + spelled, map);
  } else {
    source->translate_unit(pos, pos + spelled, bytes, map);
  }
}

class PlainSink final : public TextSink {
 public:
  explicit PlainSink(const config::ChunkerSettings& settings) : text_(settings) {}
  void add(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal, const WireMap* source,
           ViewBlocks& out) override {
    spell(text_.map(), bytes.size(), pos, spelled, literal, source);
    text_.append(bytes, out);
  }
  void end(ViewBlocks& out) override { text_.close(out); }
  std::optional<uint64_t> pending_wire() const override { return text_.pending_wire(); }
  // A new text, as from a PlainSink just made.
  void restart() { text_.restart(); }

 private:
  CutText text_;
};

}  // namespace zarvo::textview
