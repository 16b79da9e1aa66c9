#include "util/media_type.hpp"

namespace zarvo::util {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string media_type_essence(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && is_blank(essence.front())) essence.remove_prefix(1);
  while (!essence.empty() && is_blank(essence.back())) essence.remove_suffix(1);
  std::string out(essence);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_media_type(std::string_view content_type, std::string_view type_subtype) {
  return media_type_essence(content_type) == type_subtype;
}

}  // namespace zarvo::util
