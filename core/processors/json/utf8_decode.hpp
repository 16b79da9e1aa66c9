// The JSON stage's names for the library's UTF-8 rule (util/utf8.hpp): `validate` reports the
// first fault of a chunk, `decode_lossy` appends it with each invalid sequence replaced by U+FFFD.
#pragma once

#include "util/utf8.hpp"

namespace zarvo::processors::utf8 {

using util::Utf8Error;
inline std::optional<Utf8Error> validate(std::span<const uint8_t> bytes) { return util::utf8_fault(bytes); }
inline void decode_lossy(std::span<const uint8_t> bytes, std::string& out) { util::decode_utf8_lossy(bytes, out); }

}  // namespace zarvo::processors::utf8
