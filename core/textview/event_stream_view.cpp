/*
 * Turns a server-sent event stream into view blocks. feed passes wire bytes to the EventSplitter
 * and decides each complete event. Its data is first read whole by EventValues; when it is JSON, a
 * JsonView reads it again, and a DeltaRouter sends the strings the dialect table claims to channel
 * sinks. Those sinks live in channels_ across events, while other strings stay with the view.
 * Channels are made on first use and ended only by finish, so each channel's text joins across
 * events.
 */
#include "textview/event_stream_view.hpp"

#include <functional>
#include <utility>

#include "textview/dialects.hpp"
#include "textview/json_view.hpp"

namespace zarvo::textview {
namespace {

// Claims the strings the dialect table names for their channels.
class DeltaRouter final : public StringRouter {
 public:
  DeltaRouter(const EventValues& values, std::function<TextSink&(const std::string&, bool)> channel)
      : values_(values), channel_(std::move(channel)) {}
  TextSink* claim(const std::vector<JsonReader::Place>& path) override {
    std::string name;
    bool json_text = false;
    if (!match_delta(path, values_, name, json_text)) return nullptr;
    return &channel_(name, json_text);
  }

 private:
  const EventValues& values_;
  std::function<TextSink&(const std::string&, bool)> channel_;
};

}  // namespace

TextSink& EventStreamView::channel(const std::string& name, bool json_text) {
  auto& sink = channels_[name];
  if (!sink) {
    if (json_text) {
      sink = std::make_unique<JsonTextSink>(settings_);
    } else {
      sink = std::make_unique<PlainSink>(settings_.chunker);
    }
  }
  return *sink;
}

void EventStreamView::decide(SseEvent& event, ViewBlocks& out) {
  // An event without a data line, or whose data is empty, produces nothing.
  if (!event.has_data || event.data.empty()) return;
  EventValues values;
  if (!values.read(event.data, settings_.max_depth)) {
    // Data that is not JSON is one plain text, from its first byte.
    PlainSink text(settings_.chunker);
    // Positions are offsets in event.data, and the event's data map relates them to wire bytes.
    text.add(event.data, 0, event.data.size(), true, &event.data_map, out);
    text.end(out);
    return;
  }
  DeltaRouter router(values, [this](const std::string& name, bool json_text) -> TextSink& {
    return channel(name, json_text);
  });
  JsonView view(settings_, &event.data_map, &router);
  view.feed(event.data, 0, out);
  view.finish(out);
}

void EventStreamView::feed(std::string_view wire, uint64_t pos, ViewBlocks& out) {
  events_.clear();
  splitter_.feed(wire, pos, events_);
  for (SseEvent& event : events_) decide(event, out);
}

void EventStreamView::finish(ViewBlocks& out) {
  events_.clear();
  splitter_.finish(events_);
  for (SseEvent& event : events_) decide(event, out);
  for (auto& [name, sink] : channels_) sink->end(out);
}

std::optional<uint64_t> EventStreamView::pending_wire() const {
  std::optional<uint64_t> at = splitter_.event_begin();
  for (const auto& [name, sink] : channels_) {
    const auto pending = sink->pending_wire();
    // The earliest wire position still held back: either the start of the unfinished event or a
    // channel's pending tail, whichever comes first.
    if (pending && *pending < *at) at = pending;
  }
  return at;
}

}  // namespace zarvo::textview
