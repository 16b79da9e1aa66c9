// ASCII case folding: only 'A'-'Z' change, every other byte (UTF-8 included) stays as it is.
//
//   if (util::ascii_lowercase(name) == "ae") ...
#pragma once

#include <string>
#include <string_view>

namespace zarvo::util {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text);

}  // namespace zarvo::util
