// What release mode holds back and how it redacts what it lets go.
#include <gtest/gtest.h>

#include <string>

#include "obo/obo_processor.hpp"
#include "pipeline/holdback.hpp"

namespace zarvo::pipeline {
namespace {

ChunkView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::string kMarker3 = obo::get_redact_string(3);

TEST(Holdback, PlainContentIsRedactedLongestBlockFirst) {
  Holdback held(false);
  held.append(view("abcd xbc ab"));
  held.append(view("cd tail"));
  // "abcd" goes first, so "bc" is no longer found inside it.
  EXPECT_EQ(held.release(13, {{1, "bc"}, {2, "abcd"}}),
            obo::get_redact_string(4) + " x" + obo::get_redact_string(2) + " " + obo::get_redact_string(4));
  EXPECT_EQ(held.size(), 5u);
  EXPECT_EQ(held.release(5, {}), " tail");
}

TEST(Holdback, JsonWaitsForTheOpenString) {
  Holdback held(true);
  const std::string first = R"({"a": "done", "b": "still \" op)";
  held.append(view(first));
  EXPECT_EQ(held.before_open_string(), first.find("\"still"));
  EXPECT_EQ(held.release(held.before_open_string(), {}), R"({"a": "done", "b": )");
  held.append(view(R"(en"})"));
  EXPECT_EQ(held.before_open_string(), held.size());
  EXPECT_EQ(held.release(held.size(), {}), R"("still \" open"})");
}

struct JsonCase {
  const char* name;
  std::string text;
  std::string block;
  std::string expected;
};

class JsonReplacement : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReplacement, MatchesStringContentsAsTheJsonStageReadsThem) {
  const auto& c = GetParam();
  EXPECT_EQ(replace_in_json_strings(c.text, c.block, kMarker3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReplacement,
    ::testing::Values(JsonCase{"plain", R"({"k":"xyzabc"})", "abc", R"({"k":"xyz)" + kMarker3 + R"("})"},
                      JsonCase{"escaped_quote", R"({"k":"a\"b c"})", "a\"b", R"({"k":")" + kMarker3 + R"( c"})"},
                      JsonCase{"escaped_newline_spelling", R"(["x\nyz"])", "xny", R"([")" + kMarker3 + R"(z"])"},
                      JsonCase{"outside_strings_untouched", R"({"abc": 1, "v": abc})", "abc",
                               R"({")" + kMarker3 + R"(": 1, "v": abc})"},
                      JsonCase{"several_strings", R"(["abc","abc"])", "abc",
                               R"([")" + kMarker3 + R"(",")" + kMarker3 + R"("])"},
                      JsonCase{"unterminated", R"(["abc)", "abc", R"([")" + kMarker3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::pipeline
