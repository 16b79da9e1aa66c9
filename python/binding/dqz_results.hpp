// DqzResults: what stream_process resolves to. Made only by stream_process.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/stream_types.hpp"

namespace zarvo::py {

struct DqzResults {
  std::vector<uint8_t> sha256;
  nanobind::list input_blocks;
  std::optional<nanobind::list> json;
  nanobind::dict fingerprints;
  std::optional<nanobind::dict> obo;
  std::optional<std::string> index_filename;
  pipeline::NmerToEdges nmer_to_edges;
  pipeline::EdgeToAuth edge_to_auth;
};

}  // namespace zarvo::py
