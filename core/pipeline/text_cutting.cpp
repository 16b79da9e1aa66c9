/*
 * Cuts a batch's long JSON texts from both ends: the cut job takes indices from the front of a
 * packed atomic range, a helper takes them from the back, and close() stops the helper before its
 * blocks are appended in text order after the cut job's own.
 */
#include "pipeline/text_cutting.hpp"

#include "runtime/spin_wait.hpp"

namespace zarvo::pipeline {

void cut_text(std::string_view text, const config::ChunkerSettings& settings, processors::BlockList& out) {
  auto chunker = processors::AeChunkProcessor::with_config(settings);
  chunker.cut_whole({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
}

void TextCutting::cut(std::span<const std::string_view> texts, const config::ChunkerSettings& settings,
                      processors::BlockList& out, const std::function<void()>& while_open) {
  // A count above kIndexMask does not fit the 31-bit front and back fields, so the helper is sent
  // away and every text is cut here.
  if (texts.size() > kIndexMask) {
    // Far more texts than a batch holds: not shared.
    give_up();
    if (while_open) while_open();
    for (const auto text : texts) cut_text(text, settings, out);
    return;
  }
  texts_ = texts;
  helper_blocks_.clear();
  helper_ends_.clear();
  // This store drops kFinding, so a helper spinning in help() may now start taking from the back.
  state_.store(pack(0, texts.size(), kOpen), std::memory_order_release);
  size_t index = 0;
  try {
    if (while_open) while_open();
    while (take_front(index)) cut_text(texts_[index], settings, out);
  } catch (...) {
    close();
    throw;
  }
  close();
  // The helper took its texts from the last back: its first range is the last text's.
  const auto& entries = helper_blocks_.entries();
  // Example: the helper cut text 9, then text 8, so helper_ends_ is {a, b}; k=1 appends entries
  // [a, b) for text 8, then k=0 appends [0, a) for text 9.
  for (size_t k = helper_ends_.size(); k-- > 0;) {
    const size_t first = k > 0 ? helper_ends_[k - 1] : 0;
    for (size_t i = first; i < helper_ends_[k]; ++i) out.add(entries[i].nmer, helper_blocks_.bytes_of(entries[i]));
  }
}

bool TextCutting::take_front(size_t& index) {
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t front = front_of(s);
    if (front >= back_of(s)) return false;
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      index = front;
      return true;
    }
  }
}

void TextCutting::close() {
  // Taking the whole range leaves the helper nothing; then wait for the text it holds, if any.
  uint64_t s = state_.load(std::memory_order_acquire);
  // Empties the range but keeps the flag bits, so help() finds nothing to take; the cut job then
  // waits only while kHelperBusy is set.
  while (!state_.compare_exchange_weak(s, pack(back_of(s), back_of(s), s & ~kIndexMask & ~(kIndexMask << 31)),
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  runtime::spin_until([&] { return !(state_.load(std::memory_order_acquire) & kHelperBusy); });
  state_.store(0, std::memory_order_release);
}

void TextCutting::help(const config::ChunkerSettings& settings) {
  for (;;) {
    uint64_t s = 0;
    runtime::spin_until([&] { return !((s = state_.load(std::memory_order_acquire)) & kFinding); });
    size_t index = 0;
    for (;;) {
      if (!(s & kOpen) || front_of(s) >= back_of(s)) return;
      index = back_of(s) - 1;
      // Lowering back and setting kHelperBusy in one exchange claims the text; close() waits on
      // that bit before the blocks are read.
      if (state_.compare_exchange_weak(s, pack(front_of(s), index, kOpen | kHelperBusy), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        break;
    }
    cut_text(texts_[index], settings, helper_blocks_);
    helper_ends_.push_back(helper_blocks_.size());
    state_.fetch_and(~kHelperBusy, std::memory_order_release);
  }
}

}  // namespace zarvo::pipeline
