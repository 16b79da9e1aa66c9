#include "pipeline/stream_pipeline.hpp"

#include <xxhash.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "obo/decision_metrics.hpp"
#include "obo/graph_lookup.hpp"
#include "obo/obo_processor.hpp"
#include "pipeline/index_stage.hpp"
#include "runtime/timeout.hpp"
#include "util/media_type.hpp"
#include "util/output.hpp"

namespace zarvo::pipeline {
namespace {

// Remembers which JSON texts were already chunked in this stream.
uint64_t text_hash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

}  // namespace

StreamPipeline::StreamPipeline(config::ConfigSnapshot config, StreamArgs args, bool graph_service)
    : config_(config),
      settings_(config::resolve(*config)),
      args_(std::move(args)),
      enable_json_(settings_.json.enable_json),
      enable_cqf_(settings_.cqf.enable_cqf),
      graph_service_(graph_service),
      is_json_(enable_json_ && util::is_media_type(args_.mime_type, "application/json")),
      min_text_length_(settings_.json.min_object_length),
      chunker_settings_(settings_.chunker),
      sha_(processors::Sha256ChunkProcessor::with_config(settings_.sha256)),
      json_(processors::JsonChunkProcessor::with_config(settings_.json)),
      ae_(processors::AeChunkProcessor::with_config(settings_.chunker)),
      obo_(config, settings_.obo, args_) {}

void StreamPipeline::enable_release(bool fail_closed, std::optional<std::chrono::milliseconds> budget,
                                    bool results) {
  release_ = true;
  fail_closed_ = fail_closed;
  decision_budget_ = budget;
  results_ = results;
}

runtime::Task<void> StreamPipeline::setup() {
  co_await obo_.setup();
  if (release_ && fail_closed_ && !obo_.enabled()) throw DecisionUnavailable{obo_.off_reason()};
  if (release_ && obo_.enabled()) {
    holdback_.emplace();
    const auto kind = textview::TextView::kind_of(args_.mime_type);
    if (kind != textview::TextView::Kind::Raw) {
      view_.emplace(kind, textview::ViewSettings{chunker_settings_, settings_.json.max_depth});
    } else {
      decide_raw_blocks_ = true;
      sniffing_ = true;
    }
  }
}

void StreamPipeline::sniff_json() {
  // Content not labelled JSON that reads like it (its first byte other than white space opens an
  // object or an array) is also read as JSON: a receiver may take it for JSON whatever its label,
  // and its own blocks would miss escaped text. Its own blocks are decided as well.
  const std::string_view held = holdback_->held();
  const size_t first = held.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return;
  sniffing_ = false;
  if (held[first] != '{' && held[first] != '[') return;
  view_.emplace(textview::TextView::Kind::Json, textview::ViewSettings{chunker_settings_, settings_.json.max_depth},
                holdback_->released());
  view_->feed({reinterpret_cast<const uint8_t*>(held.data()), held.size()}, view_blocks_);
}

runtime::Task<void> StreamPipeline::decide(std::string chunk, const processors::BlockList& blocks, BlockRange range,
                                           bool is_final_chunk, std::vector<OboUpdate>& updates) {
  auto update = co_await obo_.call(std::move(chunk), nmer_batch(blocks, range), is_final_chunk);
  obo_.take_fault();
  if (update) updates.push_back(std::move(*update));
}

template <typename SpansOf>
runtime::Task<void> StreamPipeline::decide_release(const processors::BlockList& blocks, size_t first,
                                                   SpansOf spans_of, bool is_final_chunk,
                                                   std::vector<OboUpdate>& updates) {
  const auto& entries = blocks.entries();
  if (first >= entries.size()) co_return;
  // Blocks decided before in this stream are not asked about again, except at the end, where the
  // last call (the one that closes the original call) carries the last blocks whatever they are.
  std::vector<int64_t> asked;
  for (size_t i = first; i < entries.size(); ++i) {
    const auto nmer = static_cast<int64_t>(entries[i].nmer);
    if (!is_final_chunk && decisions_.count(nmer) != 0) continue;
    if (std::find(asked.begin(), asked.end(), nmer) == asked.end()) asked.push_back(nmer);
  }
  std::sort(asked.begin(), asked.end());  // as a batch's keys come
  std::unordered_set<int64_t> hidden;
  if (!asked.empty() && out_of_budget_) {
    // An earlier decision of this stream ran out of its budget: the database or the service is not
    // answering, and waiting again for each decision would make the call last that much longer.
    if (fail_closed_) throw DecisionUnavailable{*out_of_budget_};
    asked.clear();
  }
  if (!asked.empty()) {
    const auto started = std::chrono::steady_clock::now();
    auto update = co_await obo_.decide(asked, is_final_chunk, decision_budget_);
    auto fault = obo_.take_fault();
    if (fault && decision_budget_ && std::chrono::steady_clock::now() - started >= *decision_budget_)
      out_of_budget_ = *fault;
    if (fault && fail_closed_) throw DecisionUnavailable{std::move(*fault)};
    if (update) {
      for (const auto& text : update->redact_nmers) {
        int64_t nmer = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), nmer).ec == std::errc()) hidden.insert(nmer);
      }
      // A fallback decided nothing: the blocks are asked about again when they come again.
      if (!fault) {
        if (decisions_.size() + asked.size() > kMaxDecisions) decisions_.clear();
        for (const int64_t nmer : asked) decisions_[nmer] = hidden.count(nmer) != 0;
      }
      updates.push_back(std::move(*update));
    }
  }
  for (size_t i = first; i < entries.size(); ++i) {
    const auto nmer = static_cast<int64_t>(entries[i].nmer);
    auto known = decisions_.find(nmer);
    const bool hide = hidden.count(nmer) != 0 || (known != decisions_.end() && known->second);
    if (!hide || entries[i].size == 0) continue;
    holdback_->redact(spans_of(i), entries[i].size);
    std::string id = std::to_string(nmer);
    if (std::find(redacted_.begin(), redacted_.end(), id) == redacted_.end()) redacted_.push_back(std::move(id));
  }
}

