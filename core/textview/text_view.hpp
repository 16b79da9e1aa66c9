// TextView: the text a reader gets from a stream's content, cut into blocks, each with the wire
// bytes that spell it, for deciding and redacting by position.
//
//   kind           the texts
//   Json           every string of the JSON body decoded (JSON bodies: application/json, any
//                  +json, text/json; application/x-ndjson, a value per line), see json_view.hpp
//   EventStream    the outputs of a streamed answer joined across events, and every other string
//                  of the events' data (text/event-stream), see event_stream_view.hpp
//   Raw            the content itself; the pipeline cuts it with its own chunker (no view)
//
// Everything before pending_wire() is decided once the blocks handed out so far are.
//
//   TextView view(TextView::kind_of(mime_type), settings);
//   view.feed(chunk, out);          // blocks with their spans
//   auto hold = view.pending_wire();
//   view.finish(out);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "textview/cut_text.hpp"
#include "textview/text_sink.hpp"

namespace zarvo::textview {

class JsonView;
class EventStreamView;

class TextView {
 public:
  enum class Kind { Raw, Json, EventStream };
  static Kind kind_of(std::string_view media_type);

  // `start`: the wire position of the first byte fed (the bytes before it are no part of the view).
  TextView(Kind kind, const ViewSettings& settings, uint64_t start = 0);
  ~TextView();
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;

  Kind kind() const { return kind_; }
  // Reads the next wire bytes.
  void feed(std::span<const uint8_t> wire, ViewBlocks& out);
  // The stream has ended: every text is closed.
  void finish(ViewBlocks& out);
  // The first wire byte not decided yet (nothing: all that was read).
  std::optional<uint64_t> pending_wire() const;
  // A JSON body that stopped being JSON: where, and why (from then on it is cut as plain text).
  std::optional<uint64_t> not_json_at() const;
  std::string not_json_reason() const;
  uint64_t read() const { return read_; }

 private:
  Kind kind_;
  ViewSettings settings_;
  std::unique_ptr<JsonView> json_;
  std::unique_ptr<EventStreamView> events_;
  uint64_t read_ = 0;
};

}  // namespace zarvo::textview
