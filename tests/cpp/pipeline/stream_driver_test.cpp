// The stream driver over an in-memory source: every chunk reaches the stages once and in order,
// output comes back in order, errors keep their precedence, and a cancelled run stops pulling.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/stream_driver.hpp"
#include "processors/ae/ae_chunk_processor.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"

namespace zarvo::pipeline {
namespace {

using Reads = ChunkSource::Reads;

// Builds deterministic text of exactly `bytes` bytes from words "word0" to "word996", each
// followed by a space or, when the value is divisible by 5, by ".\n"; the fixed seed gives every
// run the same text.
std::string sample_text(size_t bytes) {
  std::string text;
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  while (text.size() < bytes) {
    // One xorshift step with shifts 13, 7 and 17 gives the next pseudo-random value.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += "word" + std::to_string(x % 997) + (x % 5 == 0 ? ".\n" : " ");
  }
  // The last word usually overshoots, so the text is cut to length, possibly mid-word.
  text.resize(bytes);
  return text;
}

// Batches of up to `per_batch` chunks from a list; records every exchange.
class ListSource final : public ChunkSource {
 public:
  ListSource(std::vector<std::string> chunks, Reads reads, size_t per_batch = 3)
      : chunks_(std::move(chunks)), reads_(reads), per_batch_(per_batch) {}

  Reads reads() const override { return reads_; }

  // Records what the driver hands back before it can fail, so even a failing exchange has its
  // finished blocks recorded; then fills the next batch with views into `chunks_`, which must
  // outlive them.
  void exchange(StepOutput& finished) override {
    ++exchanges;
    for (const auto& entry : finished.blocks.entries()) applied_nmers.push_back(entry.nmer);
    for (auto& snapshot : finished.json_snapshots) applied_json.push_back(snapshot);
    // The count is taken after the increment, so a value of 2 makes the second call throw, before
    // `next_` is refilled.
    if (fail_at_exchange && exchanges == *fail_at_exchange) throw std::runtime_error("source failed");
    next_.clear();
    // For example, 7 chunks with 3 per batch give batches of 3, 3 and 1, then empty batches, which
    // end the stream.
    for (size_t i = 0; i < per_batch_ && read_ < chunks_.size(); ++i, ++read_)
      next_.emplace_back(reinterpret_cast<const uint8_t*>(chunks_[read_].data()), chunks_[read_].size());
    // An endless source wraps back to the first chunk once all were handed out, so the driver
    // never sees an empty batch.
    if (endless && read_ == chunks_.size()) read_ = 0;
  }

  runtime::Task<void> exchange_async(StepOutput& finished) override {
    // The pause makes the suspending path really suspend before doing the same work as the
    // blocking one.
    co_await runtime::sleep_for(std::chrono::microseconds(50));
    exchange(finished);
  }

  std::span<const ChunkView> current() const override { return current_; }
  // The batch filled by the last exchange becomes current; the old one is cleared by the next
  // exchange.
  void advance() override { std::swap(current_, next_); }

  std::vector<uint64_t> applied_nmers;
  std::vector<processors::FlatObjectChanges> applied_json;
  std::atomic<int> exchanges{0};
  std::optional<int> fail_at_exchange;
  bool endless = false;

