// What json_scanner_fuzz checks for one input, as a function the regression test calls too.
//
// Input layout: byte 0 picks min_object_length (0 to 3), byte 1 seeds the piece sizes, the rest
// is the stream. Checks, for every piece:
//   - JsonChunkProcessor returns exactly what the plain reference model
//     (tests/cpp/processors/reference/json_reference.hpp) returns, and ends with the same flat
//     object;
//   - the scanner's memory stays proportional to what it must keep: the unfinished string, the
//     path, the pending member name and the stack, with a little spare room (no hidden copy of
//     consumed text, no high-water mark of a nesting that has closed); nesting stops at the
//     default limit of 512 in both;
//   - the scanner survives arbitrary bytes fed to it directly (invalid UTF-8 included).
// Returns nullptr when every check holds, else what failed (details go to standard error).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "processors/json/incremental_json_parser.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "reference/json_reference.hpp"

namespace zarvo::fuzz_checks {

// Twice what the state needs, plus 4 KiB of spare room. A path component is kept as a string and
// again in the joined path (with its dot and where it ends).
inline size_t json_scanner_bound(const processors::IncrementalJsonParser& p) {
  size_t kept = 2 * p.accumulator().size();
  for (const auto& c : p.current_path())
    kept += 2 * c.size() + 2 * sizeof(std::string) + 2 * (c.size() + 1) + 2 * sizeof(size_t);
  if (p.current_key()) kept += 2 * p.current_key()->size();
  kept += 2 * p.stack().size() * sizeof(processors::IncrementalJsonParser::ParserContext);
  return kept + 4096;
}

inline bool json_scanner_within_bound(const processors::IncrementalJsonParser& p, const char* which) {
  if (p.retained_bytes() <= json_scanner_bound(p)) return true;
  std::fprintf(stderr, "%s keeps %zu bytes, bound %zu: stack %zu of %zu, path %zu of %zu, string %zu of %zu\n",
               which, p.retained_bytes(), json_scanner_bound(p), p.stack().size(), p.stack().capacity(),
               p.current_path().size(), p.current_path().capacity(), p.accumulator().size(),
               p.accumulator().capacity());
  return false;
}

// Next piece size: mostly small, sometimes empty, sometimes large.
inline size_t json_scanner_piece_size(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  uint32_t r = (state >> 16) & 0x7FFF;
  switch (r % 8) {
    case 0: return 0;
    case 1: return 1 + r % 3;
    case 2: return 256 + r % 1024;
    default: return 1 + r % 48;
  }
}

inline const char* check_json_scanner(const uint8_t* data, size_t size) {
  using processors::IncrementalJsonParser;
  using processors::JsonChunkProcessor;
  if (size < 2) return nullptr;
  const uint64_t min_len = data[0] % 4;
  uint32_t state = data[1];
  std::span<const uint8_t> stream(data + 2, size - 2);

  config::ProcessorConfig config;
  config.json.min_object_length = min_len;
  config.json.max_buffer_size = 1 << 20;
  auto processor = JsonChunkProcessor::with_config(config);
  processors::reference::JsonProcessorReference ref(1 << 20, min_len);
  IncrementalJsonParser raw;  // arbitrary bytes, no decoding

  size_t pos = 0;
  while (pos < stream.size()) {
    size_t n = std::min(json_scanner_piece_size(state), stream.size() - pos);
    auto piece = stream.subspan(pos, n);
    pos += n;

    auto got = processor.process_chunk(piece);
    auto want = ref.process_chunk(piece, nullptr, nullptr);
    if (!got.ok() || !want) return "unexpected limit error";
    if (*got != *want) return "processor differs from the reference";

    const auto& parser = processor.parser();
    if (!json_scanner_within_bound(parser, "scanner")) return "scanner keeps more than it must";
    if (parser.mode() == IncrementalJsonParser::Mode::Normal && !parser.accumulator().empty()) {
      return "accumulator not empty outside a string";
    }

    raw.process_chunk(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (!json_scanner_within_bound(raw, "raw scanner")) return "raw scanner keeps more than it must";
  }
  if (processor.flattened_object() != ref.flattened_object()) return "flat objects differ";
  auto last = processor.finalize();
  if (!last.empty() && last[0] != ref.flattened_object()) return "finalize differs";
  return nullptr;
}

}  // namespace zarvo::fuzz_checks
