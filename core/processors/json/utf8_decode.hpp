// UTF-8 checking and lossy decoding for the JSON stage.
//
// The rules are those of a strict UTF-8 decoder: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. The fault description and the replacement follow the usual
// "maximal subpart" practice:
//
//   - `validate` reports the first fault: where the valid text ends and how many bytes form the
//     invalid sequence, or that the input ends inside a sequence that was valid so far;
//   - `decode_lossy` replaces every invalid sequence (the longest prefix of a sequence that was
//     still valid, at least one byte) and an unfinished sequence at the end by one U+FFFD.
//
//   auto fault = utf8::validate(bytes);
//   if (fault) print_line(fault->describe());   // "invalid utf-8 sequence of 1 bytes from index 3"
//   std::string text; utf8::decode_lossy(bytes, text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zarvo::processors::utf8 {

struct Utf8Error {
  // Number of leading bytes that form valid UTF-8.
  size_t valid_up_to = 0;
  // Length (1 to 3) of the invalid sequence at `valid_up_to`; absent when the input ends inside a
  // sequence that was valid so far.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string describe() const;
};

// The first fault of `bytes`, or nothing when all of it is valid UTF-8.
std::optional<Utf8Error> validate(std::span<const uint8_t> bytes);

// Appends the text of `bytes` to `out`, each invalid sequence replaced by U+FFFD (EF BF BD).
void decode_lossy(std::span<const uint8_t> bytes, std::string& out);

}  // namespace zarvo::processors::utf8
