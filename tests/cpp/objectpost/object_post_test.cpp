// object_post before the service client is set up, and reading local files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "objectpost/object_post.hpp"
#include "runtime/block_on.hpp"
#include "service/api_config.hpp"

using namespace zarvo::objectpost;
namespace fs = std::filesystem;

namespace {

// Blocks until the task completes and returns its result, so the tests can call coroutine APIs
// synchronously.
template <class T>
T run(zarvo::runtime::Task<T> task) {
  return zarvo::runtime::block_on(std::move(task));
}

// A fresh directory removed at the end of the test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "objectpost-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory, or
    // returns nullptr on failure.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(ObjectPost, RefusedWhileTheServiceClientIsNotInitialised) {
  // Nothing in this program initialises the service client.
  ASSERT_FALSE(zarvo::service::is_initialized());
  testing::internal::CaptureStdout();
  // object_post reports the missing service client only through its result, so nothing is printed.
  auto result = run(object_post("a.txt", "/u/", DataSource::bytes("abc"), {}, {}, {}));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "API functionality not available. Please ensure zarvo_apis is properly initialized.");
  EXPECT_EQ(printed, "");
}

TEST(ObjectPostError, WrappedTexts) {
  EXPECT_EQ(ObjectPostError::io("Is a directory").message, "IO error: Is a directory");
  EXPECT_EQ(ObjectPostError::api(zarvo::service::ApiError::server_error(500, "boom")).message,
            "API error: Server returned error 500: boom");
}

TEST_F(TempDir, ReadLocalFile) {
  std::string content(3 * (1 << 20) + 5, '\0');
  // Slightly over 3 MiB, filled with the byte pattern i * 7 truncated to char, so misplaced or
  // dropped bytes would be detected.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto big = dir_ / "big.bin";
  std::ofstream(big, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  auto empty = dir_ / "empty";
  std::ofstream(empty).close();

  auto read_big = run(read_local_file(big.string()));
  ASSERT_TRUE(read_big) << read_big.error().message;
  EXPECT_EQ(*read_big, content);

  auto read_empty = run(read_local_file(empty.string()));
  ASSERT_TRUE(read_empty);
  EXPECT_EQ(*read_empty, "");

  auto missing = run(read_local_file((dir_ / "missing").string()));
  ASSERT_FALSE(missing);
  // A missing path is reported with the operating system's error text after a fixed prefix.
  EXPECT_EQ(missing.error().message, "Local file not found: No such file or directory");

  auto directory = run(read_local_file(dir_.string()));
  ASSERT_FALSE(directory);
  // A directory passes the existence check but fails to read, which is reported as an IO error.
  EXPECT_EQ(directory.error().message, "IO error: Is a directory");
}

}  // namespace
