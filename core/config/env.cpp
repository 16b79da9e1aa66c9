/*
 * Turns environment variables into the configuration's text, integer and flag values. read_text
 * fetches a variable, the parse functions check its text, and the read_* helpers chain the two, so
 * an unset, non-UTF-8 or unparsable variable comes back as nullopt.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <limits>

namespace zarvo::config::env {

std::optional<std::string> read_text(const char* name) { return util::getenv_utf8(name); }

namespace {

std::optional<uint64_t> parse_bounded(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;  // "", "+"
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Rejects before multiplying, so the value never wraps. With max 4294967295 and value
    // 429496729, digit 5 passes ((max-5)/10 = 429496729) and gives exactly max, while digit 6
    // fails.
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
  // Bounded by the 32-bit maximum, so the narrowing cast below cannot truncate.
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
