// libFuzzer target: the JSON stage fed in pieces of varying size.
//
// Input layout: byte 0 picks min_object_length (0 to 3), byte 1 seeds the piece sizes, the rest
// is the stream. Checks, for every piece:
//   - JsonChunkProcessor returns exactly what the plain reference model
//     (tests/cpp/processors/reference/json_reference.hpp) returns, and ends with the same flat
//     object;
//   - the scanner's memory stays proportional to what it must keep: the unfinished string, the
//     path, the pending member name and the stack (no hidden copy of consumed text);
//   - the scanner survives arbitrary bytes fed to it directly (invalid UTF-8 included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "processors/json/incremental_json_parser.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "reference/json_reference.hpp"

using namespace zarvo::processors;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_scanner_fuzz: %s\n", what);
  std::abort();
}

size_t bound_for(const IncrementalJsonParser& p) {
  size_t kept = 2 * p.accumulator().size();
  for (const auto& c : p.current_path()) kept += 2 * c.size() + 2 * sizeof(std::string);
  if (p.current_key()) kept += 2 * p.current_key()->size();
  kept += 2 * p.stack().size() * sizeof(IncrementalJsonParser::ParserContext);
  return kept + 4096;
}

// Next piece size: mostly small, sometimes empty, sometimes large.
size_t next_size(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  uint32_t r = (state >> 16) & 0x7FFF;
  switch (r % 8) {
    case 0: return 0;
    case 1: return 1 + r % 3;
    case 2: return 256 + r % 1024;
    default: return 1 + r % 48;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t min_len = data[0] % 4;
  uint32_t state = data[1];
  std::span<const uint8_t> stream(data + 2, size - 2);

  zarvo::config::ProcessorConfig config;
  config.json.min_object_length = min_len;
  config.json.max_buffer_size = 1 << 20;
  auto processor = JsonChunkProcessor::with_config(config);
  reference::JsonProcessorReference ref(1 << 20, min_len);
  IncrementalJsonParser raw;  // arbitrary bytes, no decoding

  size_t pos = 0;
  while (pos < stream.size()) {
    size_t n = std::min(next_size(state), stream.size() - pos);
    auto piece = stream.subspan(pos, n);
    pos += n;

    auto got = processor.process_chunk(piece);
    auto want = ref.process_chunk(piece, nullptr, nullptr);
    if (!got.ok() || !want) fail("unexpected limit error");
    if (*got != *want) fail("processor differs from the reference");

    const auto& parser = processor.parser();
    if (parser.retained_bytes() > bound_for(parser)) fail("scanner keeps more than it must");
    if (parser.mode() == IncrementalJsonParser::Mode::Normal && !parser.accumulator().empty()) {
      fail("accumulator not empty outside a string");
    }

    raw.process_chunk(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (raw.retained_bytes() > bound_for(raw)) fail("raw scanner keeps more than it must");
  }
  if (processor.flattened_object() != ref.flattened_object()) fail("flat objects differ");
  auto last = processor.finalize();
  if (!last.empty() && last[0] != ref.flattened_object()) fail("finalize differs");
  return 0;
}
