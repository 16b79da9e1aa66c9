/*
 * Builds a lowercased copy of text, folding only ASCII letters.
 */
#include "util/ascii.hpp"

namespace zarvo::util {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zarvo::util
