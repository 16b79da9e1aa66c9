#include "textview/json_reader.hpp"

#include <algorithm>
#include <span>

#include "util/utf8.hpp"

namespace zarvo::textview {
namespace {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Length of the run of string content bytes (no quote, backslash or control character).
inline size_t content_run(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void JsonReader::fail(uint64_t at, const char* why) {
  if (failed_) return;
  failed_ = true;
  error_pos_ = at;
  error_reason_ = why;
}

uint64_t JsonReader::unsettled_position() const {
  uint64_t at = pos_;
  if (mode_ != Mode::String) return at;
  if (!utf8_carry_.empty()) at = std::min(at, utf8_carry_pos_);
  if (!escape_.empty()) at = std::min(at, escape_pos_);
  if (high_surrogate_ != 0) at = std::min(at, high_pos_);
  return at;
}

void JsonReader::value_done() { expect_ = path_.empty() ? Expect::Value : Expect::CommaOrClose; }

void JsonReader::emit_unit(std::string_view bytes, uint64_t pos, uint64_t spelled) {
  if (key_ && path_.back().key.size() < kKeyKept) path_.back().key.append(bytes.substr(0, kKeyKept - path_.back().key.size()));
  handler_.string_bytes(bytes, pos, spelled, false);
}

void JsonReader::emit_code_point(uint32_t cp, uint64_t pos, uint64_t spelled) {
  char out[4];
  size_t n;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  emit_unit(std::string_view(out, n), pos, spelled);
}

void JsonReader::end_string() {
  if (high_surrogate_ != 0) {
    emit_unit(kReplacement, high_pos_, 6);
    high_surrogate_ = 0;
  }
  mode_ = Mode::Structure;
  handler_.string_end();
  if (key_) {
    expect_ = Expect::Colon;
  } else {
    value_done();
  }
}

void JsonReader::escape_byte(char c, uint64_t at) {
  if (escape_.size() == 1) {  // just after the backslash
    char decoded = 0;
    switch (c) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': escape_.push_back('u'); return;
      default: fail(at, "an escape JSON does not have"); return;
    }
    if (high_surrogate_ != 0) {
      emit_unit(kReplacement, high_pos_, 6);
      high_surrogate_ = 0;
    }
    emit_unit(std::string_view(&decoded, 1), escape_pos_, 2);
    escape_.clear();
    return;
  }
  if (hex_value(c) < 0) {
    fail(at, "a \\u escape without four hexadecimal digits");
    return;
  }
  escape_.push_back(c);
  if (escape_.size() < 6) return;
  uint32_t cp = 0;
  for (size_t k = 2; k < 6; ++k) cp = cp * 16 + static_cast<uint32_t>(hex_value(escape_[k]));
  escape_.clear();
  if (high_surrogate_ != 0) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      const uint32_t full = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00);
      emit_code_point(full, high_pos_, escape_pos_ + 6 - high_pos_);
      high_surrogate_ = 0;
      return;
    }
    emit_unit(kReplacement, high_pos_, 6);
    high_surrogate_ = 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    high_surrogate_ = cp;
    high_pos_ = escape_pos_;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    emit_unit(kReplacement, escape_pos_, 6);
  } else {
    emit_code_point(cp, escape_pos_, 6);
  }
}

size_t JsonReader::string_run(std::string_view input, size_t i, uint64_t base) {
  const size_t n = input.size();
  while (i < n && !failed_) {
    if (!escape_.empty()) {
      escape_byte(input[i], base + i);
      ++i;
      continue;
    }
    if (!utf8_carry_.empty()) {
      // The rest of a character cut by the end of the last piece.
      utf8_carry_.push_back(input[i]);
      ++i;
      if (util::incomplete_utf8_tail(bytes_of(utf8_carry_)) == utf8_carry_.size()) continue;
      if (util::utf8_fault(bytes_of(utf8_carry_))) {
        fail(utf8_carry_pos_, "text that is not UTF-8");
        break;
      }
      if (high_surrogate_ != 0) {
        emit_unit(kReplacement, high_pos_, 6);
        high_surrogate_ = 0;
      }
      if (key_ && path_.back().key.size() < kKeyKept) path_.back().key.append(utf8_carry_);
      handler_.string_bytes(utf8_carry_, utf8_carry_pos_, utf8_carry_.size(), true);
      utf8_carry_.clear();
      continue;
    }
    const size_t run = content_run(input.data() + i, n - i);
    if (run != 0) {
      std::string_view text = input.substr(i, run);
      size_t keep = 0;
      if (i + run == n) keep = util::incomplete_utf8_tail(bytes_of(text));
      text.remove_suffix(keep);
      if (auto fault = util::utf8_fault(bytes_of(text))) {
        fail(base + i + fault->valid_up_to, "text that is not UTF-8");
        break;
      }
      if (high_surrogate_ != 0 && !text.empty()) {
        emit_unit(kReplacement, high_pos_, 6);
        high_surrogate_ = 0;
      }
      if (!text.empty()) {
        if (key_ && path_.back().key.size() < kKeyKept)
          path_.back().key.append(text.substr(0, kKeyKept - path_.back().key.size()));
        handler_.string_bytes(text, base + i, text.size(), true);
      }
      if (keep != 0) {
        utf8_carry_.assign(input.substr(i + run - keep, keep));
        utf8_carry_pos_ = base + i + run - keep;
      }
      i += run;
      continue;
    }
    const char c = input[i];
    if (c == '"') {
      ++i;
      end_string();
      return i;
    }
    if (c == '\\') {
      escape_.assign(1, '\\');
      escape_pos_ = base + i;
      ++i;
      continue;
    }
    fail(base + i, "a control character inside a string");
  }
  return i;
}

