// EventSplitter: a server-sent event stream cut into events, as the HTML standard reads one.
//
// Lines end with CRLF, LF or CR (a CR at the end of a piece may be the first half of a CRLF); an
// empty line ends an event; a line starting with ':' is a comment; a field is "name: value" (one
// space after the colon is not part of the value) or a name alone. An event's `data` is its data
// lines joined with LF; its map says where each data byte is spelled on the wire (the LF that
// joins two lines is spelled by nothing: the line break between them is framing).
//
// Each byte is read once, so reading is linear in the stream's length whatever its pieces.
//
//   EventSplitter split;
//   std::vector<SseEvent> events;
//   split.feed(piece, position, events);   // the events the piece completes
//   split.finish(events);                   // a last event without its empty line
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textview/wire_map.hpp"

namespace zarvo::textview {

struct SseEvent {
  uint64_t begin = 0;      // wire position of its first line
  bool has_data = false;   // it had at least one data line
  std::string data;
  WireMap data_map;
};

class EventSplitter {
 public:
  void feed(std::string_view bytes, uint64_t pos, std::vector<SseEvent>& events);
  void finish(std::vector<SseEvent>& events);
  // Wire position where the event not complete yet begins.
  uint64_t event_begin() const { return event_.begin; }

 private:
  // The line in line_ has ended at wire position `end` (after its line break).
  void end_line(uint64_t end, std::vector<SseEvent>& events);

  SseEvent event_;
  bool event_has_lines_ = false;
  std::string line_;          // the line being read
  uint64_t line_begin_ = 0;   // its wire position
  bool after_cr_ = false;     // the last byte read ended a line with CR
  uint64_t pos_ = 0;
};

}  // namespace zarvo::textview
