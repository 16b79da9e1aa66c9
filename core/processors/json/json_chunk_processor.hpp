// JsonChunkProcessor: the incremental JSON stage.
//
// Takes the byte chunks of one JSON stream, decodes them as UTF-8 (invalid sequences become
// U+FFFD, with a warning), scans them with IncrementalJsonParser, types every value text of at
// least `min_object_length` bytes and keeps it in one cumulative flat object: dotted path -> value,
// members in ascending byte order of their keys, a later value for a path replacing the earlier.
//
//   auto p = JsonChunkProcessor::with_config(config);
//   for (auto chunk : chunks) {
//     auto r = p.process_chunk(chunk);             // Result<vector<json>, std::string>
//     if (!r) return fail("JSON processing error: " + r.error());
//     for (auto& flat : *r) use(flat);             // zero or one snapshot of the flat object
//   }
//   auto last = p.finalize();                      // zero or one snapshot
//
// A consumer that keeps every snapshot asks for process_chunk_changes instead: the same snapshots,
// each told as its difference from the one before (see flat_object_changes.hpp), so that a stream
// of n values costs O(n) rather than O(chunks x n).
//
// Printed lines (standard output, util::print_line):
//   "Warning: Invalid UTF-8 sequence in buffer: {fault}"      per chunk with invalid UTF-8
//   "json.parser: WARNING: Invalid literal encountered: {}"   per invalid bare literal
//   "json.finalize: Final result: Adding flattened object with {} key-value pairs"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/processor_config.hpp"
#include "processors/json/flat_object_changes.hpp"
#include "config/settings.hpp"
#include "processors/json/incremental_json_parser.hpp"
#include "util/result.hpp"

namespace zarvo::processors {

class JsonChunkProcessor {
 public:
  // max_buffer_size and min_object_length from the settings; parse_nested and enable_json are not
  // read.
  static JsonChunkProcessor with_config(const config::JsonSettings& settings);
  static JsonChunkProcessor with_config(const config::ProcessorConfig& config);  // resolved first

  // Processes one chunk. Returns an empty list, or one copy of the whole flat object when the
  // chunk yielded at least one pair and the flat object is not empty. Fails, changing nothing,
  // with "Buffer size limit exceeded: {buffer} + {chunk} > {limit}" when the chunk is longer than
  // max_buffer_size (the buffer holds at most the 3 bytes of a character that the last chunk ended
  // inside of: a character split between chunks is read whole). Never suspends.
  util::Result<std::vector<nlohmann::json>, std::string> process_chunk(
      std::span<const uint8_t> chunk);

  // The same step as process_chunk (same state changes, same lines, same failure), but the
  // snapshot, when there is one, comes as its changes from the previous snapshot (the empty
  // object before the first). Copies no value: the changes share them with the flat object, and
  // their paths are its keys (valid while this processor lives).
  util::Result<std::optional<FlatObjectChanges>, std::string> process_chunk_changes(
      std::span<const uint8_t> chunk);

  // Ends the stream: an empty list, or one snapshot of the flat object (with the line
  // "json.finalize: Final result: ..."). Consumes the flat object: the processor is not used
  // afterwards. Never fails.
  std::vector<nlohmann::json> finalize();

  // Observers (tests, diagnostics).
  const IncrementalJsonParser& parser() const { return parser_; }
  nlohmann::json flattened_object() const;  // a copy
  uint64_t chunk_counter() const { return chunk_counter_; }
  uint64_t max_buffer_size() const { return max_buffer_size_; }
  uint64_t min_object_length() const { return min_object_length_; }
  // Bytes held between calls: the parser's state plus the (empty) chunk, pair and change buffers.
  size_t retained_bytes() const {
    return parser_.retained_bytes() + buffer_.capacity() + pairs_.capacity() * sizeof(ScannedValue) +
           texts_.capacity() + changed_.capacity() * sizeof(changed_.front());
  }

 private:
  explicit JsonChunkProcessor(const config::JsonSettings& settings);

  // The flat object: path -> value, in ascending byte order of the paths. A member, once there,
  // is never erased, so its node and path live in an arena of the processor's own (members_arena_)
  // instead of costing an allocation and a release each; so do the value texts (a replaced one
  // stays until the processor goes: the stream's snapshots keep it as long).
  using Members = std::pmr::map<std::pmr::string, SharedJsonValue, std::less<>>;
  // Steps 1 to 6 of a chunk. Returns whether the chunk makes a snapshot; when `changed` is given,
  // it receives the members the chunk inserted or assigned, in pair order (repeats possible),
  // each with whether it was inserted.
  util::Result<bool, std::string> absorb(std::span<const uint8_t> chunk,
                                         std::vector<std::pair<Members::iterator, bool>>* changed);

  IncrementalJsonParser parser_;
  // Text of the chunk being processed when it needed U+FFFD replacement; empty between calls.
  // (Valid chunks are scanned in place.)
  std::string buffer_;
  // The start of a character that the last chunk ended inside of (at most 3 bytes), and the
  // chunk being processed behind it.
  std::vector<uint8_t> carry_;
  std::vector<uint8_t> joined_;
  // The pairs of the chunk being processed and their paths and values; empty between calls,
  // their room kept for the next chunk.
  std::vector<ScannedValue> pairs_;
  std::string texts_;
  // The members the chunk being processed changed (process_chunk_changes).
  std::vector<std::pair<Members::iterator, bool>> changed_;
  uint64_t chunk_counter_ = 0;
  uint64_t max_buffer_size_;
  uint64_t min_object_length_;
  // Owned through a pointer so that the processor stays movable (members_ keeps its address).
  std::unique_ptr<std::pmr::monotonic_buffer_resource> members_arena_;
  Members members_;
};

}  // namespace zarvo::processors
