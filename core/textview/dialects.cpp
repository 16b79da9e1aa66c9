/*
 * Holds the table that says which string in a streamed event carries answer text and which channel
 * it feeds, and matches JSON paths against it. EventValues::read runs a JsonReader over one
 * event's data with itself as the handler. It keeps only the short values of members that a rule's
 * conditions or channel names can mention, keyed by dotted path. match_delta then tries the rules
 * in table order on a string's path: the delta pattern must match, both conditions must hold in
 * the kept values, and the channel name is built from index captures and value lookups. The first
 * rule that matches wins.
 */
#include "textview/dialects.hpp"

#include <charconv>

namespace zarvo::textview {

const std::vector<DeltaRule>& delta_rules() {
  // The table is allocated once and never freed, so the returned reference stays valid until the
  // program ends and no destruction order at exit matters. Rules that share a delta path are told
  // apart by their conditions, so their order does not decide which one matches.
  static const auto* rules = new std::vector<DeltaRule>{
      // A choice is named by its "index" member, not by its place in the event's list: with n > 1
      // each event carries one choice, always at the first place.
      {"", "", "", "", "choices.*.delta.content", "chat.{=choices.{0}.index}.content", false},
      {"", "", "", "", "choices.*.delta.refusal", "chat.{=choices.{0}.index}.refusal", false},
      {"", "", "", "", "choices.*.delta.tool_calls.*.function.arguments",
       "chat.{=choices.{0}.index}.tool.{=choices.{0}.delta.tool_calls.{1}.index}", true},
      {"", "", "", "", "choices.*.text", "completion.{=choices.{0}.index}", false},
      {"type", "response.output_text.delta", "", "", "delta", "responses.{=output_index}.{=content_index}.text", false},
      {"type", "response.refusal.delta", "", "", "delta", "responses.{=output_index}.{=content_index}.refusal", false},
      {"type", "response.function_call_arguments.delta", "", "", "delta", "responses.{=output_index}.arguments", true},
      {"type", "content_block_delta", "delta.type", "text_delta", "delta.text", "messages.{=index}", false},
      {"type", "content_block_delta", "delta.type", "thinking_delta", "delta.thinking", "messages.{=index}", false},
      {"type", "content_block_delta", "delta.type", "input_json_delta", "delta.partial_json", "messages.{=index}", true},
      {"", "", "", "", "candidates.*.content.parts.*.text", "gemini.{=candidates.{0}.index}", false},
  };
  return *rules;
}

bool EventValues::read(std::string_view data, size_t max_depth) {
  // The reader is a local, so reader_ points at it only during this call. looked_up and path_text,
  // which the handler callbacks call, depend on it and are only meaningful inside read.
  JsonReader reader(*this, max_depth);
  reader_ = &reader;
  data_ = data;
  // The whole text is fed as one piece at position 0, so the offsets that scalar receives index
  // data_ directly.
  reader.feed(data, 0);
  // finish reports a number that ends the text, such as a bare 5, which would otherwise never
  // reach scalar because number_run only ends a number on the byte after it.
  reader.finish();
  reader_ = nullptr;
  // Values kept before a failure stay in values_; only the return value tells the caller that the
  // data was not JSON.
  return !reader.failed();
}

const std::string* EventValues::find(std::string_view path) const {
  auto it = values_.find(path);
  // Returns nullptr when nothing was kept at that path, which includes values longer than
  // kValueKept.
  return it == values_.end() ? nullptr : &it->second;
}

namespace {

std::string_view last_segment(std::string_view path) {
  const size_t dot = path.rfind('.');
  // Example: "choices.{0}.index" gives "index"; a path with no dot is its own last segment.
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The brace that closes the one at `open` in a channel name ("{=path}" may hold "{n}" inside);
// the end of the name when none does.
size_t closing_brace(std::string_view name, size_t open) {
  // depth counts every '{', including the one at open. For "{=choices.{0}.index}" the inner "{0}"
  // raises it to 2 and its '}' drops it to 1, so only the outer '}' reaches 0.
  size_t depth = 0, close = open;
  for (; close < name.size(); ++close) {
    if (name[close] == '{') ++depth;
    if (name[close] == '}' && --depth == 0) break;
  }
  return close;
}

// The member names whose values a rule's conditions or channel name can look up ("type",
// "index", ...): only those values are kept.
const std::vector<std::string_view>& looked_up_names() {
  // The list is built once from the table. Only last segments are compared, so a member with one
  // of these names is kept at any depth, which covers every path a rule looks up. Here the list
  // comes to "type", "index", "output_index" and "content_index".
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>();
    auto add = [out](std::string_view path) {
      if (path.empty()) return;
      const std::string_view name = last_segment(path);
      for (std::string_view n : *out)
        if (n == name) return;
      out->push_back(name);
    };
    for (const DeltaRule& rule : delta_rules()) {
      add(rule.when_path);
      add(rule.and_path);
      // "{=path}" lookups in the channel name.
      for (size_t at = rule.channel.find("{="); at != std::string_view::npos; at = rule.channel.find("{=", at + 2))
        add(rule.channel.substr(at + 2, closing_brace(rule.channel, at) - at - 2));
    }
    return out;
  }();
  return *names;
}

}  // namespace

bool EventValues::looked_up() const {
  const auto& path = reader_->path();
  // Array elements have no key, and a value at the top level has no place at all, so neither is
  // kept.
  if (path.empty() || path.back().array) return false;
  for (std::string_view name : looked_up_names())
    if (path.back().key == name) return true;
  return false;
}

// Example: at the number in {"choices":[{"index":3}]} the places are key "choices", array index 0
// and key "index", which gives "choices.0.index". Keys are cut by the reader at kKeyKept bytes.
std::string EventValues::path_text() const {
  std::string out;
  for (const auto& place : reader_->path()) {
    if (!out.empty()) out.push_back('.');
    if (place.array) {
      out += std::to_string(place.index);
    } else {
      out += place.key;
    }
  }
  return out;
}

void EventValues::string_start(bool key) {
  // Keys are never kept, and value_ is reset for every string so bytes of an earlier string never
  // carry over.
  in_value_ = !key && looked_up();
  value_.clear();
}

void EventValues::string_bytes(std::string_view bytes, uint64_t, uint64_t, bool) {
  // The size check runs before the append, so value_ can grow past kValueKept, and string_end then
  // refuses it. For example, 120 bytes followed by 20 more leaves 140, which is not stored.
  if (in_value_ && value_.size() <= kValueKept) value_.append(bytes);
}

void EventValues::string_end() {
  if (in_value_ && value_.size() <= kValueKept) values_[path_text()] = value_;
  in_value_ = false;
}

void EventValues::scalar(uint64_t begin, uint64_t end) {
  // Numbers and literals are stored as their raw spelling from data_, so 3 and 3.0 are different
  // values. The length check runs first, so long scalars skip looked_up.
  if (end - begin <= kValueKept && looked_up()) values_[path_text()] = std::string(data_.substr(begin, end - begin));
}

namespace {

// Matches `path` against the dotted pattern; the indices '*' matched go to `captures`.
bool match_path(const std::vector<JsonReader::Place>& path, std::string_view pattern,
                std::vector<uint64_t>& captures) {
  // k walks the path in step with the pattern's dotted parts. A '*' part matches only an array
  // place and records its index, and any other part matches only an object key equal to it. Both
  // must run out together, so a path that goes deeper than "choices.*.text" fails at the final
  // check.
  size_t k = 0;
  while (!pattern.empty()) {
    const size_t dot = pattern.find('.');
    const std::string_view part = pattern.substr(0, dot);
    pattern = dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
    if (k == path.size()) return false;
    const auto& place = path[k++];
    if (part == "*") {
      if (!place.array) return false;
      captures.push_back(place.index);
    } else if (place.array || place.key != part) {
      return false;
    }
  }
  return k == path.size();
}

// `text` with "{n}" replaced by captures[n] (no lookups inside).
std::string fill_indices(std::string_view text, const std::vector<uint64_t>& captures) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Example: with captures {2, 5}, "choices.{0}.delta.tool_calls.{1}.index" becomes
    // "choices.2.delta.tool_calls.5.index". An index past the end of captures becomes empty text.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      const size_t close = text.find('}', i);
      size_t n = 0;
      std::from_chars(text.data() + i + 1, text.data() + close, n);
      out += n < captures.size() ? std::to_string(captures[n]) : std::string();
      i = close;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Literal characters are copied through. "{=...}" is replaced by the kept value at its filled-in
// path, or by "?" when no value was kept, and "{n}" by its capture. Example:
// "chat.{=choices.{0}.index}.content" with captures {0} and a kept "choices.0.index" of "2" gives
// "chat.2.content".
std::string fill_channel(std::string_view name, const std::vector<uint64_t>& captures, const EventValues& values) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '{') {
      out.push_back(name[i]);
      continue;
    }
    const size_t close = closing_brace(name, i);
    const std::string_view inner = name.substr(i + 1, close - i - 1);
    if (!inner.empty() && inner[0] == '=') {
      const std::string* value = values.find(fill_indices(inner.substr(1), captures));
      out += value != nullptr ? *value : std::string("?");
    } else {
      out += fill_indices(name.substr(i, close - i + 1), captures);
    }
    i = close;
  }
  return out;
}

bool holds(const EventValues& values, std::string_view path, std::string_view expected) {
  // An empty condition path always holds. Otherwise the value must have been kept and must equal
  // the expected text exactly; string values are kept without their quotes.
  if (path.empty()) return true;
  const std::string* value = values.find(path);
  return value != nullptr && *value == expected;
}

}  // namespace

bool match_delta(const std::vector<JsonReader::Place>& path, const EventValues& values, std::string& channel,
                 bool& json_text) {
  std::vector<uint64_t> captures;
  for (const DeltaRule& rule : delta_rules()) {
    // The path first: it rules out most rules without a lookup.
    captures.clear();
    if (!match_path(path, rule.delta_path, captures)) continue;
    // The three rules whose delta path is "delta" differ only here, in the event's "type" value.
    if (!holds(values, rule.when_path, rule.when_value) || !holds(values, rule.and_path, rule.and_value)) continue;
    channel = fill_channel(rule.channel, captures, values);
    json_text = rule.json_text;
    return true;
  }
  return false;
}

}  // namespace zarvo::textview