runtime::Task<void> StreamPipeline::decide_view(textview::ViewBlocks& blocks, bool is_final_chunk,
                                                std::vector<OboUpdate>& updates) {
  co_await decide_release(blocks.blocks(), 0, [&](size_t i) { return blocks.spans_of(i); }, is_final_chunk, updates);
  blocks.clear();
}

runtime::Task<void> StreamPipeline::decide_raw(const processors::BlockList& blocks, size_t first, bool is_final_chunk,
                                               std::vector<OboUpdate>& updates) {
  // The blocks follow each other on the wire; each keeps the characters it starts.
  std::vector<textview::WireSpan> spans;
  const auto& entries = blocks.entries();
  for (size_t i = first; i < entries.size(); ++i) {
    const auto edges = textview::char_edges(blocks.bytes_of(entries[i]));
    spans.push_back({std::max(raw_cut_ + edges.skip, raw_decided_), raw_cut_ + entries[i].size + edges.extend});
    raw_cut_ += entries[i].size;
    raw_decided_ = std::max(raw_decided_, raw_cut_ + edges.extend);
  }
  co_await decide_release(blocks, first,
                          [&](size_t i) { return std::span<const textview::WireSpan>(&spans[i - first], 1); },
                          is_final_chunk, updates);
}

uint64_t StreamPipeline::decided_until() const {
  const uint64_t received = holdback_->received();
  uint64_t until = view_ ? view_->pending_wire().value_or(received) : received;
  if (decide_raw_blocks_) until = std::min(until, std::max(raw_cut_, std::min(raw_decided_, received)));
  return until;
}

void StreamPipeline::check_view_is_readable() const {
  // Only content labelled JSON is refused for not being JSON.
  if (!fail_closed_ || !view_ || decide_raw_blocks_ || !view_->not_json_at()) return;
  throw DecisionUnavailable{fmt::format("the content is labelled {} but is not JSON from byte {} on ({})",
                                        args_.mime_type, *view_->not_json_at(), view_->not_json_reason())};
}

void StreamPipeline::pass_through(std::span<const uint8_t> chunk) {
  if (chunk.empty()) return;
  // The source still has the chunk: it hands out its own copy rather than one made here.
  ReleasedPart part;
  part.as_read = true;
  released_.push_back(std::move(part));
}

void StreamPipeline::release_until(uint64_t up_to) {
  ReleasedPart part;
  part.redacted = std::exchange(redacted_, {});
  part.data = holdback_->release(up_to);
  part.obo_user = obo_.best_user();
  part.obo_api = obo_.best_api();
  if (!part.data.empty() || !part.redacted.empty()) released_.push_back(std::move(part));
}

