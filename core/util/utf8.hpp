// The one rule for "valid Unicode text" in bytes: well-formed UTF-8 with no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF (so no C0, C1 or F5 to FF lead bytes).
// Every checker and lossy decoder of the library goes through this module.
//
// Faults and replacements follow the usual "maximal subpart" practice:
//   - `utf8_fault` reports the first fault: where the valid text ends and how many bytes form the
//     invalid sequence, or that the input ends inside a sequence that was valid so far;
//   - `decode_utf8_lossy` replaces every invalid sequence (the longest prefix of a sequence that
//     was still valid, at least one byte) and an unfinished sequence at the end by one U+FFFD.
//
//   if (auto fault = util::utf8_fault(bytes)) print_line(fault->describe());
//   std::string text; util::decode_utf8_lossy(bytes, text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::util {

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
std::optional<Utf8Error> utf8_fault(std::span<const uint8_t> bytes);

bool is_valid_utf8(std::string_view text);

// Length (0 to 3) of the character that `bytes` ends in the middle of: a suffix that is the
// valid beginning of a multi-byte sequence the input ends before completing. A reader whose
// input comes in pieces keeps those bytes for the next piece, so that a character split between
// pieces is read whole.
size_t incomplete_utf8_tail(std::span<const uint8_t> bytes);

// Appends the text of `bytes` to `out`, each invalid sequence replaced by U+FFFD (EF BF BD).
void decode_utf8_lossy(std::span<const uint8_t> bytes, std::string& out);

// `text` with each invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The environment variable `name` when it is set and valid UTF-8; nothing otherwise (an invalid
// value counts as absent, everywhere the library reads it).
std::optional<std::string> getenv_utf8(const char* name);

}  // namespace zarvo::util
