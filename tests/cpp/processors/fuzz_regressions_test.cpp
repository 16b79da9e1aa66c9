// Every input that ever made a fuzz target of the processors or the text view fail, and the
// targets' starting corpus, replayed through the same checks the targets make (fuzz/checks/).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checks/ae_chunker_check.hpp"
#include "checks/json_scanner_check.hpp"
#include "checks/textview_check.hpp"

namespace zarvo::fuzz_checks {
namespace {

namespace fs = std::filesystem;

using Check = const char* (*)(const uint8_t*, size_t);

// Replays every file under fuzz/<folder>; returns how many there were.
size_t replay(const std::string& folder, Check check) {
  const fs::path dir = fs::path(ZARVO_SOURCE_DIR) / "fuzz" / folder;
  size_t files = 0;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const char* failed = check(data.data(), data.size());
    EXPECT_EQ(failed, nullptr) << entry.path() << ": " << failed;
    ++files;
  }
  return files;
}

TEST(FuzzRegressions, JsonScannerInputsPass) {
  EXPECT_GE(replay("regressions/json_scanner", check_json_scanner), 2u);
  EXPECT_GE(replay("corpus/json", check_json_scanner), 1u);
}

TEST(FuzzRegressions, AeChunkerInputsPass) {
  replay("regressions/ae_chunker", check_ae_chunker);
  EXPECT_GE(replay("corpus/ae", check_ae_chunker), 1u);
}

TEST(FuzzRegressions, TextViewInputsPass) {
  EXPECT_GE(replay("regressions/textview", check_textview), 4u);
  EXPECT_GE(replay("corpus/textview", check_textview), 1u);
}

}  // namespace
}  // namespace zarvo::fuzz_checks
