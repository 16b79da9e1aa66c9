// The one rule for "valid Unicode text" in bytes: well-formed UTF-8 with no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF (so no F5 to FF lead bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::util {

bool is_valid_utf8(std::string_view text);

// The environment variable `name` when it is set and valid UTF-8; nothing otherwise (an invalid
// value counts as absent, everywhere the library reads it).
std::optional<std::string> getenv_utf8(const char* name);

}  // namespace zarvo::util
