// Graph lookup of nmers: which edges an nmer belongs to and which users each edge allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "obo/graph_service_seam.hpp"
#include "obo/obo_types.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

using GraphMaps = std::pair<NmerToEdges, EdgeToAuth>;

// The request body {"qlist": [nmers...]}.
nlohmann::json graph_query_body(const std::vector<std::int64_t>& nmers);

// Asks the service about the nmers; the parsed answer or the service error, unchanged.
runtime::Task<util::Result<nlohmann::json, GraphServiceError>> query_graph(std::vector<std::int64_t> nmers);

// Turns a service answer into the two maps. Errors: "Invalid edges format in response",
// "Missing nmer_map in response", and "Unreadable graph answer: {what}" for any other answer
// that is not the documented shape ({"edges": [{"edge": name, "auth.allow": [user names] or
// null}], "nmer_map": {nmer: [edge names]}}; "nmer_map" may be left out when "edges" is empty):
// such an answer decides nothing, so it fails the lookup instead of counting as "no restriction".
util::Result<GraphMaps, GraphServiceError> parse_graph_answer(const nlohmann::json& answer);

// query_graph + parse_graph_answer, with its progress lines.
runtime::Task<util::Result<GraphMaps, GraphServiceError>> nmer_graph_lookup(std::vector<std::int64_t> nmers);

// Stateless rule: may `user` see an edge whose allow list is `allow`?
struct Authorizer {
  bool evaluate(const std::optional<std::vector<std::string>>& allow, std::string_view user) const;
};

// The nmer keys of `maps` that `user` may not see: an nmer is hidden when any of its edges refuses.
std::vector<std::string> nmers_to_redact(const GraphMaps& maps, std::string_view user);

}  // namespace zarvo::obo