size_t JsonReader::number_run(std::string_view input, size_t i, uint64_t base) {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const size_t n = input.size();
  for (; i < n; ++i) {
    const char c = input[i];
    const bool digit = c >= '0' && c <= '9';
    Num next = num_;
    bool ends = false;
    switch (num_) {
      case Num::Start:
        next = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
        break;
      case Num::Minus:
        if (!digit) {
          fail(base + i, "a number without digits");
          return i;
        }
        next = c == '0' ? Num::Zero : Num::Int;
        break;
      case Num::Zero:
      case Num::Int:
        if (digit && num_ == Num::Int) break;
        if (c == '.') next = Num::Dot;
        else if (c == 'e' || c == 'E') next = Num::Exp;
        else ends = true;
        break;
      case Num::Dot:
        if (!digit) {
          fail(base + i, "a number without digits after its point");
          return i;
        }
        next = Num::Frac;
        break;
      case Num::Frac:
        if (digit) break;
        if (c == 'e' || c == 'E') next = Num::Exp;
        else ends = true;
        break;
      case Num::Exp:
      case Num::ExpSign:
        if (!digit && (num_ == Num::ExpSign || (c != '+' && c != '-'))) {
          fail(base + i, "a number without digits in its exponent");
          return i;
        }
        next = digit ? Num::ExpDigits : Num::ExpSign;
        break;
      case Num::ExpDigits:
        if (!digit) ends = true;
        break;
    }
    if (ends) {
      // What follows the number is read as structure.
      mode_ = Mode::Structure;
      handler_.scalar(scalar_begin_, base + i);
      value_done();
      return i;
    }
    num_ = next;
  }
  return i;
}

size_t JsonReader::literal_run(std::string_view input, size_t i, uint64_t base) {
  const size_t n = input.size();
  while (i < n && literal_read_ < literal_.size()) {
    if (input[i] != literal_[literal_read_]) {
      fail(base + i, "a word JSON does not have");
      return i;
    }
    ++i;
    ++literal_read_;
  }
  if (literal_read_ == literal_.size()) {
    mode_ = Mode::Structure;
    handler_.scalar(scalar_begin_, base + i);
    value_done();
  }
  return i;
}

bool JsonReader::structure(char c, uint64_t at) {
  switch (expect_) {
    case Expect::Value:
    case Expect::ValueOrClose:
      if (c == '{' || c == '[') {
        if (path_.size() >= max_depth_) {
          fail(at, "nesting deeper than the limit");
          return false;
        }
        const bool array = c == '[';
        handler_.open(array);
        path_.push_back(Place{array, 0, {}});
        expect_ = array ? Expect::ValueOrClose : Expect::KeyOrClose;
        return true;
      }
      if (c == '"') {
        mode_ = Mode::String;
        key_ = false;
        handler_.string_start(false);
        return true;
      }
      if (c == ']' && expect_ == Expect::ValueOrClose) break;  // an empty array
      fail(at, "a value was expected");
      return false;
    case Expect::KeyOrClose:
    case Expect::Key:
      if (c == '"') {
        mode_ = Mode::String;
        key_ = true;
        path_.back().key.clear();
        handler_.string_start(true);
        return true;
      }
      if (c == '}' && expect_ == Expect::KeyOrClose) break;  // an empty object
      fail(at, "a member name was expected");
      return false;
    case Expect::Colon:
      if (c == ':') {
        expect_ = Expect::Value;
        return true;
      }
      fail(at, "a colon was expected");
      return false;
    case Expect::CommaOrClose:
      if (c == ',') {
        if (path_.back().array) {
          ++path_.back().index;
          expect_ = Expect::Value;
        } else {
          expect_ = Expect::Key;
        }
        return true;
      }
      break;
  }
  // A closing bracket that matches the open container.
  const bool array = c == ']';
  if ((c != ']' && c != '}') || path_.empty() || path_.back().array != array) {
    fail(at, "a comma or a closing bracket was expected");
    return false;
  }
  path_.pop_back();
  handler_.close(array);
  value_done();
  return true;
}

void JsonReader::feed(std::string_view input, uint64_t pos) {
  pos_ = pos;
  const size_t n = input.size();
  size_t i = 0;
  while (i < n && !failed_) {
    switch (mode_) {
      case Mode::String:
        i = string_run(input, i, pos);
        continue;
      case Mode::Number:
        i = number_run(input, i, pos);
        continue;
      case Mode::Literal:
        i = literal_run(input, i, pos);
        continue;
      case Mode::Structure:
        break;
    }
    const char c = input[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    const bool wants_value = expect_ == Expect::Value || expect_ == Expect::ValueOrClose;
    if (wants_value && (c == '-' || (c >= '0' && c <= '9'))) {
      mode_ = Mode::Number;
      num_ = Num::Start;
      scalar_begin_ = pos + i;
      continue;
    }
    if (wants_value && (c == 't' || c == 'f' || c == 'n')) {
      mode_ = Mode::Literal;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_read_ = 0;
      scalar_begin_ = pos + i;
      continue;
    }
    structure(c, pos + i);
    ++i;
  }
  pos_ = pos + n;
}

void JsonReader::finish() {
  if (failed_) return;
  if (mode_ == Mode::Number && (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits)) {
    mode_ = Mode::Structure;
    handler_.scalar(scalar_begin_, pos_);
    value_done();
  }
  if (mode_ != Mode::Structure || !path_.empty()) fail(pos_, "the text ends inside a value");
}

}  // namespace zarvo::textview
