/*
 * Renders a byte span or a 64-bit number as lower-case hexadecimal using the shared digit table.
 */
#include "util/hex.hpp"

namespace zarvo::util {

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) append_hex(out, b);
  return out;
}

std::string to_hex(uint64_t value) {
  char buf[16];
  size_t i = sizeof(buf);
  // Digits fill the buffer from the back, lowest nibble first; do-while makes zero yield "0".
  do {
    buf[--i] = kLowerHexDigits[value & 0x0F];
    value >>= 4;
  } while (value != 0);
  return std::string(buf + i, sizeof(buf) - i);
}

}  // namespace zarvo::util
