// Texts cut from both ends at once give exactly the blocks of cutting them in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/text_cutting.hpp"

namespace zarvo::pipeline {
namespace {

// Texts of different lengths and contents, some shorter than a block.
std::vector<std::string> sample_texts(size_t count) {
  std::vector<std::string> texts;
  uint32_t x = 12345;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    const size_t length = 20 + (i * 97) % 900;
    for (size_t k = 0; k < length; ++k) {
      x = x * 1103515245 + 12345;
      text.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::pair<uint64_t, std::string>> listed(const processors::BlockList& blocks) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& e : blocks.entries()) {
    const auto bytes = blocks.bytes_of(e);
    out.emplace_back(e.nmer, std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

processors::BlockList cut_in_turn(const std::vector<std::string_view>& texts, const config::ChunkerSettings& settings) {
  processors::BlockList out;
  for (const auto text : texts) {
    auto chunker = processors::AeChunkProcessor::with_config(settings);
    chunker.cut_whole({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
  }
  return out;
}

TEST(TextCutting, BlocksComeInTextOrderWhoeverCutsThem) {
  const config::ChunkerSettings settings;
  const auto owned = sample_texts(60);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  const auto expected = listed(cut_in_turn(texts, settings));

  TextCutting cutting;
  for (int round = 0; round < 300; ++round) {
    // The helper arrives while the texts are being found (it waits), right when they open, or
    // after some were cut.
    cutting.expect();
    std::thread helper([&] { cutting.help(settings); });
    if (round % 3 == 1) std::this_thread::yield();
    processors::BlockList out;
    cutting.cut(texts, settings, out);
    helper.join();
    ASSERT_EQ(listed(out), expected) << "round " << round;
  }
  // Also alone: a helper that comes after the cutting finds nothing to do.
  processors::BlockList alone;
  cutting.expect();
  cutting.cut(texts, settings, alone);
  cutting.help(settings);
  EXPECT_EQ(listed(alone), expected);
}

TEST(TextCutting, AHelperWaitsForTheTextsAndLeavesWhenNoneCome) {
  const config::ChunkerSettings settings;
  const auto owned = sample_texts(40);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  TextCutting cutting;

  // A helper that comes while the texts are found waits and then takes the last ones: the cut job
  // is left with at least one text fewer than all of them to cut itself.
  cutting.expect();
  std::atomic<bool> helper_done{false};
  std::thread helper([&] {
    cutting.help(settings);
    helper_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(helper_done.load()) << "the helper left before the texts were open";
  processors::BlockList out;
  cutting.cut(texts, settings, out);
  helper.join();
  EXPECT_EQ(listed(out), listed(cut_in_turn(texts, settings)));

  // The cut job fails while finding texts: the waiting helper leaves.
  cutting.expect();
  std::thread leaving([&] { cutting.help(settings); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cutting.give_up();
  leaving.join();  // hangs (and the test times out) if give_up does not release it

  // No texts at all.
  cutting.expect();
  std::thread idle([&] { cutting.help(settings); });
  processors::BlockList none;
  cutting.cut({}, settings, none);
  idle.join();
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zarvo::pipeline
