// EventStreamView: the texts of a server-sent event stream.
//
// Events are cut by EventSplitter; each complete event's data is read as JSON. The deltas of a
// streamed answer (the dialect table, dialects.hpp) go to their output's channel, one text per
// output across events, so the answer is cut as the text a reader gets; every other string of
// the data is decided like a string of a JSON body, and data that is not JSON as plain text.
// Channels stay open until the stream ends: only each channel's pending tail (less than a block)
// and the event being read wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textview/cut_text.hpp"
#include "textview/event_splitter.hpp"
#include "textview/text_sink.hpp"

namespace zarvo::textview {

class EventStreamView {
 public:
  explicit EventStreamView(const ViewSettings& settings) : settings_(settings) {}
  void feed(std::string_view wire, uint64_t pos, ViewBlocks& out);
  void finish(ViewBlocks& out);
  std::optional<uint64_t> pending_wire() const;

 private:
  void decide(SseEvent& event, ViewBlocks& out);
  TextSink& channel(const std::string& name, bool json_text);

  const ViewSettings& settings_;
  EventSplitter splitter_;
  std::vector<SseEvent> events_;
  std::map<std::string, std::unique_ptr<TextSink>> channels_;
};

}  // namespace zarvo::textview
