// The index stage of a stream: one index file per stream, named after the content's digest,
// holding the stream's nmers and the content's identity in its metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace zarvo::pipeline {

// directory + "/" + lowercase hex digest + suffix; the directory is the configured path with one
// trailing "/" removed, or "." when that leaves nothing.
std::string index_file_name(const config::CqfSettings& cqf, const std::vector<uint8_t>& digest);

// How an index error reads in the stage's warnings. The embedding layer may set the form its
// callers know from the index's own interface (for example the type of error it reports there,
// before the message); by default the message alone. Set once, before streams run.
using ErrorTextForm = std::string (*)(const std::string& message);
void set_index_error_text_form(ErrorTextForm form);

// Writes the index file when index writing is enabled and there are nmers; `api_id`, when the stream
// names one, is the file's record. Problems with the file
// or its metadata are printed as warnings. The result is the file name when index writing is
// enabled, else nothing.
std::optional<std::string> run_index_stage(const config::CqfSettings& cqf,
                                           const std::vector<uint8_t>& digest,
                                           const std::vector<uint64_t>& nmers,
                                           const std::optional<std::string>& api_id);

}  // namespace zarvo::pipeline
