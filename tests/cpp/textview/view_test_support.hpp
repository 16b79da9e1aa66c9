// Helpers shared by the text view tests: documents, their plain-text blocks, and the bytes a
// block's spans spell.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "textview/cut_text.hpp"
#include "textview/text_sink.hpp"

namespace zarvo::textview::testing {

inline ViewSettings view_settings() { return ViewSettings{config::ChunkerSettings{}, 512}; }

// Prose with quotes, line breaks, tabs, an accented letter and an emoji, as real documents have.
inline std::string document(unsigned seed, size_t size) {
  std::mt19937 rng(seed);
  static const char* words[] = {"river", "bridge", "town", "\"quoted\"", "line\n", "tab\t", "caf\xC3\xA9",
                                "smile \xF0\x9F\x98\x80", "people", "stone", "water", "market", "evening",
                                "back\\slash", "north", "morning"};
  std::string out;
  while (out.size() < size) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += (rng() % 5 == 0) ? ". " : " ";
  }
  out.resize(size);
  // Never end inside a character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// The nmers of `text` cut as plain content is cut, tail included.
inline std::set<uint64_t> plain_nmers(std::string_view text) {
  auto chunker = processors::AeChunkProcessor::with_config(config::ChunkerSettings{});
  processors::BlockList blocks;
  chunker.cut_whole({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, blocks);
  std::set<uint64_t> out;
  for (const auto& e : blocks.entries()) out.insert(e.nmer);
  return out;
}

inline std::set<uint64_t> view_nmers(const ViewBlocks& blocks) {
  std::set<uint64_t> out;
  for (const auto& e : blocks.blocks().entries()) out.insert(e.nmer);
  return out;
}

inline std::string block_text(const ViewBlocks& blocks, size_t i) {
  const auto bytes = blocks.blocks().bytes_of(blocks.blocks().entries()[i]);
  return std::string(bytes.begin(), bytes.end());
}

// The wire bytes the spans of block i spell, joined.
inline std::string spelled(const ViewBlocks& blocks, size_t i, std::string_view wire) {
  std::string out;
  for (const WireSpan& s : blocks.spans_of(i)) out.append(wire.substr(s.begin, s.end - s.begin));
  return out;
}

// `text` as the content of a JSON string, escaped as json.dumps does by default (ASCII only) or
// with ensure_ascii off.
inline std::string json_escaped(std::string_view text, bool ascii_only = true) {
  const std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', ascii_only);
  return quoted.substr(1, quoted.size() - 2);
}

// Cuts `wire` into pieces at pseudo-random places (some inside characters), seeded.
inline std::vector<std::string_view> pieces(std::string_view wire, unsigned seed, size_t most = 97) {
  std::mt19937 rng(seed);
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = std::min<size_t>(wire.size() - at, 1 + rng() % most);
    out.push_back(wire.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace zarvo::textview::testing