NmerBatch StreamPipeline::nmer_batch(const processors::BlockList& blocks, BlockRange range) {
  NmerBatch batch;
  const auto& entries = blocks.entries();
  for (size_t i = range.first; i < range.end; ++i) {
    const auto bytes = blocks.bytes_of(entries[i]);
    batch[static_cast<int64_t>(entries[i].nmer)] = std::string(bytes.begin(), bytes.end());
  }
  return batch;
}

void StreamPipeline::scan_json_chunk(std::span<const uint8_t> chunk, StepOutput& out) {
  auto snapshot = json_.process_chunk_changes(chunk);
  if (!snapshot) throw StreamError{fmt::format("JSON processing error: {}", snapshot.error())};
  if (!*snapshot) return;
  // The snapshot's long string members, in key order, each text once per stream. A member the
  // chunk left unchanged was already considered with the previous snapshot.
  const uint64_t threshold = min_text_length_;
  for (const auto& member : (*snapshot)->members) {
    if (!member.value->is_string()) continue;
    const std::string_view text = member.value->text;
    if (text.size() > threshold && processed_value_hashes_.insert(text_hash(text))) candidate_texts_.push_back(text);
  }
  out.json_snapshots.push_back(std::move(**snapshot));
}

runtime::Task<void> StreamPipeline::process_chunk(std::span<const uint8_t> chunk, StepOutput& out, Decide when) {
  const bool decide_now = when == Decide::now || !holding();
  sha_.absorb(chunk);  // the per-chunk digest is not reported by the pipeline
  if (holding()) holdback_->append(chunk);

  if (is_json_ && !results_) {
    // The JSON stage only feeds the results; the text view decides.
  } else if (is_json_) {
    candidate_texts_.clear();
    const size_t produced_from = out.blocks.size();
    scan_json_chunk(chunk, out);
    std::vector<BlockRange> texts;
    for (const auto text : candidate_texts_) {
      const size_t first = out.blocks.size();
      cut_text(text, chunker_settings_, out.blocks);
      if (out.blocks.size() != first) texts.push_back({first, out.blocks.size()});
    }
    note_nmers(out.blocks, produced_from);
    // In release mode the text view decides instead.
    if (!holding())
      for (const BlockRange& range : texts) co_await decide(std::string(), out.blocks, range, false, out.obo_updates);
  } else if (results_ || decide_raw_blocks_) {
    const size_t first = out.blocks.size();
    ae_.cut_blocks(chunk, out.blocks);
    note_nmers(out.blocks, first);
    if (holding() && decide_raw_blocks_) {
      if (!raw_pending_from_) raw_pending_from_ = first;
      if (decide_now) {
        co_await decide_raw(out.blocks, *raw_pending_from_, false, out.obo_updates);
        raw_pending_from_.reset();
      }
    } else if (!holding() && out.blocks.size() != first && obo_.enabled()) {
      std::string chunk_text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      co_await decide(std::move(chunk_text), out.blocks, {first, out.blocks.size()}, false, out.obo_updates);
    }
  }
  if (holding()) {
    if (view_) {
      view_->feed(chunk, view_blocks_);
    } else if (sniffing_) {
      sniff_json();  // feeds what is held, this chunk included
    }
    if (view_) check_view_is_readable();
    if (decide_now) {
      if (view_) co_await decide_view(view_blocks_, false, out.obo_updates);
      release_until(decided_until());
    }
  }
  if (release_ && !holding()) pass_through(chunk);
}

bool StreamPipeline::uses_nmers() const { return enable_cqf_ || graph_service_; }

bool StreamPipeline::may_wait() const { return obo_.enabled() || uses_nmers(); }

void StreamPipeline::hash_chunks(std::span<const std::span<const uint8_t>> chunks) {
  for (const auto& chunk : chunks) sha_.absorb(chunk);
}

