// Values that one stream run hands back to its caller, chunk by chunk and at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::pipeline {

using Bytes = std::vector<uint8_t>;

// The call's identity and content type after defaults.
struct StreamArgs {
  std::string mime_type = "application/octet-stream";
  std::string direction = "request";
  std::string api_user = "DISABLED";
  std::string api_id = "DISABLED";
  std::string obo_user;
  std::string obo_api;
};

// One block's fingerprint, as the fingerprints dictionary keys it (unsigned).
struct Fingerprint {
  uint64_t nmer;
  Bytes block;
};

// The stream's OBO identity after one OBO call, and the nmers that call asked to redact.
struct OboUpdate {
  std::string user;
  std::string api;
  std::vector<std::string> redact_nmers;  // empty: keep the previous list
};

// What one step of the stream produced, in the order the caller must apply it.
struct StepOutput {
  std::vector<nlohmann::json> json_values;  // cumulative flat objects (JSON path)
  std::vector<Fingerprint> fingerprints;    // gathering order; later entries replace earlier ones
  std::vector<OboUpdate> obo_updates;       // one per OBO call made
};

using NmerToEdges = std::unordered_map<std::string, std::vector<std::string>>;
using EdgeToAuth = std::unordered_map<std::string, std::optional<std::vector<std::string>>>;

struct GraphMaps {
  NmerToEdges nmer_to_edges;
  EdgeToAuth edge_to_auth;
};

}  // namespace zarvo::pipeline
