// What release mode holds back and how it redacts what it lets go: by position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "obo/obo_processor.hpp"
#include "pipeline/holdback.hpp"

namespace zarvo::pipeline {
namespace {

using textview::WireSpan;

ChunkView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string marker(size_t n) { return obo::get_redact_string(n); }

TEST(Holdback, RedactsWhereTheBlockWasCutNotWhereItsBytesRecur) {
  Holdback held;
  held.append(view("abcd abcd "));
  held.append(view("tail"));
  // The second "abcd" is the block to hide; the first, equal bytes, is not.
  const std::vector<WireSpan> spans{{5, 9}};
  held.redact(spans, 4);
  EXPECT_EQ(held.release(12), "abcd " + marker(4) + " ta");
  EXPECT_EQ(held.released(), 12u);
  EXPECT_EQ(held.release(14), "il");
}

// A block spread over several events or string parts: its marker replaces the first span and
// the others go, while what lies between them (framing) stays.
TEST(Holdback, ABlockOverSeveralSpansKeepsTheFramingBetweenThem) {
  Holdback held;
  const std::string wire = R"(data: {"d":"abc"}

data: {"d":"def"}

)";
  held.append(view(wire));
  const std::vector<WireSpan> spans{{12, 15}, {31, 34}};
  held.redact(spans, 6);
  EXPECT_EQ(held.release(wire.size()), "data: {\"d\":\"" + marker(6) + "\"}\n\ndata: {\"d\":\"\"}\n\n");
}

TEST(Holdback, ARedactionIsReleasedWholeOrNotAtAll) {
  Holdback held;
  held.append(view("0123456789"));
  const std::vector<WireSpan> spans{{4, 12}};  // reaches past what has come
  held.redact(spans, 8);
  EXPECT_EQ(held.release(10), "0123");
  held.append(view("ab"));
  EXPECT_EQ(held.release(12), marker(8));
}

TEST(Holdback, OverlappingRedactionsBecomeOne) {
  Holdback held;
  held.append(view("0123456789"));
  const std::vector<WireSpan> first{{2, 6}}, second{{5, 8}};
  held.redact(first, 4);
  held.redact(second, 3);
  EXPECT_EQ(held.release(10), "01" + marker(4) + "89");
}

}  // namespace
}  // namespace zarvo::pipeline
