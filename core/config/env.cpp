#include "config/env.hpp"

#include <cstdlib>
#include <limits>

namespace zarvo::config::env {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte in lead position, C0/C1 overlong leads, F5..FF
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> read_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view view(value);
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> read_text_either(const char* first, const char* second) {
  if (auto v = read_text(first)) return v;
  return read_text(second);
}

namespace {

std::optional<uint64_t> parse_bounded(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;  // "", "+"
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
  return parse_bounded(text, std::numeric_limits<uint64_t>::max());
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto v = parse_bounded(text, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool parse_flag(std::string_view text) {
  if (text == "1") return true;
  static constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;  // non-ASCII bytes never match
  }
  return true;
}

std::optional<uint64_t> read_u64(const char* name) {
  auto v = read_text(name);
  return v ? parse_u64(*v) : std::nullopt;
}

std::optional<uint32_t> read_u32(const char* name) {
  auto v = read_text(name);
  return v ? parse_u32(*v) : std::nullopt;
}

std::optional<bool> read_flag(const char* name) {
  auto v = read_text(name);
  if (!v) return std::nullopt;
  return parse_flag(*v);
}

}  // namespace zarvo::config::env
