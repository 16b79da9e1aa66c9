#include "pipeline/holdback.hpp"

#include <algorithm>

#include "obo/obo_processor.hpp"

namespace zarvo::pipeline {

void Holdback::append(ChunkView chunk) {
  const size_t base = held_.size();
  held_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (!json_) return;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = static_cast<char>(chunk[i]);
    if (!open_string_) {
      if (c == '"') {
        open_string_ = true;
        open_start_ = base + i;
      }
    } else if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      open_string_ = false;
    }
  }
}

std::string Holdback::release(size_t n, const obo::NmerMap& blocks) {
  n = std::min(n, held_.size());
  std::string out = held_.substr(0, n);
  held_.erase(0, n);
  if (open_string_) open_start_ -= std::min(open_start_, n);
  return obo::redact_blocks(out, blocks, json_ ? replace_in_json_strings : obo::replace_all);
}

namespace {

// Replaces the occurrences of `block` in one string's contents raw[begin, end) and appends the
// result to `out`.
void replace_in_string(std::string_view raw, std::string_view block, std::string_view marker, std::string& out) {
  if (raw.find('\\') == std::string_view::npos) {
    out += obo::replace_all(raw, block, marker);
    return;
  }
  // Each byte of the contents as the JSON stage reads it, with the offset of its spelling.
  std::string read;
  std::vector<size_t> spelled_at;
  for (size_t i = 0; i < raw.size(); ++i) {
    spelled_at.push_back(i);
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    read.push_back(raw[i]);
  }
  spelled_at.push_back(raw.size());
  size_t copied = 0;  // raw bytes already in `out`
  for (size_t at = read.find(block); at != std::string::npos; at = read.find(block, at + block.size())) {
    out.append(raw.substr(copied, spelled_at[at] - copied));
    out.append(marker);
    copied = spelled_at[at + block.size()];
  }
  out.append(raw.substr(copied));
}

}  // namespace

std::string replace_in_json_strings(std::string_view text, std::string_view block, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, quote + 1 - i));
    // The string's contents end at the next quote that no backslash keeps.
    size_t end = quote + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    replace_in_string(text.substr(quote + 1, end - quote - 1), block, marker, out);
    if (end < text.size()) out.push_back('"');
    i = end + 1;
  }
  return out;
}

}  // namespace zarvo::pipeline
