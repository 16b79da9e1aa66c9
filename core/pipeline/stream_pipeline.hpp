// One stream through the pipeline: SHA-256 of everything, then either the JSON stage (whose long
// string values are each cut by a fresh chunker) or the main AE chunker, the OBO stage on every
// batch of fingerprints, and at the end the graph lookup and the index file.
//
// The caller feeds chunks in order and applies each StepOutput in order; the pipeline itself holds
// no Python objects.
//
//   StreamPipeline p(config, args);
//   co_await p.setup();
//   while (next chunk) apply(co_await p.process_chunk(chunk));
//   auto end = co_await p.finish_stream();     // digest, tail block, original call
//   auto maps = co_await p.lookup(nmers);      // graph lookup (empty when offline)
//   auto file = p.write_index(end.digest, nmers);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/processor_config.hpp"
#include "pipeline/obo_stage.hpp"
#include "pipeline/stream_types.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "processors/sha256/sha256_processor.hpp"
#include "runtime/task.hpp"

namespace zarvo::pipeline {

// The stream failed in a way the caller reports as an error (the message is complete).
struct StreamError {
  std::string message;
};

struct StreamEnd {
  Bytes digest;
  StepOutput tail;
};

class StreamPipeline {
 public:
  StreamPipeline(config::ConfigSnapshot config, StreamArgs args);

  runtime::Task<void> setup();

  bool json_enabled() const { return enable_json_; }
  bool obo_enabled() const { return obo_.enabled(); }
  bool cqf_enabled() const { return enable_cqf_; }

  // Throws StreamError on a JSON chunk the JSON stage refuses.
  runtime::Task<StepOutput> process_chunk(std::span<const uint8_t> chunk);

  runtime::Task<StreamEnd> finish_stream();

  // Graph lookup of the nmers (only values below 2^63); empty maps without nmers or offline.
  runtime::Task<GraphMaps> lookup(const std::vector<uint64_t>& nmers);

  // Writes the index file; returns its name when index writing is enabled. Throws StreamError
  // when the index cannot be set up.
  std::optional<std::string> write_index(const Bytes& digest, const std::vector<uint64_t>& nmers);

 private:
  void gather(processors::FingerprintMap&& map, StepOutput& out, NmerBatch& batch);

  config::ConfigSnapshot config_;
  StreamArgs args_;
  bool enable_json_;
  bool enable_cqf_;
  bool is_json_;
  uint64_t min_text_length_;
  config::ChunkerConfig chunker_settings_;
  processors::Sha256ChunkProcessor sha_;
  processors::JsonChunkProcessor json_;
  processors::AeChunkProcessor ae_;
  std::unordered_set<uint64_t> processed_value_hashes_;
  OboStage obo_;
};

}  // namespace zarvo::pipeline
