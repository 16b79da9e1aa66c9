// The long JSON texts of one batch, cut from both ends at once.
//
// The batch's cut job finds the texts (the JSON stage over the batch), then opens them and cuts
// them from the first; the batch's hashing job, once its own work is done, may join in from the
// last (help). They meet somewhere in between, and the cut job then appends the helper's blocks
// after its own, so the blocks come out in text order as if one thread had cut every text in turn.
//
// A helper that comes while the cut job is still finding the texts waits for them: that job is
// running on another thread and opens them (or gives up) shortly. A helper that comes before the
// cut job started, or after the texts are all taken, does nothing. The cut job never waits for a
// helper to arrive, only for a text a helper is cutting.
//
//   TextCutting cutting;                                   // one per stream, reused per batch
//   cut job:      cutting.expect();  find texts (on failure: cutting.give_up())
//                 cutting.cut(texts, settings, out);       // returns when every text is cut
//   hashing job:  hash(...); cutting.help(settings);
//
// The texts must stay valid, and `cut` must not be called again, until both jobs have returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "processors/ae/ae_chunk_processor.hpp"

namespace zarvo::pipeline {

// Cuts one JSON text with a fresh chunker, tail included, appending its blocks to `out`; applying
// the cuts in order gives the tail's block the last word on a repeated fingerprint.
void cut_text(std::string_view text, const config::ChunkerSettings& settings, processors::BlockList& out);

class TextCutting {
 public:
  TextCutting() = default;
  TextCutting(const TextCutting&) = delete;
  TextCutting& operator=(const TextCutting&) = delete;

  // The cut job is finding the texts: a helper that comes now waits for them. Must be followed by
  // cut() or give_up().
  void expect() { state_.store(kFinding, std::memory_order_release); }
  // No texts will come (the cut job failed): a waiting helper leaves.
  void give_up() { state_.store(0, std::memory_order_release); }

  // Cuts each text with a fresh chunker, tail included, appending the blocks to `out` in text
  // order; a helper may cut some of them meanwhile. `while_open`, when given, runs first, once the
  // texts are open to the helper.
  void cut(std::span<const std::string_view> texts, const config::ChunkerSettings& settings,
           processors::BlockList& out, const std::function<void()>& while_open = {});

  // Cuts texts from the last while `cut` is running and some are left. Any one thread at a time.
  void help(const config::ChunkerSettings& settings);

 private:
  // state_: the open range [front, back) of texts no one has taken, whether a helper is cutting
  // one, whether texts are open at all, and whether they are being found.
  static constexpr uint64_t kIndexMask = (uint64_t{1} << 31) - 1;
  static constexpr uint64_t kFinding = uint64_t{1} << 61;
  static constexpr uint64_t kHelperBusy = uint64_t{1} << 62;
  static constexpr uint64_t kOpen = uint64_t{1} << 63;
  static uint64_t front_of(uint64_t s) { return s & kIndexMask; }
  static uint64_t back_of(uint64_t s) { return (s >> 31) & kIndexMask; }
  static uint64_t pack(uint64_t front, uint64_t back, uint64_t flags) { return front | (back << 31) | flags; }

  // The next text from the front, or false when none is left.
  bool take_front(size_t& index);
  // Stops the helper taking texts and waits for the one it is cutting.
  void close();

  std::atomic<uint64_t> state_{0};
  std::span<const std::string_view> texts_;
  // The helper's blocks and, per text it cut (from the last back), where they end.
  processors::BlockList helper_blocks_;
  std::vector<size_t> helper_ends_;
};

}  // namespace zarvo::pipeline
