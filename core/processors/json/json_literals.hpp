// Literal tests and value typing of the JSON stage.
//
// The number grammar is that of a standard decimal-to-double conversion: an optional sign, then
// either digits with an optional fraction and an optional exponent (the digits before or after the
// point may be missing, not both; the exponent needs at least one digit), or one of "inf",
// "infinity", "nan" in any letter case. No surrounding white space, no hexadecimal, no separators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "processors/json/flat_object_changes.hpp"

namespace zarvo::processors {

// True when `text` is accepted by the decimal-to-double conversion described above.
bool is_float_text(std::string_view text);

// True for "true", "false", "null" and every text accepted by is_float_text: the scanner's test of
// a literal.
bool is_valid_literal(std::string_view text);

// A signed 64-bit decimal integer: optional '+' or '-', then one or more digits, no overflow.
std::optional<int64_t> parse_i64(std::string_view text);

// The value of a float text when it is finite (an underflow gives a signed zero); nothing for
// inf, nan, overflow, or a text that is not a float text.
std::optional<double> parse_finite_double(std::string_view text);

// Typing of a value text (processor step 5.2): "true", "false", "null" -> bool / null; a signed
// 64-bit integer -> integer; a finite double -> double; anything else -> the text as a string.
// A string's text is `text` itself (the caller keeps it, or points the value at its own copy).
FlatValue type_flat_value(std::string_view text);
// The same as a JSON value.
nlohmann::json type_value(std::string text);

}  // namespace zarvo::processors
