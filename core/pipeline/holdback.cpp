/*
 * Keeps a stream's unreleased bytes in one string that starts at wire position released_, with the
 * redactions to make as disjoint edits keyed by their wire start. redact() turns each span of a
 * hidden block into an edit through add_edit(), which merges overlapping ones. release() copies
 * the held bytes, putting each edit's replacement in place of its range, then drops what it
 * returned, so held_, edits_ and released_ move forward together.
 */
#include "pipeline/holdback.hpp"

#include <algorithm>

#include "obo/obo_processor.hpp"

namespace zarvo::pipeline {

void Holdback::append(ChunkView chunk) { held_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); }

void Holdback::add_edit(uint64_t begin, uint64_t end, std::string replacement) {
  // Bytes already released can no longer change, so a span lying wholly before released_ becomes
  // empty and is dropped.
  begin = std::max(begin, released_);
  if (begin >= end) return;
  // Merge with the redactions it overlaps (a character two blocks share, or a block cut twice
  // over the same bytes): the one that starts first gives the marker.
  auto it = edits_.upper_bound(begin);
  // An edit that starts before `begin` but ends after it overlaps as well.
  if (it != edits_.begin() && std::prev(it)->second.end > begin) --it;
  while (it != edits_.end() && it->first < end) {
    // The earlier start keeps its marker; at an equal start a non-empty replacement wins. Example:
    // held edit [10,20) with a marker, new span [15,25) with none, gives one edit [10,25) with the
    // marker.
    if (it->first < begin || (it->first == begin && replacement.empty())) {
      replacement = std::move(it->second.replacement);
      begin = it->first;
    }
    end = std::max(end, it->second.end);
    it = edits_.erase(it);
  }
  edits_.emplace(begin, Edit{end, std::move(replacement)});
}

void Holdback::redact(std::span<const textview::WireSpan> spans, size_t block_size) {
  bool first = true;
  for (const auto& span : spans) {
    add_edit(span.begin, span.end, first ? obo::get_redact_string(block_size) : std::string());
    first = false;
  }
}

std::string Holdback::release(uint64_t up_to) {
  up_to = std::min(up_to, received());
  // A redaction must go out whole.
  auto straddling = edits_.lower_bound(up_to);
  // Pulls up_to back to the start of an edit that crosses it.
  if (straddling != edits_.begin() && std::prev(straddling)->second.end > up_to) up_to = std::prev(straddling)->first;
  if (up_to <= released_) return std::string();
  std::string out;
  out.reserve(static_cast<size_t>(up_to - released_));
  uint64_t at = released_;
  auto edit = edits_.begin();
  while (edit != edits_.end() && edit->first < up_to) {
    // Offsets into held_ are wire positions minus released_.
    out.append(held_, static_cast<size_t>(at - released_), static_cast<size_t>(edit->first - at));
    out.append(edit->second.replacement);
    at = edit->second.end;
    edit = edits_.erase(edit);
  }
  out.append(held_, static_cast<size_t>(at - released_), static_cast<size_t>(up_to - at));
  held_.erase(0, static_cast<size_t>(up_to - released_));
  released_ = up_to;
  return out;
}

}  // namespace zarvo::pipeline
