/*
 * Encodes bytes as %XX with upper-case digits, choosing bytes with a caller's predicate, and
 * decodes %XX escapes back to bytes. percent_encode_all_reserved leaves only RFC 3986 unreserved
 * bytes literal.
 */
#include "util/percent.hpp"

namespace zarvo::util {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void percent_encode_into(std::string& out, std::string_view text, PercentEncodeSet encode) {
  static constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned so bytes above 0x7F index the digit table by their value: 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (encode(c)) {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_encode_all_reserved(std::string_view text) {
  std::string out;
  percent_encode_into(out, text, [](unsigned char c) { return !is_url_unreserved(c); });
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two following hex digits is copied literally, so "%4G" and a trailing "%4"
    // stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Together with the loop's ++i, this moves past the whole three-character escape.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zarvo::util
