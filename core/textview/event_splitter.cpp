/*
 * Cuts a byte stream, fed in pieces with their wire positions, into server-sent events. feed scans
 * each piece for line breaks and gathers the current line in line_ across pieces. It hands each
 * finished line to end_line, which either closes the event on an empty line or appends a data
 * field's value along with a map back to its wire bytes. finish flushes what remains. line_begin_
 * and pos_ carry over between calls, so each piece's position is taken to follow the last one.
 */
#include "textview/event_splitter.hpp"

#include <utility>

namespace zarvo::textview {

void EventSplitter::feed(std::string_view bytes, uint64_t pos, std::vector<SseEvent>& events) {
  pos_ = pos;
  size_t i = 0;
  const size_t n = bytes.size();
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (bytes[0] == '\n') {
      // The LF of a CRLF cut between pieces: part of the line break before it.
      i = 1;
      line_begin_ = pos + 1;
      if (!event_has_lines_) event_.begin = pos + 1;
    }
  }
  while (i < n) {
    size_t j = i;
    while (j < n && bytes[j] != '\n' && bytes[j] != '\r') ++j;
    line_.append(bytes.substr(i, j - i));
    if (j == n) break;
    size_t next = j + 1;
    if (bytes[j] == '\r') {
      // A CR at the end of a piece ends the line now. after_cr_ lets the next piece drop a leading
      // LF instead of reading it as an empty line, which would end the event.
      if (next == n) {
        after_cr_ = true;
      } else if (bytes[next] == '\n') {
        ++next;
      }
    }
    end_line(pos + next, events);
    i = next;
  }
  pos_ = pos + n;
}

void EventSplitter::end_line(uint64_t end, std::vector<SseEvent>& events) {
  const std::string_view line = line_;
  if (line.empty()) {
    events.push_back(std::exchange(event_, SseEvent{}));
    event_has_lines_ = false;
  } else {
    if (!event_has_lines_) {
      event_.begin = line_begin_;
      event_has_lines_ = true;
    }
    if (line[0] != ':') {
      const size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      if (name == "data") {
        size_t value_at = colon == std::string_view::npos ? line.size() : colon + 1;
        // With no colon, value_at is the line's end and the field adds an empty value; only the
        // one space right after the colon is skipped.
        if (value_at < line.size() && line[value_at] == ' ') ++value_at;
        if (event_.has_data) {
          event_.data.push_back('\n');
          event_.data_map.unit(line_begin_, 0, 1);
        }
        event_.has_data = true;
        event_.data.append(line.substr(value_at));
        event_.data_map.literal(line_begin_ + value_at, line.size() - value_at);
      }
    }
  }
  line_.clear();
  line_begin_ = end;
  if (!event_has_lines_) event_.begin = end;
}

void EventSplitter::finish(std::vector<SseEvent>& events) {
  if (!line_.empty()) end_line(pos_, events);
  if (event_has_lines_) {
    events.push_back(std::exchange(event_, SseEvent{}));
    event_has_lines_ = false;
  }
}

}  // namespace zarvo::textview
