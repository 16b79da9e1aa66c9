/*
 * Reads the type/subtype part of a Content-Type value: the text before the first ';', with spaces
 * and tabs trimmed. has_media_type_form checks that part as token, '/', token. media_type_essence
 * lowercases it. is_media_type compares that lowercase essence with the caller's string exactly,
 * so the caller must pass lowercase.
 */
#include "util/media_type.hpp"

#include "util/ascii.hpp"

namespace zarvo::util {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// The type/subtype part, without parameters and surrounding blanks, as written.
std::string_view essence_as_written(std::string_view content_type) {
  // With no ';', find returns npos and substr(0, npos) keeps the whole value.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && is_blank(essence.front())) essence.remove_prefix(1);
  while (!essence.empty() && is_blank(essence.back())) essence.remove_suffix(1);
  return essence;
}

}  // namespace

bool has_media_type_form(std::string_view content_type) {
  const std::string_view essence = essence_as_written(content_type);
  const size_t slash = essence.find('/');
  // Splits at the first '/', so "a/b/c" fails because '/' is not a token character; "text/" fails
  // because an empty side is no token.
  return slash != std::string_view::npos && is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

std::string media_type_essence(std::string_view content_type) {
  return ascii_lowercase(essence_as_written(content_type));
}

bool is_media_type(std::string_view content_type, std::string_view type_subtype) {
  return media_type_essence(content_type) == type_subtype;
}

}  // namespace zarvo::util
