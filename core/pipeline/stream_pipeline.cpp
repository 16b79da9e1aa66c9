#include "pipeline/stream_pipeline.hpp"

#include <xxhash.h>

#include <fmt/format.h>

#include "obo/graph_lookup.hpp"
#include "pipeline/index_stage.hpp"
#include "util/media_type.hpp"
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
      settings_(config::resolve(*config)),
      args_(std::move(args)),
      enable_json_(settings_.json.enable_json),
      enable_cqf_(settings_.cqf.enable_cqf),
      is_json_(enable_json_ && util::is_media_type(args_.mime_type, "application/json")),
      min_text_length_(settings_.json.min_object_length),
      chunker_settings_(settings_.chunker),
      sha_(processors::Sha256ChunkProcessor::with_config(settings_.sha256)),
      json_(processors::JsonChunkProcessor::with_config(settings_.json)),
      ae_(processors::AeChunkProcessor::with_config(settings_.chunker)),
      obo_(config, settings_.obo, args_) {}

runtime::Task<void> StreamPipeline::setup() { co_await obo_.setup(); }

NmerBatch StreamPipeline::nmer_batch(const processors::BlockList& blocks, BlockRange range) {
  NmerBatch batch;
  const auto& entries = blocks.entries();
  for (size_t i = range.first; i < range.end; ++i) {
    const auto bytes = blocks.bytes_of(entries[i]);
    batch[static_cast<int64_t>(entries[i].nmer)] = std::string(bytes.begin(), bytes.end());
  }
  return batch;
}

void StreamPipeline::cut_json_chunk(std::span<const uint8_t> chunk, StepOutput& out, std::vector<BlockRange>* texts) {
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
    if (value.is_string()) consider(value, min_text_length_);
    if (value.is_object())
      for (const auto& [key, member] : value.items()) consider(member, min_text_length_);
  }
  for (auto& value : *values) out.json_values.push_back(std::move(value));
  for (const auto& text : candidates) {
    // Each text is cut by a fresh chunker, tail included; applying the cuts in order gives the
    // tail's block the last word on a repeated fingerprint.
    auto chunker = processors::AeChunkProcessor::with_config(chunker_settings_);
    const size_t first = out.blocks.size();
    chunker.cut_blocks({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out.blocks);
    chunker.finalize_into(out.blocks);
    if (texts != nullptr && out.blocks.size() != first) texts->push_back({first, out.blocks.size()});
  }
}

runtime::Task<void> StreamPipeline::process_chunk(std::span<const uint8_t> chunk, StepOutput& out) {
  sha_.absorb(chunk);  // the per-chunk digest is not reported by the pipeline

  if (is_json_) {
    std::vector<BlockRange> texts;
    cut_json_chunk(chunk, out, &texts);
    for (const BlockRange& range : texts) {
      if (auto update = co_await obo_.call(std::string(), nmer_batch(out.blocks, range), false))
        out.obo_updates.push_back(std::move(*update));
    }
    co_return;
  }

  const size_t first = out.blocks.size();
  ae_.cut_blocks(chunk, out.blocks);
  if (out.blocks.size() != first && obo_.enabled()) {
    std::string chunk_text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (auto update = co_await obo_.call(std::move(chunk_text), nmer_batch(out.blocks, {first, out.blocks.size()}), false))
      out.obo_updates.push_back(std::move(*update));
  }
}

void StreamPipeline::hash_chunks(std::span<const std::span<const uint8_t>> chunks) {
  for (const auto& chunk : chunks) sha_.absorb(chunk);
}

void StreamPipeline::cut_chunks(std::span<const std::span<const uint8_t>> chunks, StepOutput& out) {
  for (const auto& chunk : chunks) {
    if (is_json_) {
      cut_json_chunk(chunk, out, nullptr);
    } else {
      ae_.cut_blocks(chunk, out.blocks);
    }
  }
}

runtime::Task<StreamEnd> StreamPipeline::finish_stream() {
  StreamEnd end;
  end.digest = sha_.get_hash();
  if (ae_.finalize_into(end.tail.blocks) && obo_.enabled()) {
    if (auto update = co_await obo_.call(std::string(), nmer_batch(end.tail.blocks, {0, end.tail.blocks.size()}), true))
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
  return run_index_stage(settings_.cqf, digest, nmers, args_.api_id);
}

}  // namespace zarvo::pipeline
