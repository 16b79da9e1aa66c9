#include "pipeline/stream_pipeline.hpp"

#include <xxhash.h>

#include <fmt/format.h>

#include "obo/graph_lookup.hpp"
#include "pipeline/index_stage.hpp"
#include "service/api_config.hpp"
#include "util/output.hpp"

namespace zarvo::pipeline {
namespace {

// Remembers which JSON texts were already chunked in this stream.
uint64_t text_hash(const std::string& text) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, text.data(), text.size());
  const uint8_t terminator = 0xFF;
  XXH3_64bits_update(state, &terminator, 1);
  uint64_t h = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return h;
}

}  // namespace

StreamPipeline::StreamPipeline(config::ConfigSnapshot config, StreamArgs args)
    : config_(config),
      args_(std::move(args)),
      enable_json_(config->json.enable_json.value_or(true)),
      enable_cqf_(config->cqf.enable_cqf.value_or(false)),
      is_json_(enable_json_ && args_.mime_type == "application/json"),
      min_text_length_(config->json.min_object_length.value_or(64)),
      chunker_settings_(config->chunker),
      sha_(processors::Sha256ChunkProcessor::with_config(*config)),
      json_(processors::JsonChunkProcessor::with_config(*config)),
      ae_(processors::AeChunkProcessor::with_config(*config)),
      obo_(config, args_) {}

runtime::Task<void> StreamPipeline::setup() { co_await obo_.setup(); }

void StreamPipeline::gather(processors::FingerprintMap&& map, StepOutput& out, NmerBatch& batch) {
  for (auto& [text, block] : map) {
    const uint64_t nmer = processors::nmer_from_fingerprint(text);
    if (obo_.enabled())
      batch[static_cast<int64_t>(nmer)] = std::string(block.begin(), block.end());
    out.fingerprints.push_back(Fingerprint{nmer, std::move(block)});
  }
}

runtime::Task<StepOutput> StreamPipeline::process_chunk(std::span<const uint8_t> chunk) {
  StepOutput out;
  sha_.absorb(chunk);  // the per-chunk digest is not reported by the pipeline

  if (is_json_) {
    auto values = json_.process_chunk(chunk);
    if (!values) throw StreamError{fmt::format("JSON processing error: {}", values.error())};
    std::vector<std::string> candidates;
    auto consider = [&](const nlohmann::json& v, uint64_t threshold) {
      if (!v.is_string()) return;
      const auto& text = v.get_ref<const std::string&>();
      if (text.size() <= threshold) return;
      if (processed_value_hashes_.insert(text_hash(text)).second) candidates.push_back(text);
    };
    for (const auto& value : *values) {
      if (value.is_string()) consider(value, config_->json.min_object_length.value_or(64));
      if (value.is_object())
        for (const auto& [key, member] : value.items())
          consider(member, config_->json.min_object_length.value_or(56));
    }
    out.json_values = std::move(*values);
    for (const auto& text : candidates) {
      auto chunker = processors::AeChunkProcessor::with_config(chunker_settings_);
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      auto blocks = chunker.process_chunk({bytes, text.size()});
      if (auto tail = chunker.finalize()) processors::merge_fingerprints(blocks, std::move(*tail));
      if (blocks.empty()) continue;
      NmerBatch batch;
      gather(std::move(blocks), out, batch);
      if (auto update = co_await obo_.call(std::string(), std::move(batch), false))
        out.obo_updates.push_back(std::move(*update));
    }
    co_return out;
  }

  auto blocks = ae_.process_chunk(chunk);
  if (!blocks.empty()) {
    NmerBatch batch;
    gather(std::move(blocks), out, batch);
    if (obo_.enabled()) {
      std::string chunk_text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (auto update = co_await obo_.call(std::move(chunk_text), std::move(batch), false))
        out.obo_updates.push_back(std::move(*update));
    }
  }
  co_return out;
}

runtime::Task<StreamEnd> StreamPipeline::finish_stream() {
  StreamEnd end;
  end.digest = sha_.get_hash();
  if (auto tail = ae_.finalize(); tail && !tail->empty()) {
    NmerBatch batch;
    gather(std::move(*tail), end.tail, batch);
    if (auto update = co_await obo_.call(std::string(), std::move(batch), true))
      end.tail.obo_updates.push_back(std::move(*update));
  }
  co_await obo_.finish();
  co_return end;
}

runtime::Task<GraphMaps> StreamPipeline::lookup(const std::vector<uint64_t>& nmers) {
  GraphMaps maps;
  if (nmers.empty() || !service::is_initialized()) co_return maps;
  std::vector<int64_t> signed_nmers;
  signed_nmers.reserve(nmers.size());
  for (uint64_t n : nmers) signed_nmers.push_back(static_cast<int64_t>(n));
  auto result = co_await obo::nmer_graph_lookup(std::move(signed_nmers));
  if (!result) {
    util::print_line(fmt::format("[WARNING] Failed to lookup nmer data: {}. Continuing without edge/auth data.",
                                 obo::graph_error_text(result.error())));
    co_return maps;
  }
  maps.nmer_to_edges = std::move(result->first);
  maps.edge_to_auth = std::move(result->second);
  co_return maps;
}

std::optional<std::string> StreamPipeline::write_index(const Bytes& digest, const std::vector<uint64_t>& nmers) {
  try {
    return run_index_stage(*config_, digest, nmers, args_.api_id);
  } catch (const IndexStageError& e) {
    throw StreamError{e.message};
  }
}

}  // namespace zarvo::pipeline
