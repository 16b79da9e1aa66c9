#include <gtest/gtest.h>

#include "textview/wire_map.hpp"

namespace zarvo::textview {
namespace {

std::vector<WireSpan> spans_of(const WireMap& map, uint64_t a, uint64_t b) {
  std::vector<WireSpan> out;
  map.spans(a, b, out);
  return out;
}

// text: "ab" literal at 10, "é" (2 bytes) as the escape \u00e9 at 12..18, "cd" literal at 18,
// then "x" spelled in two places (an escape cut between two events), then "\n" spelled by nothing.
WireMap sample() {
  WireMap map;
  map.literal(10, 2);
  map.unit(12, 6, 2);
  map.literal(18, 2);
  map.unit({{30, 31}, {50, 52}}, 1);
  map.unit(52, 0, 1);
  map.literal(60, 3);
  return map;
}

TEST(WireMap, SpansTakeUnitsWholeAndMergeNeighbours) {
  const WireMap map = sample();
  EXPECT_EQ(map.text_size(), 11u);
  struct Case {
    uint64_t a, b;
    std::vector<WireSpan> want;
  };
  for (const Case& c : {Case{0, 2, {{10, 12}}}, Case{1, 3, {{11, 18}}}, Case{3, 4, {{12, 18}}},
                        Case{0, 8, {{10, 20}, {30, 31}, {50, 52}}}, Case{6, 7, {{30, 31}, {50, 52}}},
                        Case{7, 8, {}}, Case{7, 9, {{60, 61}}}, Case{2, 2, {}}}) {
    EXPECT_EQ(spans_of(map, c.a, c.b), c.want) << c.a << ".." << c.b;
  }
  EXPECT_EQ(map.wire_at(1), 11u);
  EXPECT_EQ(map.wire_at(3), 12u);  // inside a unit: where the unit begins
  EXPECT_EQ(map.wire_at(7), 52u);  // spelled by nothing: where it stands
}

TEST(WireMap, DroppingKeepsWhatIsStillNeeded) {
  WireMap map = sample();
  map.drop_before(3);  // inside the unit: it stays
  EXPECT_EQ(spans_of(map, 3, 6), (std::vector<WireSpan>{{12, 20}}));
  map.drop_before(7);
  EXPECT_EQ(spans_of(map, 7, 9), (std::vector<WireSpan>{{60, 61}}));
  EXPECT_EQ(map.text_size(), 11u);
  map.drop_before(11);
  EXPECT_EQ(map.run_count(), 0u);
  map.literal(70, 2);  // text 11..13
  EXPECT_EQ(spans_of(map, 11, 13), (std::vector<WireSpan>{{70, 72}}));
}

// A text read from another text (JSON inside a JSON string): its positions map through the outer
// text's map to the wire.
TEST(WireMap, TranslatesThroughAnOuterText) {
  const WireMap outer = sample();
  WireMap inner;
  outer.translate_literal(0, 5, inner);   // "ab" + "é" + "c": literal, unit, literal
  outer.translate_unit(5, 7, 1, inner);   // an escape of the inner text spelled by "d" and "x"
  EXPECT_EQ(inner.text_size(), 6u);
  EXPECT_EQ(spans_of(inner, 0, 1), (std::vector<WireSpan>{{10, 11}}));
  EXPECT_EQ(spans_of(inner, 2, 3), (std::vector<WireSpan>{{12, 18}}));
  EXPECT_EQ(spans_of(inner, 5, 6), (std::vector<WireSpan>{{19, 20}, {30, 31}, {50, 52}}));
}

}  // namespace
}  // namespace zarvo::textview
