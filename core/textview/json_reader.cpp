/*
 * Reads JSON text pushed in pieces and reports it to a JsonHandler as it goes, without holding the
 * whole text. feed dispatches on mode_. Structure bytes go to structure, which checks them against
 * expect_ and maintains path_. Strings, numbers and literals go to string_run, number_run and
 * literal_run, and each can stop at a piece's end and resume on the next feed. String content is
 * decoded as it streams, with escapes, surrogate pairs and split UTF-8 characters held in escape_,
 * high_surrogate_ and utf8_carry_. The first error sets failed_ and stops reading until restart.
 */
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

// Length of the run of string content bytes (no quote or backslash).
inline size_t content_run(const char* s, size_t n) {
  size_t i = 0;
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void JsonReader::fail(uint64_t at, const char* why) {
  // Only the first error is recorded; later calls leave its position and reason unchanged.
  if (failed_) return;
  failed_ = true;
  error_pos_ = at;
  error_reason_ = why;
}

uint64_t JsonReader::unsettled_position() const {
  // Inside a string, bytes held in escape_, utf8_carry_ or a pending high surrogate have not
  // reached the handler yet, so the position moves back to the earliest of them.
  uint64_t at = pos_;
  if (mode_ != Mode::String) return at;
  if (!utf8_carry_.empty()) at = std::min(at, utf8_carry_pos_);
  if (!escape_.empty()) at = std::min(at, escape_pos_);
  if (high_surrogate_ != 0) at = std::min(at, high_pos_);
  return at;
}

// At the top level the next thing expected is another value, so values that follow one another
// keep being read. Inside a container, a comma or its closing bracket is expected.
void JsonReader::value_done() { expect_ = path_.empty() ? Expect::Value : Expect::CommaOrClose; }

void JsonReader::emit_unit(std::string_view bytes, uint64_t pos, uint64_t spelled) {
  // Member names are collected in path_.back().key for path matching, cut at kKeyKept bytes; the
  // handler still receives every byte.
  if (key_ && path_.back().key.size() < kKeyKept) path_.back().key.append(bytes.substr(0, kKeyKept - path_.back().key.size()));
  handler_.string_bytes(bytes, pos, spelled, false);
}

// Example: U+00E9 is below 0x800, so it becomes the two bytes 0xC3 0xA9.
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

void JsonReader::flush_high_surrogate() {
  if (high_surrogate_ == 0) return;
  // A high surrogate with no low one after it stands alone and becomes U+FFFD, spelled by its six
  // escape bytes.
  emit_unit(kReplacement, high_pos_, 6);
  high_surrogate_ = 0;
}

void JsonReader::end_string() {
  // The flush comes before string_end so that a lone trailing high surrogate still reaches the
  // handler inside its string.
  flush_high_surrogate();
  mode_ = Mode::Structure;
  handler_.string_end();
  if (key_) {
    expect_ = Expect::Colon;
  } else {
    value_done();
  }
}

bool JsonReader::escape_byte(char c, uint64_t at) {
  // escape_ holds the backslash, then 'u' and up to four hex digits, so its size tells how far the
  // escape has been read.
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
      case 'u': escape_.push_back('u'); return true;
      default:
        // Not an escape of JSON: read as lenient readers do, as the character itself (a byte
        // that starts a longer character ends the escape and is read on its own).
        flush_high_surrogate();
        if (static_cast<unsigned char>(c) >= 0x80) {
          // Returning false leaves the byte unconsumed, so string_run reads it again as content;
          // the replacement stands for the backslash alone.
          emit_unit(kReplacement, escape_pos_, 1);
          escape_.clear();
          return false;
        }
        decoded = c;
        break;
    }
    flush_high_surrogate();
    // Spelled by two wire bytes: the backslash and the letter.
    emit_unit(std::string_view(&decoded, 1), escape_pos_, 2);
    escape_.clear();
    return true;
  }
  if (hex_value(c) < 0) {
    // A \u without four hexadecimal digits: U+FFFD for what it has, and the byte is read on.
    flush_high_surrogate();
    emit_unit(kReplacement, escape_pos_, at - escape_pos_);
    escape_.clear();
    return false;
  }
  escape_.push_back(c);
  if (escape_.size() < 6) return true;
  uint32_t cp = 0;
  for (size_t k = 2; k < 6; ++k) cp = cp * 16 + static_cast<uint32_t>(hex_value(escape_[k]));
  escape_.clear();
  if (high_surrogate_ != 0) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      const uint32_t full = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00);
      emit_code_point(full, high_pos_, escape_pos_ + 6 - high_pos_);
      high_surrogate_ = 0;
      return true;
    }
    // When a high surrogate is followed by anything other than a low one, it is flushed as U+FFFD
    // before the new code point is handled.
    flush_high_surrogate();
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    high_surrogate_ = cp;
    high_pos_ = escape_pos_;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // A low surrogate with no high one before it.
    emit_unit(kReplacement, escape_pos_, 6);
  } else {
    emit_code_point(cp, escape_pos_, 6);
  }
  return true;
}

