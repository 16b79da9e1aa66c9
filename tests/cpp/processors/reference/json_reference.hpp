// A plain reference model of the JSON stage, used as the oracle for the optimised
// IncrementalJsonParser / JsonChunkProcessor in tests and fuzz targets: the parser keeps the text
// buffer with `pos` and `last_safe_pos` exactly as described and walks it character by character
// (code points, Unicode White_Space); the UTF-8 step follows a strict decoder byte by byte.
// Literal validity and value typing reuse the production helpers (they have their own tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "processors/json/json_literals.hpp"

namespace zarvo::processors::reference {

// valid_up_to is the index of the first bad sequence. error_len is the number of bytes judged bad.
struct RefUtf8Fault {
  size_t valid_up_to;
  int error_len;  // 0: incomplete
};

// Decodes one code point at s[i] of valid UTF-8 text; returns its length.
inline size_t ref_char_at(std::string_view s, size_t i, uint32_t* cp) {
  // The length comes from the lead byte alone, without validation. For example, a stray 0x80..0xBF
  // lead counts as 2 bytes.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;  // only for malformed input
  // The lead's payload bits are masked, then each following byte shifts in 6 bits. For example, C3
  // A9 gives (0x03<<6)|0x29 = 0xE9.
  uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return len;
}

inline bool ref_is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One strict-UTF-8 step at i: returns {consumed, ok, incomplete}.
struct RefStep {
  size_t consumed;
  bool ok;
  bool incomplete;
};
// Lead bytes 0xC0, 0xC1, 0xF5..0xFF and bare continuation bytes get w = 0 and fail as a single
// byte.
inline RefStep ref_utf8_step(std::span<const uint8_t> v, size_t i) {
  const size_t len = v.size();
  uint8_t first = v[i];
  if (first < 0x80) return {1, true, false};
  int w = (first >= 0xC2 && first <= 0xDF) ? 2
          : (first >= 0xE0 && first <= 0xEF) ? 3
          : (first >= 0xF0 && first <= 0xF4) ? 4
                                              : 0;
  if (w == 0) return {1, false, false};
  auto at = [&](size_t k) -> int { return i + k < len ? v[i + k] : -1; };
  int second = at(1);
  // A sequence cut off by the end of the span is incomplete and consumes everything to the end.
  // Only a trailing sequence can be incomplete.
  if (second < 0) return {len - i, false, true};
  bool second_ok;
  if (w == 2) {
    second_ok = second >= 0x80 && second <= 0xBF;
  } else if (w == 3) {
    // The second-byte ranges reject overlong forms (E0 needs A0+, F0 needs 90+), surrogates (ED
    // stops at 9F) and code points above U+10FFFF (F4 stops at 8F).
    second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
                (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                (first >= 0xEE && first <= 0xEF && second >= 0x80 && second <= 0xBF);
  } else {
    second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
                (first == 0xF4 && second >= 0x80 && second <= 0x8F);
  }
  // A bad second byte blames only the lead byte, so scanning resumes at the second byte.
  if (!second_ok) return {1, false, false};
  for (int k = 2; k < w; ++k) {
    int c = at(static_cast<size_t>(k));
    if (c < 0) return {len - i, false, true};
    // A bad third or fourth byte blames the k bytes before it. For example, E1 80 41 gives {2,
    // false, false}, and 0x41 is then read on its own.
    if ((c & 0xC0) != 0x80) return {static_cast<size_t>(k), false, false};
  }
  return {static_cast<size_t>(w), true, false};
}

inline std::optional<RefUtf8Fault> ref_utf8_validate(std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size()) {
    RefStep s = ref_utf8_step(v, i);
    // An incomplete tail is reported with error_len 0, which ref_utf8_describe turns into the
    // "incomplete" message.
    if (!s.ok) return RefUtf8Fault{i, s.incomplete ? 0 : static_cast<int>(s.consumed)};
    i += s.consumed;
  }
  return std::nullopt;
}

// Each failed step, covering however many bytes it consumed, becomes one U+FFFD. An incomplete
// tail therefore becomes a single replacement.
inline std::string ref_utf8_lossy(std::span<const uint8_t> v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    RefStep s = ref_utf8_step(v, i);
    if (s.ok) {
      out.append(reinterpret_cast<const char*>(v.data() + i), s.consumed);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.consumed;
  }
  return out;
}

inline std::string ref_utf8_describe(const RefUtf8Fault& f) {
  if (f.error_len != 0) {
    return "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
           std::to_string(f.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
}

// Tolerant streaming walker that emits (dotted path, raw text) for string values and literals. It
// ignores structural errors and keeps only the unfinished part of the buffer between calls.
class JsonParserReference {
 public:
  // Pairs found; printed lines (invalid literal warnings) are appended to `lines`.
  std::vector<std::pair<std::string, std::string>> process_chunk(std::string_view text,
                                                                 std::vector<std::string>* lines) {
    std::vector<std::pair<std::string, std::string>> result;
    // Once stopped_ is set, every later call returns nothing and appends nothing.
    if (stopped_) return result;
    buffer_.append(text);
    while (pos_ < buffer_.size() && !stopped_) {
      uint32_t ch;
      size_t clen = ref_char_at(buffer_, pos_, &ch);
      // Inside a string last_safe_pos_ does not move. An unfinished string's bytes therefore stay
      // buffered, while pos_ and accumulator_ carry on from where the chunk ended.
      if (in_string_) {
        pos_ += clen;
        std::string chs = buffer_.substr(pos_ - clen, clen);
        // The escaped character is kept as is, so "\n" is stored as "n". No unescaping happens.
        if (escape_) {
          accumulator_ += chs;
          escape_ = false;
        } else if (ch == '"') {
          last_safe_pos_ = pos_;
          in_string_ = false;
          // A key waits in current_key_ for its value. A string value is emitted at once under the
          // current path plus that key.
          if (is_key_) {
            current_key_ = accumulator_;
          } else {
            emit(accumulator_, result);
          }
        } else if (ch == '\\') {
          escape_ = true;
        } else {
          accumulator_ += chs;
        }
        continue;
      }
      if (ref_is_white_space(ch)) {
        pos_ += clen;
        last_safe_pos_ = pos_;
      } else if (ch == '{') {
        // An object adds a path component only when it is the value of a key. Objects at top level
        // or inside arrays add none.
        if (!room_for(stack_.size(), lines)) break;
        if (current_key_) {
          if (!room_for(path_.size(), lines)) break;
          path_.push_back(*current_key_);
          current_key_.reset();
        }
        stack_.push_back({true, true, false, 0});
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == '[') {
        // An array pushes its key, if any, and then the index component "0". A keyed array thus
        // adds two components, which ']' removes using had_key.
        bool had_key = false;
        if (!room_for(stack_.size(), lines)) break;
        if (current_key_) {
          if (!room_for(path_.size(), lines)) break;
          path_.push_back(*current_key_);
          current_key_.reset();
          had_key = true;
        }
        if (!room_for(path_.size(), lines)) break;
        stack_.push_back({false, false, had_key, 0});
        path_.push_back("0");
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == '}') {
        // Closing an object drops the key component it pushed. Inside an array nothing is dropped,
        // because the array's index component must stay and the object pushed none.
        if (!stack_.empty()) stack_.pop_back();
        if (!(!stack_.empty() && !stack_.back().is_object)) {
          if (!path_.empty()) path_.pop_back();
        }
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == ']') {
        // ']' only undoes path components when the top context really is an array.
        if (!stack_.empty() && !stack_.back().is_object) {
          if (!path_.empty()) path_.pop_back();
          if (stack_.back().had_key && !path_.empty()) path_.pop_back();
        }
        if (!stack_.empty()) stack_.pop_back();
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == ':') {
        if (!stack_.empty() && stack_.back().is_object) stack_.back().expecting_key = false;
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == ',') {
        // In an array each comma advances the index in place. For example, [5,6] emits "0" then
        // "1".
        if (!stack_.empty() && !stack_.back().is_object) {
          size_t idx = stack_.back().index + 1;
          if (path_.empty()) {
            if (!room_for(path_.size(), lines)) break;
            path_.push_back(std::to_string(idx));
          } else {
            path_.back() = std::to_string(idx);
          }
          stack_.back().index = idx;
        } else if (!stack_.empty()) {
          stack_.back().expecting_key = true;
          // In an object a comma discards any key whose value was an object or array, or was never
          // emitted.
          current_key_.reset();
        }
        pos_ += 1;
        last_safe_pos_ = pos_;
      } else if (ch == '"') {
        in_string_ = true;
        accumulator_.clear();
        escape_ = false;
        // Key or value is decided at the opening quote, from whether the enclosing object is
        // expecting a key.
        is_key_ = !stack_.empty() && stack_.back().is_object && stack_.back().expecting_key;
        pos_ += 1;
      } else if (ch == '-' || ch == 't' || ch == 'f' || ch == 'n' || (ch >= '0' && ch <= '9')) {
        size_t start = pos_;
        while (pos_ < buffer_.size()) {
          uint32_t c2;
          size_t l2 = ref_char_at(buffer_, pos_, &c2);
          if (ref_is_white_space(c2) || c2 == ',' || c2 == ':' || c2 == ']' || c2 == '}') break;
          pos_ += l2;
        }
        std::string literal = buffer_.substr(start, pos_ - start);
        // Invalid literals produce only a warning line, not a pair.
        if (is_valid_literal(literal)) {
          emit(literal, result);
        } else if (lines) {
          lines->push_back("json.parser: WARNING: Invalid literal encountered: " + literal);
        }
        last_safe_pos_ = pos_;
      } else {
        pos_ += clen;
        last_safe_pos_ = pos_;
      }
    }
    // Everything before last_safe_pos_ is dropped and pos_ is rebased onto the shortened buffer.
    buffer_ = buffer_.substr(std::min(last_safe_pos_, buffer_.size()));
    pos_ = pos_ >= last_safe_pos_ ? pos_ - last_safe_pos_ : 0;
    last_safe_pos_ = 0;
    return result;
  }

  size_t buffer_size() const { return buffer_.size(); }
  // Nesting or paths deeper than this stop the parser for good.
  void set_max_depth(size_t depth) { max_depth_ = depth; }

 private:
  // Whether a level may be added to `size`; if not, the parser stops (with its line).
  bool room_for(size_t size, std::vector<std::string>* lines) {
    // With the default max_depth_ of SIZE_MAX there is never a stop.
    if (size < max_depth_) return true;
    stopped_ = true;
    if (lines) {
      lines->push_back("json.parser: WARNING: Nesting deeper than " + std::to_string(max_depth_) +
                       " levels; the rest of the stream is not read as JSON");
    }
    return false;
  }

  // index is the current element number of an array. had_key records whether the array's key was
  // pushed onto path_.
  struct Ctx {
    bool is_object;
    bool expecting_key;
    bool had_key;
    size_t index;
  };

  // The path components and the pending key are joined with '.', without escaping. For example,
  // path ["a","0"] with key "b" gives "a.0.b". The key is cleared so the next value needs a new
  // one.
  void emit(const std::string& value, std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::string> comps = path_;
    if (current_key_) {
      comps.push_back(*current_key_);
      current_key_.reset();
    }
    std::string joined;
    for (size_t i = 0; i < comps.size(); ++i) {
      if (i) joined += ".";
      joined += comps[i];
    }
    out.emplace_back(joined, value);
  }

  std::string buffer_;
  std::vector<Ctx> stack_;
  std::vector<std::string> path_;
  bool in_string_ = false;
  std::string accumulator_;
  bool escape_ = false;
  bool is_key_ = false;
  std::optional<std::string> current_key_;
  size_t pos_ = 0;
  size_t last_safe_pos_ = 0;
  size_t max_depth_ = SIZE_MAX;
  bool stopped_ = false;
};

// The processor over the reference parser. Printed lines go to `lines`.
class JsonProcessorReference {
 public:
  JsonProcessorReference(uint64_t max_buffer_size, uint64_t min_object_length, size_t max_depth = 512)
      : max_buffer_size_(max_buffer_size), min_object_length_(min_object_length) {
    parser_.set_max_depth(max_depth);
  }

  // nullopt on the limit error (its message in *error).
  std::optional<std::vector<nlohmann::json>> process_chunk(std::span<const uint8_t> chunk,
                                                           std::vector<std::string>* lines,
                                                           std::string* error) {
    // The limit counts carried bytes plus the new chunk. On failure nothing is consumed: carry_
    // and the parser stay as they were.
    if (carry_.size() + chunk.size() > max_buffer_size_) {
      if (error) {
        *error = "Buffer size limit exceeded: " + std::to_string(carry_.size()) + " + " +
                 std::to_string(chunk.size()) + " > " + std::to_string(max_buffer_size_);
      }
      return std::nullopt;
    }
    // The bytes of a character the last chunk ended inside of come first; a character this one
    // ends inside of waits for the next chunk.
    std::vector<uint8_t> input = std::exchange(carry_, {});
    input.insert(input.end(), chunk.begin(), chunk.end());
    // Only a trailing sequence can be incomplete. Its bytes move to carry_, so a chunk ending in
    // "a\xC3" passes "a" on and keeps C3.
    for (size_t i = 0; i < input.size();) {
      RefStep s = ref_utf8_step(input, i);
      if (!s.ok && s.incomplete) {
        carry_.assign(input.begin() + static_cast<std::ptrdiff_t>(i), input.end());
        input.resize(i);
        break;
      }
      i += s.consumed;
    }
    chunk = input;
    std::string text;
    // Invalid bytes left after the carry produce one warning, and the text is passed on with
    // replacements.
    if (auto fault = ref_utf8_validate(chunk)) {
      if (lines) lines->push_back("Warning: Invalid UTF-8 sequence in buffer: " + ref_utf8_describe(*fault));
      text = ref_utf8_lossy(chunk);
    } else {
      text.assign(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    auto pairs = parser_.process_chunk(text, lines);
    std::vector<nlohmann::json> result;
    if (!pairs.empty()) {
      for (auto& [path, value] : pairs) {
        // size() is the byte length of the raw text. For example, the literal 42 has length 2.
        if (value.size() < min_object_length_) continue;
        // flat_ accumulates across calls and a later value for the same path overwrites the
        // earlier one. Each call with any pairs returns a snapshot of the whole accumulated
        // object.
        flat_[path] = type_value(value);
      }
      if (!flat_.empty()) result.push_back(flat_);
    }
    return result;
  }

  const JsonParserReference& parser() const { return parser_; }
  const nlohmann::json& flattened_object() const { return flat_; }

 private:
  JsonParserReference parser_;
  std::vector<uint8_t> carry_;
  uint64_t max_buffer_size_;
  uint64_t min_object_length_;
  nlohmann::json flat_ = nlohmann::json::object();
};

}  // namespace zarvo::processors::reference
