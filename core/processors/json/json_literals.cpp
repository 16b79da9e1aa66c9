/*
 * Tests bare literals and turns value texts into typed flat values for the JSON stage.
 * classify_float checks the decimal or inf/nan grammar once and hands back the unsigned digits and
 * the sign, and is_float_text, is_valid_literal and parse_finite_double all build on it.
 * type_flat_value tries boolean, null, 64-bit integer and finite double in that order and falls
 * back to a string, so a text takes the first kind that fits. to_json then maps each kind to the
 * matching JSON value.
 */
#include "processors/json/json_literals.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "util/ascii.hpp"

namespace zarvo::processors {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the text's side is lowered, so `lower` must already be in lower case; texts of different
// lengths never match.
bool equals_ignore_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (util::ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

enum class FloatKind { Invalid, Decimal, InfNan };

// Classifies `text` by the float grammar; for Decimal, `unsigned_part` receives the text without
// its sign and `negative` the sign.
FloatKind classify_float(std::string_view text, std::string_view* unsigned_part, bool* negative) {
  if (text.empty()) return FloatKind::Invalid;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign such as "-" or "+" is not a number.
  if (text.empty()) return FloatKind::Invalid;
  if (unsigned_part) *unsigned_part = text;
  if (negative) *negative = neg;

  size_t i = 0;
  const size_t n = text.size();
  size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  // Digits before and after the point are counted together, so ".5" and "5." pass, while "." alone
  // has no digits and falls through to the inf/nan test.
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  if (digits > 0) {
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < n && is_digit(text[i])) ++i, ++exp_digits;
      // An exponent marker needs at least one digit, so "1e" and "1e+" are rejected.
      if (exp_digits == 0) return FloatKind::Invalid;
    }
    if (i == n) return FloatKind::Decimal;
    return FloatKind::Invalid;
  }
  // Reached only when there are no mantissa digits; the sign was already stripped, so "-inf" and
  // "+NaN" also land here.
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity") ||
      equals_ignore_case(text, "nan")) {
    return FloatKind::InfNan;
  }
  return FloatKind::Invalid;
}

// Decimal exponent of the leading non-zero digit of a decimal text (sign removed, grammar already
// checked); used only to tell an overflow from an underflow.
long long leading_magnitude(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  long long int_digits = 0;        // digits before the point
  long long first_nonzero = -1;    // index among all mantissa digits
  long long index = 0;
  bool after_point = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!after_point) ++int_digits;
    if (c != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  long long exp = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < n; ++i) {
      // Capping the running value keeps a huge exponent from overflowing; past a billion, its
      // exact size does not change which side of zero the result falls on.
      if (exp < 1000000000LL) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // An all-zero mantissa has no leading digit, and the minimum makes it count as an underflow.
  if (first_nonzero < 0) return std::numeric_limits<long long>::min();  // zero
  // For "1.5e400" there is one integer digit, the first non-zero is at index 0 and the exponent is
  // 400, giving 400+1-1-0 = 400; for "0.001e-400" the first non-zero is at index 3, giving
  // -400+1-1-3 = -403.
  return exp + int_digits - 1 - first_nonzero;
}

}  // namespace

bool is_float_text(std::string_view text) {
  return classify_float(text, nullptr, nullptr) != FloatKind::Invalid;
}

bool is_valid_literal(std::string_view text) {
  return text == "true" || text == "false" || text == "null" || is_float_text(text);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A negative magnitude may reach 2^63 because it maps to the int64 minimum below; a positive one
  // stops at 2^63-1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test comes before the multiply, so the accumulator never passes the limit: value*10+d <=
    // limit exactly when value <= (limit-d)/10.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Unsigned subtraction wraps, so for "-9223372036854775808" the magnitude 2^63 becomes the int64
  // minimum.
  if (negative) return static_cast<int64_t>(0 - value);  // two's complement, covers -2^63
  return static_cast<int64_t>(value);
}

std::optional<double> parse_finite_double(std::string_view text) {
  std::string_view digits;
  bool negative = false;
  // Only Decimal goes on; inf and nan texts are turned away here, before any conversion.
  if (classify_float(text, &digits, &negative) != FloatKind::Decimal) return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity (not finite); too small rounds to zero.
    if (leading_magnitude(digits) > 0) return std::nullopt;
    value = 0.0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;  // cannot happen after the grammar check
  }
  // value != value is the NaN test; positive infinity is the only infinity to check because the
  // converted digits carry no sign.
  if (value != value || value == std::numeric_limits<double>::infinity()) return std::nullopt;
  // A negative underflow such as "-1e-400" yields -0.0.
  return negative ? -value : value;
}

FlatValue type_flat_value(std::string_view text) {
  FlatValue v;
  if (text == "true" || text == "false") {
    v.kind = FlatValue::Kind::Boolean;
    v.boolean = text == "true";
  } else if (text == "null") {
    v.kind = FlatValue::Kind::Null;
  } else if (auto i = parse_i64(text)) {
    v.kind = FlatValue::Kind::Integer;
    v.integer = *i;
  } else if (auto d = parse_finite_double(text)) {
    v.kind = FlatValue::Kind::Float;
    v.number = *d;
  } else {
    v.kind = FlatValue::Kind::String;
    // The view points into the caller's text, and the caller decides whether to copy it.
    v.text = text;
  }
  return v;
}

// The string parameter lives until the return, and to_json copies a String value's text out of it.
nlohmann::json type_value(std::string text) { return type_flat_value(text).to_json(); }

nlohmann::json FlatValue::to_json() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return boolean;
    case Kind::Integer:
      return integer;
    case Kind::Float:
      return number;
    case Kind::String:
      return std::string(text);
  }
  return nullptr;
}

}  // namespace zarvo::processors