size_t JsonReader::string_run(std::string_view input, size_t i, uint64_t base) {
  const size_t n = input.size();
  while (i < n && !failed_) {
    if (!escape_.empty()) {
      // escape_byte returns false when the byte does not belong to the escape, and the loop then
      // reads it again without advancing.
      if (escape_byte(input[i], base + i)) ++i;
      continue;
    }
    if (!utf8_carry_.empty()) {
      // The rest of a character cut by the end of the last piece, if the byte continues it;
      // else the start alone is not UTF-8 and the byte is read afresh, as in one piece.
      std::string longer = utf8_carry_ + input[i];
      // While the carried bytes plus this byte are still an unfinished character, keep carrying
      // and take the next byte.
      if (util::incomplete_utf8_tail(bytes_of(longer)) == longer.size()) {
        utf8_carry_ = std::move(longer);
        ++i;
        continue;
      }
      const bool whole = !util::utf8_fault(bytes_of(longer));
      if (whole) ++i;
      // If the byte completes the character, both are reported together. Otherwise the carried
      // bytes alone go to content, which turns them into U+FFFD, and the byte is read on the next
      // turn.
      content(whole ? std::string_view(longer) : std::string_view(utf8_carry_), utf8_carry_pos_);
      utf8_carry_.clear();
      continue;
    }
    const size_t run = content_run(input.data() + i, n - i);
    if (run != 0) {
      std::string_view text = input.substr(i, run);
      size_t keep = 0;
      // Only a run that reaches the piece's end can hold a character cut by that end. Its
      // unfinished tail waits in utf8_carry_ with its wire position.
      if (i + run == n) keep = util::incomplete_utf8_tail(bytes_of(text));
      text.remove_suffix(keep);
      content(text, base + i);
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
    // content_run stopped on a quote or a backslash, so anything other than a quote here is the
    // backslash.
    escape_.assign(1, '\\');  // c is the backslash
    escape_pos_ = base + i;
    ++i;
  }
  return i;
}

void JsonReader::content(std::string_view text, uint64_t pos) {
  if (text.empty()) return;
  flush_high_surrogate();
  // Bytes that are not UTF-8 are read as U+FFFD, as lenient readers do.
  while (!text.empty()) {
    const auto fault = util::utf8_fault(bytes_of(text));
    const size_t valid = fault ? fault->valid_up_to : text.size();
    if (valid != 0) {
      const std::string_view part = text.substr(0, valid);
      if (key_ && path_.back().key.size() < kKeyKept)
        path_.back().key.append(part.substr(0, kKeyKept - path_.back().key.size()));
      handler_.string_bytes(part, pos, part.size(), true);
    }
    if (!fault) break;
    // With no error length the fault runs to the end of the text, so the whole rest becomes one
    // replacement.
    const size_t bad = fault->error_len ? *fault->error_len : text.size() - valid;
    emit_unit(kReplacement, pos + valid, bad);
    text.remove_prefix(valid + bad);
    pos += valid + bad;
  }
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
        // num_ records how far the grammar above has been read. For example, "-0.5e+3" passes
        // through Start, Minus, Zero, Dot, Frac, Exp, ExpSign and ExpDigits.
        next = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
        break;
      case Num::Minus:
        // The minus switches to literal mode at the 'I', and scalar_begin_ still points at the
        // minus, so the scalar spans "-Infinity".
        if (c == 'I') {  // -Infinity
          mode_ = Mode::Literal;
          literal_ = "Infinity";
          literal_read_ = 0;
          return i;
        }
        if (!digit) {
          fail(base + i, "a number without digits");
          return i;
        }
        next = c == '0' ? Num::Zero : Num::Int;
        break;
      case Num::Zero:
      case Num::Int:
        // A leading zero takes no more digits: in "012" the number ends after the 0, and the 1 is
        // read afresh in structure mode.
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
      // The scalar runs from its first byte up to the byte that ended it, which is not consumed
      // and is read next as structure.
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
  // literal_read_ lets a word cut by a piece's end resume where it stopped. Any mismatching byte
  // fails, so "nux" fails at the x.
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
        // max_depth_ bounds path_, so deeply nested brackets cannot grow it without limit.
        if (path_.size() >= max_depth_) {
          fail(at, "nesting deeper than the limit");
          return false;
        }
        const bool array = c == '[';
        handler_.open(array);
        // The new place starts at index 0 with an empty key, and the key is filled as each member
        // name is read.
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
      // Breaking out of the switch leads to the closing-bracket check below.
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
        // In an array the comma moves the path to the next index. In an object it waits for the
        // next key, which replaces the old one.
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
  // A ']' must close an array and a '}' an object; a close with nothing open fails.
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
    // The first byte is not consumed here; number_run reads it again from Num::Start.
    if (wants_value && (c == '-' || (c >= '0' && c <= '9'))) {
      mode_ = Mode::Number;
      num_ = Num::Start;
      scalar_begin_ = pos + i;
      continue;
    }
    if (wants_value && (c == 't' || c == 'f' || c == 'n' || c == 'N' || c == 'I')) {
      // NaN and Infinity are not JSON, but common readers (Python's) take them.
      mode_ = Mode::Literal;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : c == 'N' ? "NaN" : "Infinity";
      literal_read_ = 0;
      scalar_begin_ = pos + i;
      continue;
    }
    structure(c, pos + i);
    ++i;
  }
  pos_ = pos + n;
}

// error_pos_ and error_reason_ are not cleared, so they still describe the last error.
void JsonReader::restart() {
  path_.clear();
  mode_ = Mode::Structure;
  expect_ = Expect::Value;
  failed_ = false;
  utf8_carry_.clear();
  escape_.clear();
  high_surrogate_ = 0;
}

void JsonReader::finish() {
  if (failed_) return;
  // A number open at the end counts only in a state whose last byte is a digit; "1." or "1e" stays
  // unfinished and fails below.
  if (mode_ == Mode::Number && (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits)) {
    mode_ = Mode::Structure;
    handler_.scalar(scalar_begin_, pos_);
    value_done();
  }
  // Ending inside a string, literal, unfinished number or open container fails at the text's end.
  if (mode_ != Mode::Structure || !path_.empty()) fail(pos_, "the text ends inside a value");
}

}  // namespace zarvo::textview