 private:
  std::vector<std::string> chunks_;
  Reads reads_;
  size_t per_batch_;
  size_t read_ = 0;
  std::vector<ChunkView> current_, next_;
};

// The last piece is shorter when `size` does not divide the length: 200000 bytes in 8192-byte
// pieces give 24 full pieces and one of 3392 bytes; empty text gives none.
std::vector<std::string> split(const std::string& text, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

config::ConfigSnapshot offline_config() { return std::make_shared<const config::ProcessorConfig>(); }

std::vector<uint8_t> sha256_of(const std::string& text) {
  std::vector<uint8_t> digest(32);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

struct Outcome {
  std::vector<uint8_t> digest;
  std::vector<uint64_t> nmers;
  std::vector<std::string> parts;
};

// Runs one stream on a one-thread runtime and returns the whole digest, every nmer in the order it
// was applied, and the released parts.
Outcome drive(ListSource& source, StreamArgs args = {}, bool release = false,
              config::ConfigSnapshot config = offline_config()) {
  runtime::TemporaryRuntime rt(1);
  return rt.block_on([&]() -> runtime::Task<Outcome> {
    StreamPipeline pipeline(config, args);
    if (release) pipeline.enable_release(false);
    co_await pipeline.setup();
    struct Collect final : PartSink {
      runtime::Task<void> put(std::vector<ReleasedPart> released) override {
        // Parts released as read are kept as a placeholder, so tests compare their count and order
        // without their bytes.
        for (auto& part : released) parts.push_back(part.as_read ? "<as read>" : std::move(part.data));
        co_return;
      }
      std::vector<std::string> parts;
    } sink;
    StreamDriver driver(pipeline, source, &sink);
    co_await driver.run();
    auto end = co_await driver.finish();
    // Without this extra exchange the nmers of the last batch would never reach `applied_nmers`;
    // it also adds one to `exchanges`.
    source.exchange(driver.unapplied());  // the last hand-back
    for (const auto& entry : end.tail.blocks.entries()) source.applied_nmers.push_back(entry.nmer);
    co_return Outcome{end.digest, source.applied_nmers, std::move(sink.parts)};
  }());
}

class DriverBySource : public ::testing::TestWithParam<Reads> {};

// Cutting the whole text at once is the reference: splitting it into 8192-byte chunks and batches
// must change neither the digest nor the nmers.
TEST_P(DriverBySource, EveryChunkOnceAndInOrder) {
  const std::string text = sample_text(200'000);
  ListSource source(split(text, 8192), GetParam());
  Outcome out = drive(source);

  EXPECT_EQ(out.digest, sha256_of(text));
  auto chunker = processors::AeChunkProcessor::with_config(config::ProcessorConfig{});
  processors::BlockList whole;
  chunker.cut_blocks({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, whole);
  chunker.finalize_into(whole);
  std::vector<uint64_t> expected;
  for (const auto& entry : whole.entries()) expected.push_back(entry.nmer);
  EXPECT_EQ(out.nmers, expected);
}

TEST_P(DriverBySource, ReleaseWithoutOboHandsBackTheChunksAsTheyCame) {
  const std::string text = sample_text(50'000);
  auto chunks = split(text, 1000);
  // Expects one as-read part for every chunk except the inserted empty one.
  chunks.insert(chunks.begin() + 3, std::string());  // an empty chunk gives no part
  ListSource source_with_empty(chunks, GetParam());
  Outcome out = drive(source_with_empty, {}, /*release=*/true);
  EXPECT_EQ(out.parts, std::vector<std::string>(chunks.size() - 1, "<as read>"));
}

TEST_P(DriverBySource, RefusedContentComesBeforeAFailedRead) {
  // The stages refuse the first batch (a JSON chunk over the buffer limit) while reading the
  // second batch fails: the stream reports the content.
  ListSource source({"[\"0123456789\"]", "{}", "{}", "{}", "{}"}, GetParam(), 2);
  source.fail_at_exchange = 2;
  StreamArgs args;
  args.mime_type = "application/json";
  config::ProcessorConfig small;
  small.json.max_buffer_size = 8;
  EXPECT_THROW(drive(source, args, false, std::make_shared<const config::ProcessorConfig>(small)), StreamError);
}

TEST_P(DriverBySource, AFailedReadEndsTheStream) {
  // The third exchange throws; a count of exactly 3 shows that nothing was pulled after it and
  // that `drive` never reached its last hand-back.
  ListSource source(split(sample_text(50'000), 1000), GetParam(), 2);
  source.fail_at_exchange = 3;
  EXPECT_THROW(drive(source), std::runtime_error);
  EXPECT_EQ(source.exchanges, 3);
}

TEST_P(DriverBySource, CancellingStopsThePullingWithinABatch) {
  ListSource source(split(sample_text(64'000), 4096), GetParam());
  source.endless = true;
  runtime::TemporaryRuntime rt(1);
  int at_cancel = 0;
  rt.block_on([&]() -> runtime::Task<void> {
    StreamPipeline pipeline(offline_config(), {});
    co_await pipeline.setup();
    StreamDriver driver(pipeline, source);
    // The 100 ms timeout cancels the run over the endless source, so `finished` is false.
    const bool finished = co_await runtime::with_timeout(driver.run(), std::chrono::milliseconds(100));
    at_cancel = source.exchanges;
    EXPECT_FALSE(finished);
  }());
  EXPECT_GT(at_cancel, 1);
  // The count, read after the runtime is gone, must equal the one taken at cancellation: no batch
  // was pulled after it.
  EXPECT_EQ(source.exchanges, at_cancel);
}

// Each test runs once per reading mode, named after it; every other value is named "suspends".
INSTANTIATE_TEST_SUITE_P(Reads, DriverBySource, ::testing::Values(Reads::here, Reads::may_block, Reads::suspends),
                         [](const auto& info) {
                           switch (info.param) {
                             case Reads::here: return "here";
                             case Reads::may_block: return "may_block";
                             default: return "suspends";
                           }
                         });

}  // namespace
}  // namespace zarvo::pipeline
