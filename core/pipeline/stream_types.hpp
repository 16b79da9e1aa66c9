// Values that one stream run hands back to its caller, chunk by chunk and at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "processors/ae/ae_chunk_processor.hpp"
#include "processors/json/flat_object_changes.hpp"

namespace zarvo::pipeline {

using Bytes = std::vector<uint8_t>;

enum class Direction { request, response };

// "request" or "response", as the database and the callers spell it.
std::string_view direction_name(Direction direction);
// The direction a text names; nullopt for any other text.
std::optional<Direction> parse_direction(std::string_view text);

// The call's identity and content type after defaults, parsed once where the call comes in.
struct StreamArgs {
  std::string mime_type = "application/octet-stream";
  Direction direction = Direction::request;
  // The caller and its API; none when the call names none (the text "DISABLED" names none too).
  std::optional<std::string> api_user;
  std::optional<std::string> api_id;
  std::string obo_user;
  std::string obo_api;

  // Both caller and API named: OBO can decide for the stream.
  bool named() const { return api_user.has_value() && api_id.has_value(); }
};

// The stream's OBO identity after one OBO call, and the nmers that call asked to redact.
struct OboUpdate {
  std::string user;
  std::string api;
  std::vector<std::string> redact_nmers;  // empty: keep the previous list
};

// What one or more steps of the stream produced; each list is applied in its own order. The
// three lists go to separate containers, so steps may share one StepOutput.
struct StepOutput {
  // JSON path: the cumulative flat objects, each as its changes from the one before.
  std::vector<processors::FlatObjectChanges> json_snapshots;
  // How many of json_snapshots were already handed back (ChunkSource::snapshots_ready); their
  // values stay, as the texts being cut refer to them.
  size_t json_handed_back = 0;
  processors::BlockList blocks;             // nmer (unsigned) -> block; later entries replace earlier ones
  std::vector<OboUpdate> obo_updates;       // one per OBO call made

  void clear() {
    json_snapshots.clear();
    json_handed_back = 0;
    blocks.clear();
    obo_updates.clear();
  }
};

using NmerToEdges = std::unordered_map<std::string, std::vector<std::string>>;
using EdgeToAuth = std::unordered_map<std::string, std::optional<std::vector<std::string>>>;

struct GraphMaps {
  NmerToEdges nmer_to_edges;
  EdgeToAuth edge_to_auth;
};

}  // namespace zarvo::pipeline
