// IncrementalJsonParser: the character scanner of the JSON stage.
//
// Not a validating parser: it tracks an object/array stack and a key path, and names every scalar
// value (quoted string or bare literal) by its dotted path, for example messages.0.content. Text
// may be split anywhere between calls: mode, stack, path, pending member name and an unfinished
// string carry over. A bare literal (number, true, false, null) that reaches the end of a call's
// text is taken as complete, so a literal split between calls is read as two literals.
//
//   IncrementalJsonParser p;
//   auto a = p.process_chunk(R"({"name": "Jo)");   // {}
//   auto b = p.process_chunk(R"(hn", "n": 30})");   // {("name", "John"), ("n", "30")}
//
// Escape sequences are not translated: a backslash is dropped and the next character kept as it is
// (\n gives n, \u0041 gives u0041).
//
// Memory: a straightforward scanner keeps a text buffer that keeps everything from the last safe
// position onward. Every call scans its text to the end (a literal at the end of the text is taken
// as complete), so the retained part of that buffer is never read again; this implementation scans
// the caller's text in place and keeps only the unfinished string's accumulated characters, the
// stack and the path, each with at most a little spare room once the call returns (a nesting that
// has closed or a long string that has ended gives its room back). retained_bytes() reports that
// size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::processors {

// (dotted path, value text) as found by the scanner.
using JsonPair = std::pair<std::string, std::string>;

// The same without allocating: the path is kept in a text shared by the pairs of one scan
// (texts[path_offset, +path_size)); the value is either a part of the scanned text itself
// (value_data, when it lay there whole) or kept in the shared text as well (value_data null,
// texts[value_offset, +value_size)).
struct ScannedValue {
  size_t path_offset;
  size_t path_size;
  const char* value_data;
  size_t value_offset;
  size_t value_size;

  std::string_view value(const std::string& texts) const {
    return {value_data != nullptr ? value_data : texts.data() + value_offset, value_size};
  }
};

class IncrementalJsonParser {
 public:
  // One entry per open object or array (a tagged union with a one-byte tag).
  struct ParserContext {
    enum class Kind : uint8_t { Object, Array };
    Kind kind = Kind::Object;
    bool expecting_key = false;  // Object: true after '{' and ',', false after ':'
    bool had_key = false;        // Array: opening it pushed a member name onto the path
    size_t index = 0;            // Array: current element index

    static ParserContext object() { return {Kind::Object, true, false, 0}; }
    static ParserContext array(bool had_key) { return {Kind::Array, false, had_key, 0}; }
  };

  enum class Mode : uint8_t { Normal, InString };

  IncrementalJsonParser() = default;  // new(): empty state, mode Normal, no key
  // Nesting (and paths) deeper than `max_depth` stop the scanner: it prints one line and reads
  // nothing more, so that a deep body costs neither time nor memory by its depth.
  explicit IncrementalJsonParser(size_t max_depth) : max_depth_(max_depth) {}

  // Scans `text` (UTF-8) and returns the pairs found in it, in order.
  std::vector<JsonPair> process_chunk(std::string_view text);

  // The same scan, keeping only the pairs whose value text has at least `min_value_length`
  // bytes: they are appended to `out`. Returns how many pairs were found, kept or not. (A caller
  // that drops short values anyway saves building their paths.)
  size_t process_chunk(std::string_view text, size_t min_value_length, std::vector<JsonPair>& out);
  // The same scan with the kept pairs' paths (and the values that did not lie whole in `text`)
  // appended to `texts`; the values that did are parts of `text`.
  size_t process_chunk(std::string_view text, size_t min_value_length, std::vector<ScannedValue>& out,
                       std::string& texts);

  // Observers (tests, diagnostics).
  Mode mode() const { return mode_; }
  const std::vector<ParserContext>& stack() const { return stack_; }
  const std::vector<std::string>& current_path() const { return current_path_; }
  const std::optional<std::string>& current_key() const { return current_key_; }
  // Characters of the unfinished string (mode InString).
  const std::string& accumulator() const { return accumulator_; }
  // Heap bytes held between calls: the unfinished string, the path components and the stack.
  size_t retained_bytes() const;
  // The nesting went deeper than the limit: nothing more is read.
  bool stopped() const { return stopped_; }

 private:
  void handle_open_object();
  void handle_open_array();
  void handle_close_object();
  void handle_close_array();
  void handle_colon();
  void handle_comma();
  // Reads the literal at text[pos]; returns the position of its terminator (or the end).
  size_t read_literal(std::string_view text, size_t pos, std::vector<ScannedValue>& out);
  // A complete value: its pair goes to `out` (emit) or is left out (skip_value); either way the
  // pending member name is used up and the value counts as found.
  // `in_text`: the value is a part of the text being scanned (else it is copied).
  void emit(std::string_view value, bool in_text, std::vector<ScannedValue>& out);
  // A string is complete: a member name, or a value.
  void finish_string(std::string_view str, bool in_text, std::vector<ScannedValue>& out);
  void skip_value();
  // The path's components change only through these, which keep joined_path_ and path_ends_ with
  // them; push_component fails (and stops the scanner) past the depth limit.
  bool push_component(std::string name);
  void pop_component();
  void replace_last_component(std::string name);
  void stop_for_depth();
  // Gives back room the state no longer needs (the stack and path of a nesting that has closed,
  // the buffer of a long string that has ended); called at the end of every call.
  void trim_room();

  std::vector<ParserContext> stack_;
  std::vector<std::string> current_path_;
  std::string joined_path_;        // current_path_ joined with dots
  std::vector<size_t> path_ends_;  // where each component ends in joined_path_
  size_t max_depth_ = SIZE_MAX;
  bool stopped_ = false;
  Mode mode_ = Mode::Normal;
  // Mode InString state.
  std::string accumulator_;
  bool escape_ = false;
  bool is_key_ = false;
  std::optional<std::string> current_key_;
  // Settings and count of the current process_chunk call.
  size_t min_value_length_ = 0;
  size_t found_ = 0;
  std::string* texts_ = nullptr;
};

}  // namespace zarvo::processors
