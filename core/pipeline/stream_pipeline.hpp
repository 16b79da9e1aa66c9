// One stream through the pipeline: SHA-256 of everything, then either the JSON stage (whose long
// string values are each cut by a fresh chunker) or the main AE chunker, the OBO stage on every
// batch of fingerprints, and at the end the graph lookup and the index file.
//
// The caller feeds chunks in order and applies each StepOutput in order; the pipeline itself holds
// no Python objects.
//
//   StreamPipeline p(config, args);
//   co_await p.setup();
//   StepOutput out;
//   while (next chunk) co_await p.process_chunk(chunk, out);   // apply(out) now and then, clear it
//   auto end = co_await p.finish_stream();     // digest, tail block, original call
//   auto maps = co_await p.lookup();           // graph lookup of p.nmers() (empty when offline)
//   auto file = p.write_index(end.digest);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/processor_config.hpp"
#include "config/settings.hpp"
#include "pipeline/holdback.hpp"
#include "pipeline/obo_stage.hpp"
#include "pipeline/release.hpp"
#include "pipeline/stream_types.hpp"
#include "pipeline/text_cutting.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "processors/json/json_chunk_processor.hpp"
#include "processors/sha256/sha256_processor.hpp"
#include "runtime/task.hpp"
#include "textview/text_view.hpp"
#include "util/hash_set.hpp"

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
  // `graph_service`: a graph service is there to look the stream's nmers up in (the caller knows;
  // the pipeline reads no process-wide state of the service's).
  StreamPipeline(config::ConfigSnapshot config, StreamArgs args, bool graph_service = false);
  // The OBO stage keeps a reference to args_.
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // Release mode: the stream's content comes back through take_released(), each piece as soon as
  // the blocks covering it are decided, redacted where they were cut. Decisions are made on the
  // text a reader gets (textview/text_view.hpp: JSON decoded, event streams reassembled) or, for
  // other content, on the content's own blocks; the stream's results are those of any other
  // stream, apart from its OBO calls, which are the release's. With `fail_closed`, a decision that
  // could not be made, or content labelled JSON that is not JSON, throws DecisionUnavailable (from
  // setup() when OBO is off for the stream) before the content it concerns is released. Call
  // before setup().
  // `budget`: how long one decision may take (its statement and graph lookup with their retries);
  // a decision not made within it is a fault like a failed one.
  // `results`: false when the caller does not want the stream's results (fingerprints, JSON list):
  // the stages that only feed them are left out, so that memory does not grow with the stream.
  void enable_release(bool fail_closed, std::optional<std::chrono::milliseconds> budget = std::nullopt,
                      bool results = true);
  std::vector<ReleasedPart> take_released() { return std::exchange(released_, {}); }

  runtime::Task<void> setup();

  // True when a stage may wait on the database, the service or the disk.
  bool may_wait() const;

  bool json_enabled() const { return enable_json_; }
  bool obo_enabled() const { return obo_.enabled(); }
  bool cqf_enabled() const { return enable_cqf_; }

  // Appends what the chunk produces to `out`. Throws StreamError on a JSON chunk the JSON stage
  // refuses.
  // In release mode, `Decide::later` only cuts the chunk: its blocks are decided, in one call with
  // those of the chunks after it, by the next chunk given `Decide::now` (with the same `out`), and
  // nothing is released before. Chunks read together are decided together that way, instead of
  // each waiting for the decision on the one before.
  enum class Decide { now, later };
  runtime::Task<void> process_chunk(std::span<const uint8_t> chunk, StepOutput& out, Decide when = Decide::now);

  // When no stage of a chunk can suspend (OBO is off), a batch of chunks may instead go through
  // two jobs that can run side by side: hash_chunks (SHA-256) and cut_chunks (the JSON stage or
  // the chunker; throws StreamError like process_chunk). Together they do what process_chunk does
  // for each chunk in turn.
  bool cpu_only() const { return !obo_.enabled(); }
  void hash_chunks(std::span<const std::span<const uint8_t>> chunks);
  // `snapshots_ready`, when given, runs once out.json_snapshots holds the batch's snapshots, while
  // a helper may be cutting their texts (ChunkSource::snapshots_ready).
  void cut_chunks(std::span<const std::span<const uint8_t>> chunks, StepOutput& out,
                  const std::function<void()>& snapshots_ready = {});
  // The hashing job's thread, after hash_chunks: cuts some of the batch's JSON texts while
  // cut_chunks is cutting them (text_cutting.hpp).
  void help_cut();

  runtime::Task<StreamEnd> finish_stream();

  // Whether the end of the stream uses the list of nmers: for the graph lookup (online) or the
  // index file.
  bool uses_nmers() const;

  // The stream's distinct nmers below 2^63 (those that fit a signed 64-bit integer), in the order of
  // their first block: what the graph lookup and the index take. Kept while the results are wanted
  // and uses_nmers(); complete once finish_stream() has returned.
  const std::vector<uint64_t>& nmers() const { return nmers_; }

  // Graph lookup of nmers(); empty maps without nmers or offline.
  runtime::Task<GraphMaps> lookup();

  // Writes the index file of nmers(); returns its name when index writing is enabled.
  std::optional<std::string> write_index(const Bytes& digest);

 private:
  // Adds the nmers of blocks[from...] to nmers_ (when they are kept).
  void note_nmers(const processors::BlockList& blocks, size_t from);

  // Blocks of one JSON text: a range of StepOutput::blocks.
  struct BlockRange {
    size_t first;
    size_t end;
  };
  // The JSON stage over one chunk: its snapshot goes to out.json_snapshots, its long texts not
  // seen before in this stream to candidate_texts_.
  void scan_json_chunk(std::span<const uint8_t> chunk, StepOutput& out);
  // The OBO stage's view of blocks [first, end): signed nmer -> block, later replacing earlier.
  static NmerBatch nmer_batch(const processors::BlockList& blocks, BlockRange range);
  // One OBO call on blocks [first, end) of `out` (not in release mode).
  runtime::Task<void> decide(std::string chunk, const processors::BlockList& blocks, BlockRange range,
                             bool is_final_chunk, std::vector<OboUpdate>& updates);
  // Release mode: decides the blocks (one OBO call for those not decided before in this stream,
  // or for all of them at the end) and redacts the hidden ones where `spans_of(i)` says.
  template <typename SpansOf>
  runtime::Task<void> decide_release(const processors::BlockList& blocks, size_t first, SpansOf spans_of,
                                     bool is_final_chunk, std::vector<OboUpdate>& updates);
  runtime::Task<void> decide_view(textview::ViewBlocks& blocks, bool is_final_chunk, std::vector<OboUpdate>& updates);
  // Release mode, content without a view: blocks [first, end) of `blocks` were cut from the
  // content's bytes that follow raw_cut_.
  runtime::Task<void> decide_raw(const processors::BlockList& blocks, size_t first, bool is_final_chunk,
                                 std::vector<OboUpdate>& updates);
  // Release mode: hands back the held bytes before wire position `up_to`, redacted.
  void release_until(uint64_t up_to);
  // Release mode: the first wire byte not decided yet.
  uint64_t decided_until() const;
  // Release mode with fail_closed: content labelled JSON that is not JSON is refused.
  void check_view_is_readable() const;
  // Release mode, content not labelled JSON: once its first byte other than white space has come,
  // content that opens like JSON gets a JSON view too.
  void sniff_json();
  // At most this many decisions are remembered per stream.
  static constexpr size_t kMaxDecisions = 1 << 16;
  // Release mode without OBO: nothing is decided, so the chunk goes back as it came (as_read).
  void pass_through(std::span<const uint8_t> chunk);
  bool holding() const { return holdback_.has_value(); }

  config::ConfigSnapshot config_;
  config::Settings settings_;  // config_ resolved once; the stages read this
  StreamArgs args_;
  bool enable_json_;
  bool enable_cqf_;
  bool graph_service_;
  bool is_json_;
  uint64_t min_text_length_;
  config::ChunkerSettings chunker_settings_;
  processors::Sha256ChunkProcessor sha_;
  processors::JsonChunkProcessor json_;
  processors::AeChunkProcessor ae_;
  util::HashSet processed_value_hashes_;
  // The long texts of the chunk or batch being cut (views into its snapshots' values).
  std::vector<std::string_view> candidate_texts_;
  TextCutting text_cutting_;
  OboStage obo_;
  // Release mode.
  bool release_ = false;
  bool fail_closed_ = false;
  bool results_ = true;  // the results are wanted (always, outside release mode)
  std::optional<std::chrono::milliseconds> decision_budget_;
  std::optional<std::string> out_of_budget_;  // why a decision of this stream ran out of its budget
  std::optional<Holdback> holdback_;          // while OBO is on: content not released yet
  std::optional<textview::TextView> view_;    // the text a reader gets, unless the content is raw
  textview::ViewBlocks view_blocks_;
  bool decide_raw_blocks_ = false;            // content not labelled JSON or events: its own blocks are decided
  bool sniffing_ = false;                     // and its first byte other than white space is yet to come
  uint64_t raw_cut_ = 0;                      // raw content: wire position of the chunker's pending block
  uint64_t raw_decided_ = 0;                  // raw content: and of the first byte not decided
  std::optional<size_t> raw_pending_from_;    // raw content: its first block cut but not decided (Decide::later)
  // Decisions already made in this stream (nmer -> hidden), so that a repeated text is redacted
  // without asking again; forgotten when it grows past a bound.
  std::unordered_map<int64_t, bool> decisions_;
  std::vector<std::string> redacted_;         // nmers redacted in the content released next
  util::HashSet nmer_set_;                    // nmers_ as a set
  std::vector<uint64_t> nmers_;
  std::vector<ReleasedPart> released_;
};

}  // namespace zarvo::pipeline
