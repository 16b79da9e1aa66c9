// Where the text of a streamed answer lies in the events of each API dialect.
//
// A streamed answer's text arrives a delta at a time, one delta per event; the text a reader gets
// is the deltas of one output joined. Each rule of the table names, for events whose data has the
// given members, the string that carries a delta and the output (channel) it belongs to, built
// from the indices of the path and from members of the same event:
//
//   chat-completion chunks   choices[i].delta.content / .refusal / .tool_calls[j].function.arguments,
//                            choices[i].text (completions)
//   Responses-style events   response.output_text.delta, response.refusal.delta,
//                            response.function_call_arguments.delta (their "delta")
//   Messages-style events    content_block_delta with text_delta, thinking_delta, input_json_delta
//   Gemini-style chunks      candidates[i].content.parts[k].text
//
// Tool-call arguments are JSON text: their channel reads them as JSON. Strings no rule claims are
// decided where they are, like those of a JSON body.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textview/json_reader.hpp"

namespace zarvo::textview {

struct DeltaRule {
  // Conditions on the event's data: (dotted path, value) pairs that must hold (empty path: none).
  std::string_view when_path;
  std::string_view when_value;
  std::string_view and_path;
  std::string_view and_value;
  // The string carrying the delta: dotted path, '*' for any array index.
  std::string_view delta_path;
  // The channel: "{0}", "{1}" are the indices '*' matched; "{=path}" is the value at `path` in
  // the same event (itself with indices filled in).
  std::string_view channel;
  bool json_text;
};

// The table above.
const std::vector<DeltaRule>& delta_rules();

// The short scalar and string values of one JSON text by dotted path ("choices.0.index"), for the
// rules' conditions and channel names: those of members a rule can name ("type", "index", ...).
// Strings longer than kValueKept bytes are not kept.
class EventValues final : public JsonHandler {
 public:
  static constexpr size_t kValueKept = 128;
  // Reads `data` whole; returns false when it is not JSON.
  bool read(std::string_view data, size_t max_depth);
  const std::string* find(std::string_view path) const;

 private:
  void open(bool) override {}
  void close(bool) override {}
  void string_start(bool key) override;
  void string_bytes(std::string_view bytes, uint64_t, uint64_t, bool) override;
  void string_end() override;
  void scalar(uint64_t begin, uint64_t end) override;
  std::string path_text() const;
  // Whether the value being read is one a rule can look up.
  bool looked_up() const;

  JsonReader* reader_ = nullptr;
  std::string_view data_;
  std::map<std::string, std::string, std::less<>> values_;
  bool in_value_ = false;
  std::string value_;
};

// The rule and channel for a string value at `path` in an event with `values`; false when no rule
// claims it.
bool match_delta(const std::vector<JsonReader::Place>& path, const EventValues& values, std::string& channel,
                 bool& json_text);

}  // namespace zarvo::textview
