// Lower-case hexadecimal text: the library's one digit table and the forms built on it.
//
//   to_hex(bytes)    "00ff10"  two digits per byte (digests, identifiers)
//   to_hex(255u)     "ff"      a number without leading zeros ("0" for zero)
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zarvo::util {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends the two digits of `byte`.
inline void append_hex(std::string& out, uint8_t byte) {
  out.push_back(kLowerHexDigits[byte >> 4]);
  out.push_back(kLowerHexDigits[byte & 0x0F]);
}

std::string to_hex(std::span<const uint8_t> bytes);

std::string to_hex(uint64_t value);

}  // namespace zarvo::util