void StreamPipeline::cut_chunks(std::span<const std::span<const uint8_t>> chunks, StepOutput& out,
                                const std::function<void()>& snapshots_ready) {
  if (!results_) {
    // Nothing to decide and no results wanted: the content goes back as it came.
    for (const auto& chunk : chunks) pass_through(chunk);
    return;
  }
  candidate_texts_.clear();
  const size_t produced_from = out.blocks.size();
  if (is_json_) text_cutting_.expect();
  try {
    for (const auto& chunk : chunks) {
      // Without OBO nothing is decided, so content goes back as it came.
      if (release_) pass_through(chunk);
      if (is_json_) {
        scan_json_chunk(chunk, out);
      } else {
        ae_.cut_blocks(chunk, out.blocks);
      }
    }
  } catch (...) {
    if (is_json_) text_cutting_.give_up();
    throw;
  }
  // The batch's texts in chunk order: the blocks are those of cutting each chunk's texts in turn.
  if (is_json_) text_cutting_.cut(candidate_texts_, chunker_settings_, out.blocks, snapshots_ready);
  note_nmers(out.blocks, produced_from);
}

void StreamPipeline::help_cut() {
  if (is_json_) text_cutting_.help(chunker_settings_);
}

runtime::Task<StreamEnd> StreamPipeline::finish_stream() {
  StreamEnd end;
  end.digest = sha_.get_hash();
  const bool tail = ae_.finalize_into(end.tail.blocks);
  note_nmers(end.tail.blocks, 0);
  if (holding()) {
    // Every text ends here: its tail is decided with the last call.
    if (view_) view_->finish(view_blocks_);
    check_view_is_readable();
    if (decide_raw_blocks_ && tail) {
      // The last call carries the view's last blocks too.
      co_await decide_raw(end.tail.blocks, 0, view_blocks_.empty(), end.tail.obo_updates);
    }
    if (view_) co_await decide_view(view_blocks_, true, end.tail.obo_updates);
    release_until(holdback_->received());
  } else if (tail && obo_.enabled()) {
    co_await decide(std::string(), end.tail.blocks, {0, end.tail.blocks.size()}, true, end.tail.obo_updates);
  }
  co_await obo_.finish();
  co_return end;
}

void StreamPipeline::note_nmers(const processors::BlockList& blocks, size_t from) {
  if (!results_ || !uses_nmers()) return;
  const auto& entries = blocks.entries();
  for (size_t i = from; i < entries.size(); ++i) {
    const uint64_t nmer = entries[i].nmer;
    if (nmer < (uint64_t{1} << 63) && nmer_set_.insert(nmer)) nmers_.push_back(nmer);
  }
}

runtime::Task<GraphMaps> StreamPipeline::lookup() {
  GraphMaps maps;
  if (nmers_.empty() || !graph_service_) co_return maps;
  std::vector<int64_t> signed_nmers;
  signed_nmers.reserve(nmers_.size());
  for (uint64_t n : nmers_) signed_nmers.push_back(static_cast<int64_t>(n));
  // A guarded stream's lookup for its results is bounded like its decisions (and skipped once one
  // of them ran out of its budget).
  util::Result<obo::GraphMaps, obo::GraphServiceError> result = util::Fail(obo::graph_other_error(""));
  auto& breaker = obo::graph_breaker();
  if (out_of_budget_) {
    result = util::Fail(obo::graph_other_error(*out_of_budget_));
  } else if (!breaker.allow()) {
    co_return maps;  // the service is failing: said once, when its breaker opened
  } else if (decision_budget_) {
    auto bounded = co_await runtime::with_timeout(obo::nmer_graph_lookup(std::move(signed_nmers)), *decision_budget_);
    result = bounded ? std::move(*bounded)
                     : util::Fail(obo::graph_other_error(
                           fmt::format("no answer within the budget of {:.3g} s", decision_budget_->count() / 1000.0)));
  } else {
    result = co_await obo::nmer_graph_lookup(std::move(signed_nmers));
  }
  if (!out_of_budget_) {
    if (result) {
      breaker.success();
    } else {
      breaker.failure();
    }
  }
  if (!result) {
    util::print_line(fmt::format("[WARNING] Failed to lookup nmer data: {}. Continuing without edge/auth data.",
                                 obo::graph_error_text(result.error())));
    co_return maps;
  }
  maps.nmer_to_edges = std::move(result->first);
  maps.edge_to_auth = std::move(result->second);
  co_return maps;
}

std::optional<std::string> StreamPipeline::write_index(const Bytes& digest) {
  return run_index_stage(settings_.cqf, digest, nmers_, args_.api_id);
}

}  // namespace zarvo::pipeline
