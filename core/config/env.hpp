// Reading and parsing process environment variables for the configuration.
//
// Value kinds:
//   text    - any value that is valid UTF-8 (the empty value included), taken verbatim;
//   integer - an optional leading '+' then one or more decimal digits, within the field's width;
//   flag    - true for exactly "1" or a value whose lower-case form is "true", false otherwise.
// A variable that is not set, or whose value is not valid UTF-8, is treated as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace zarvo::config::env {

using util::is_valid_utf8;  // the library's one rule for valid text

// The variable's value when it is set and valid UTF-8; otherwise nullopt.
std::optional<std::string> read_text(const char* name);

// Integer parsing: nullopt for anything that is not "+"? followed by digits, or that overflows.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);

// Flag evaluation of a (valid UTF-8) value.
//
// The rule is "exactly 1, or full Unicode lower-casing gives exactly true". No character outside
// ASCII lower-cases to any of the letters t, r, u, e (the only non-ASCII characters whose lower
// case contains ASCII at all are U+212A KELVIN SIGN -> "k" and U+0130 -> "i" + U+0307), and
// lower-casing never drops a character. So a value lower-cases to "true" exactly when it is four
// ASCII bytes equal to "true" ignoring ASCII case; anything with a non-ASCII byte is false. That is
// what is implemented, without a Unicode case table.
bool parse_flag(std::string_view text);

// Convenience readers: nullopt when the variable is unusable or (for integers) does not parse.
std::optional<uint64_t> read_u64(const char* name);
std::optional<uint32_t> read_u32(const char* name);
std::optional<bool> read_flag(const char* name);

}  // namespace zarvo::config::env
