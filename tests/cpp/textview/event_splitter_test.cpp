#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textview/event_splitter.hpp"
#include "view_test_support.hpp"

namespace zarvo::textview {
namespace {

struct Seen {
  std::string data;
  bool has_data;
  uint64_t begin;
  std::string spelled;  // the wire bytes the data map spells, joined
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << ::testing::PrintToString(s.data) << " " << s.has_data << " " << s.begin << " "
              << ::testing::PrintToString(s.spelled) << "}";
  }
};

std::vector<Seen> split(const std::string& stream, const std::vector<std::string_view>& parts) {
  EventSplitter splitter;
  std::vector<SseEvent> events;
  uint64_t pos = 0;
  for (auto p : parts) {
    splitter.feed(p, pos, events);
    pos += p.size();
  }
  splitter.finish(events);
  std::vector<Seen> out;
  for (const auto& e : events) {
    std::vector<WireSpan> spans;
    e.data_map.spans(0, e.data_map.text_size(), spans);
    std::string spelled;
    for (const auto& s : spans) spelled += stream.substr(s.begin, s.end - s.begin);
    out.push_back({e.data, e.has_data, e.begin, spelled});
  }
  return out;
}

TEST(EventSplitter, ReadsEventsAsBrowsersDo) {
  struct Case {
    std::string stream;
    std::vector<Seen> events;
  };
  const std::vector<Case> cases = {
      {"data: a\n\ndata: b\n\n", {{"a", true, 0, "a"}, {"b", true, 9, "b"}}},
      {"data: a\r\n\r\ndata:b\r\rdata\n\n", {{"a", true, 0, "a"}, {"b", true, 11, "b"}, {"", true, 19, ""}}},
      // Several data lines join with LF, which the wire spells by nothing; comments and other
      // fields are not data; one space after the colon is not part of the value.
      {": comment\nevent: delta\nid: 7\ndata: one\ndata:  two\nretry: 5\n\n",
       {{"one\n two", true, 0, "one two"}}},
      // No empty line at the end: the last event is read when the stream ends.
      {"data: last", {{"last", true, 0, "last"}}},
      {"event: ping\n\n", {{"", false, 0, ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.stream, {c.stream}), c.events) << c.stream;
    for (unsigned seed = 0; seed < 20; ++seed)
      EXPECT_EQ(split(c.stream, testing::pieces(c.stream, seed, 4)), c.events) << c.stream << " " << seed;
  }
}

}  // namespace
}  // namespace zarvo::textview
