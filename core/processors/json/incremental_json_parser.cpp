#include "processors/json/incremental_json_parser.hpp"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "processors/json/json_literals.hpp"
#include "util/output.hpp"

namespace zarvo::processors {
namespace {

inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Byte length of a Unicode White_Space character other than ASCII at p, or 0. The text is UTF-8,
// so the patterns can only match at the start of a character.
//   U+0085 C2 85, U+00A0 C2 A0, U+1680 E1 9A 80, U+2000..U+200A E2 80 80..8A, U+2028 E2 80 A8,
//   U+2029 E2 80 A9, U+202F E2 80 AF, U+205F E2 81 9F, U+3000 E3 80 80
inline size_t unicode_space_len(const unsigned char* p, size_t avail) {
  switch (p[0]) {
    case 0xC2:
      return (avail >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
    case 0xE1:
      return (avail >= 3 && p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
    case 0xE2:
      if (avail < 3) return 0;
      if (p[1] == 0x80) {
        unsigned char c = p[2];
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
    case 0xE3:
      return (avail >= 3 && p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Index of the first '"' or '\\' in s[i, n), or n.
inline size_t find_quote_or_backslash(const unsigned char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

inline bool is_literal_terminator(unsigned char c) {
  return c == ',' || c == ':' || c == ']' || c == '}' || is_ascii_space(c);
}

}  // namespace

namespace {

// The heap bytes of a string: none while its text fits inside the object itself.
size_t heap_bytes(const std::string& s) {
  const char* inside = reinterpret_cast<const char*>(&s);
  const bool in_object = s.data() >= inside && s.data() < inside + sizeof s;
  return in_object ? 0 : s.capacity() + 1;
}

}  // namespace

size_t IncrementalJsonParser::retained_bytes() const {
  size_t total = heap_bytes(accumulator_) + stack_.capacity() * sizeof(ParserContext) +
                 current_path_.capacity() * sizeof(std::string);
  for (const auto& c : current_path_) total += heap_bytes(c);
  total += heap_bytes(joined_path_) + path_ends_.capacity() * sizeof(size_t);
  if (current_key_) total += heap_bytes(*current_key_);
  return total;
}

std::vector<JsonPair> IncrementalJsonParser::process_chunk(std::string_view text) {
  std::vector<JsonPair> out;
  process_chunk(text, 0, out);
  return out;
}

size_t IncrementalJsonParser::process_chunk(std::string_view text, size_t min_value_length,
                                            std::vector<JsonPair>& out) {
  std::vector<ScannedValue> scanned;
  std::string texts;
  const size_t found = process_chunk(text, min_value_length, scanned, texts);
  for (const auto& v : scanned) out.emplace_back(texts.substr(v.path_offset, v.path_size), v.value(texts));
  return found;
}

size_t IncrementalJsonParser::process_chunk(std::string_view text, size_t min_value_length,
                                            std::vector<ScannedValue>& out, std::string& texts) {
  texts_ = &texts;
  min_value_length_ = min_value_length;
  found_ = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = stopped_ ? 0 : text.size();
  size_t pos = 0;

  while (pos < n && !stopped_) {
    if (mode_ == Mode::InString) {
      if (escape_) {
        // The escaped character is kept as it is (its remaining bytes, if any, follow as plain
        // characters below, which gives the same text).
        accumulator_.push_back(static_cast<char>(s[pos]));
        escape_ = false;
        ++pos;
        continue;
      }
      const size_t k = find_quote_or_backslash(s, pos, n);
      if (k < n && s[k] == '"' && accumulator_.empty()) {
        // The whole string lies in this text: taken from it as it is.
        finish_string(text.substr(pos, k - pos), true, out);
        pos = k + 1;
        continue;
      }
      accumulator_.append(text.data() + pos, k - pos);
      pos = k;
      if (pos == n) break;
      ++pos;
      if (s[k] == '\\') {
        escape_ = true;
      } else {
        finish_string(accumulator_, false, out);
        accumulator_.clear();  // its room serves the next string of this call (trim_room)
      }
      continue;
    }

    const unsigned char c = s[pos];
    switch (c) {
      case '{':
        handle_open_object();
        ++pos;
        break;
      case '[':
        handle_open_array();
        ++pos;
        break;
      case '}':
        handle_close_object();
        ++pos;
        break;
      case ']':
        handle_close_array();
        ++pos;
        break;
      case ':':
        handle_colon();
        ++pos;
        break;
      case ',':
        handle_comma();
        ++pos;
        break;
      case '"':
        mode_ = Mode::InString;
        accumulator_.clear();
        escape_ = false;
        is_key_ = !stack_.empty() && stack_.back().kind == ParserContext::Kind::Object &&
                  stack_.back().expecting_key;
        ++pos;
        break;
      case '-':
      case 't':
      case 'f':
      case 'n':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        pos = read_literal(text, pos, out);
        break;
      default:
        // White space and any other character: skipped.
        ++pos;
        break;
    }
  }
  trim_room();
  return found_;
}

void IncrementalJsonParser::trim_room() {
  // Spare room kept between calls: enough for the next call's escaped strings and for nesting
  // that goes a little deeper, not the high-water mark of everything seen before.
  constexpr size_t kSpareEntries = 32;
  constexpr size_t kSpareText = 1024;
  if (stack_.capacity() > 2 * stack_.size() + kSpareEntries) stack_.shrink_to_fit();
  if (current_path_.capacity() > 2 * current_path_.size() + kSpareEntries) current_path_.shrink_to_fit();
  if (path_ends_.capacity() > 2 * path_ends_.size() + kSpareEntries) path_ends_.shrink_to_fit();
  if (joined_path_.capacity() > 2 * joined_path_.size() + kSpareText) {
    std::string kept;
    kept.reserve(joined_path_.size() + kSpareText / 2);
    kept.append(joined_path_);
    joined_path_.swap(kept);
  }
  if (accumulator_.capacity() > 2 * accumulator_.size() + kSpareText) {
    std::string kept;
    kept.reserve(accumulator_.size() + kSpareText / 2);
    kept.append(accumulator_);
    accumulator_.swap(kept);
  }
}

size_t IncrementalJsonParser::read_literal(std::string_view text, size_t pos,
                                           std::vector<ScannedValue>& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t end = pos;
  while (end < n) {
    unsigned char c = s[end];
    if (c < 0x80) {
      if (is_literal_terminator(c)) break;
    } else if (unicode_space_len(s + end, n - end) != 0) {
      break;
    }
    ++end;
  }
  std::string_view literal = text.substr(pos, end - pos);
  if (is_valid_literal(literal)) {
    if (literal.size() >= min_value_length_) {
      emit(literal, true, out);
    } else {
      skip_value();
    }
  } else {
    std::string line = "json.parser: WARNING: Invalid literal encountered: ";
    line.append(literal);
    util::print_line(line);
  }
  return end;
}

void IncrementalJsonParser::skip_value() {
  ++found_;
  current_key_.reset();
}

void IncrementalJsonParser::finish_string(std::string_view str, bool in_text, std::vector<ScannedValue>& out) {
  mode_ = Mode::Normal;
  if (is_key_) {
    current_key_.emplace(str);  // a fresh string: assigning would keep an earlier long name's room
  } else if (str.size() >= min_value_length_) {
    emit(str, in_text, out);
  } else {
    skip_value();
  }
}

void IncrementalJsonParser::emit(std::string_view value, bool in_text, std::vector<ScannedValue>& out) {
  ++found_;
  std::string& texts = *texts_;
  const size_t offset = texts.size();
  // The path is kept joined as it changes, so a value costs one copy of it, not a join.
  texts.append(joined_path_);
  if (current_key_) {
    if (!current_path_.empty()) texts.push_back('.');
    texts.append(*current_key_);
    current_key_.reset();
  }
  const size_t path_size = texts.size() - offset;
  if (in_text) {
    out.push_back({offset, path_size, value.data(), 0, value.size()});
  } else {
    texts.append(value);
    out.push_back({offset, path_size, nullptr, offset + path_size, value.size()});
  }
}

bool IncrementalJsonParser::push_component(std::string name) {
  if (current_path_.size() >= max_depth_) {
    stop_for_depth();
    return false;
  }
  if (!current_path_.empty()) joined_path_.push_back('.');
  joined_path_.append(name);
  path_ends_.push_back(joined_path_.size());
  current_path_.push_back(std::move(name));
  return true;
}

void IncrementalJsonParser::pop_component() {
  if (current_path_.empty()) return;
  current_path_.pop_back();
  path_ends_.pop_back();
  // Back to the end of the component before, without its dot.
  joined_path_.resize(path_ends_.empty() ? 0 : path_ends_.back());
}

void IncrementalJsonParser::replace_last_component(std::string name) {
  if (current_path_.empty()) {
    push_component(std::move(name));
    return;
  }
  joined_path_.resize(joined_path_.size() - current_path_.back().size());
  joined_path_.append(name);
  path_ends_.back() = joined_path_.size();
  current_path_.back().swap(name);  // not assigned: that would keep a long name's room
}

void IncrementalJsonParser::stop_for_depth() {
  if (stopped_) return;
  stopped_ = true;
  util::print_line("json.parser: WARNING: Nesting deeper than " + std::to_string(max_depth_) +
                   " levels; the rest of the stream is not read as JSON");
}

void IncrementalJsonParser::handle_open_object() {
  if (stack_.size() >= max_depth_) {
    stop_for_depth();
    return;
  }
  if (current_key_) {
    if (!push_component(std::move(*current_key_))) return;
    current_key_.reset();
  }
  stack_.push_back(ParserContext::object());
}

void IncrementalJsonParser::handle_open_array() {
  if (stack_.size() >= max_depth_) {
    stop_for_depth();
    return;
  }
  bool had_key = false;
  if (current_key_) {
    if (!push_component(std::move(*current_key_))) return;
    current_key_.reset();
    had_key = true;
  }
  if (!push_component("0")) return;
  stack_.push_back(ParserContext::array(had_key));
}

void IncrementalJsonParser::handle_close_object() {
  if (!stack_.empty()) stack_.pop_back();
  bool top_is_array = !stack_.empty() && stack_.back().kind == ParserContext::Kind::Array;
  if (!top_is_array) pop_component();
}

void IncrementalJsonParser::handle_close_array() {
  if (!stack_.empty() && stack_.back().kind == ParserContext::Kind::Array) {
    pop_component();
    if (stack_.back().had_key) pop_component();
  }
  if (!stack_.empty()) stack_.pop_back();
}

void IncrementalJsonParser::handle_colon() {
  if (!stack_.empty() && stack_.back().kind == ParserContext::Kind::Object) {
    stack_.back().expecting_key = false;
  }
}

void IncrementalJsonParser::handle_comma() {
  if (stack_.empty()) return;
  ParserContext& top = stack_.back();
  if (top.kind == ParserContext::Kind::Array) {
    top.index += 1;
    replace_last_component(std::to_string(top.index));
  } else {
    top.expecting_key = true;
    current_key_.reset();
  }
}

}  // namespace zarvo::processors
