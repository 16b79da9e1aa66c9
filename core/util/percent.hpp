// Percent-encoding of URL components: the one encoder and decoder of the library. Which bytes are
// encoded is the caller's choice of set (a predicate over one byte); encoded bytes are written as
// "%" and two upper-case hexadecimal digits.
//
//   percent_encode_into(out, "a b", [](unsigned char c) { return c == ' '; });  // "a%20b"
#pragma once

#include <string>
#include <string_view>

namespace zarvo::util {

// True for the bytes that a byte set encodes.
using PercentEncodeSet = bool (*)(unsigned char);

// RFC 3986 unreserved characters: ASCII letters, digits, "-", ".", "_" and "~".
bool is_url_unreserved(unsigned char c);

// Appends `text` to `out`, each byte in `encode` written as "%XX".
void percent_encode_into(std::string& out, std::string_view text, PercentEncodeSet encode);

// `text` with every byte but the unreserved characters encoded.
std::string percent_encode_all_reserved(std::string_view text);

// `text` with each "%" followed by two hexadecimal digits (either case) replaced by that byte;
// any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zarvo::util
