// Content of a stream in release mode that is not decided yet, and how decided content is
// redacted before it goes out.
//
// Plain content is decided block by block: everything up to the chunker's last cut is covered by
// blocks that have been checked, and only the chunker's pending tail (at most one block) waits.
// JSON content is decided string value by string value, because the blocks of a value are cut
// only once the value is complete: everything before the string still open waits for nothing,
// the open string waits for its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "obo/obo_types.hpp"
#include "pipeline/chunk_source.hpp"

namespace zarvo::pipeline {

class Holdback {
 public:
  explicit Holdback(bool json) : json_(json) {}

  void append(ChunkView chunk);
  size_t size() const { return held_.size(); }

  // JSON: how many held bytes lie before the string that is still open (all when none is open).
  size_t before_open_string() const { return open_string_ ? open_start_ : held_.size(); }

  // Removes the first `n` held bytes and returns them, with every block in `blocks` replaced by
  // its redaction marker as the decisions replace them (obo::redact_blocks). JSON text is matched
  // against the contents of its strings as the JSON stage reads them (a backslash keeps the byte
  // after it), so an escaped spelling of a block is replaced too.
  std::string release(size_t n, const obo::NmerMap& blocks);

 private:
  bool json_;
  std::string held_;
  // The JSON scanner's view of the held bytes.
  bool open_string_ = false;
  bool escape_ = false;
  size_t open_start_ = 0;  // offset in held_ of the open string's quote
};

// Every occurrence of `block` inside the strings of JSON text `text` replaced by `marker`.
std::string replace_in_json_strings(std::string_view text, std::string_view block, std::string_view marker);

}  // namespace zarvo::pipeline
