// Plain records shared by the OBO operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvo::obo {

// Raw content bytes (a chunk, or one nmer's block as it occurs in the chunk).
using Bytes = std::string;

// chunk_dict: nmer identifier (the fingerprint as a signed 64-bit integer) to the bytes of its
// block. Iterated in key order ("map order").
using NmerMap = std::map<std::int64_t, Bytes>;

// Graph lookup maps. nmer text exactly as the service wrote it -> edge names in the service's
// order (never empty); edge name -> the users allowed on it (nullopt: no restriction).
using NmerToEdges = std::unordered_map<std::string, std::vector<std::string>>;
using EdgeToAuth = std::unordered_map<std::string, std::optional<std::vector<std::string>>>;

// The outcome of one OBO decision.
struct OboAuthResult {
  std::string user_name;                  // the user the content is handled for
  std::string api_id;                     // the API the content is handled for
  std::vector<std::string> redact_nmers;  // decimal nmer identifiers to hide, each once, no order

  bool operator==(const OboAuthResult&) const = default;
};

// What a decision fell back for (the metrics count decisions by it).
enum class Fallback : std::uint8_t { None, Database, Graph, NoService, Budget };

// Why a decision fell back to a default, for callers that must not go on with the default: the
// first cause met (a database that could not answer, a graph lookup that failed). Texts name the
// cause and carry no secret.
struct DecisionFaults {
  std::optional<std::string> cause;
  Fallback kind = Fallback::None;

  void note(std::string text, Fallback why) {
    if (cause) return;
    cause = std::move(text);
    kind = why;
  }
};

}  // namespace zarvo::obo
