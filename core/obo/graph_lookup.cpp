/*
 * Builds a graph query for a list of nmers, sends it through post_graph_query and turns the answer
 * into two maps. The first maps an nmer key to its edge names; the second maps an edge name to its
 * allowed users. Every shape check that fails returns a GraphServiceError from graph_other_error,
 * and nmer_graph_lookup logs progress only around a successful parse. nmers_to_redact then runs
 * Authorizer over the maps to list the nmers a given user may not see.
 */
#include "obo/graph_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/output.hpp"

namespace zarvo::obo {

using runtime::Task;
using util::Fail;

// The nmers go out as JSON numbers, e.g. {"qlist": [12, 7]}, but come back as the keys of
// "nmer_map", so the maps are keyed by text.
nlohmann::json graph_query_body(const std::vector<std::int64_t>& nmers) {
  nlohmann::json qlist = nlohmann::json::array();
  for (std::int64_t nmer : nmers) qlist.push_back(nmer);
  return nlohmann::json{{"qlist", std::move(qlist)}};
}

Task<util::Result<nlohmann::json, GraphServiceError>> query_graph(std::vector<std::int64_t> nmers) {
  co_return co_await post_graph_query(graph_query_body(nmers));
}

namespace {

// The elements of `value` when it is an array of strings only.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& value) {
  // One element of any other type rejects the whole list; an empty array gives an empty vector,
  // not nullopt.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

GraphServiceError not_the_shape(std::string_view what) {
  return graph_other_error(fmt::format("Unreadable graph answer: {}", what));
}

}  // namespace

// An answer that is not the documented shape decides nothing: it is a failed lookup, never
// "nothing is restricted". Only an nmer's edge that the answer does not describe is unrestricted.
util::Result<GraphMaps, GraphServiceError> parse_graph_answer(const nlohmann::json& answer) {
  GraphMaps maps;
  if (!answer.is_object()) return Fail(not_the_shape("not an object"));
  auto edges = answer.find("edges");
  if (edges == answer.end()) return Fail(not_the_shape("no \"edges\""));
  if (!edges->is_array()) return Fail(graph_other_error("Invalid edges format in response"));
  auto nmer_map = answer.find("nmer_map");
  if (nmer_map == answer.end()) {
    // Without "nmer_map", an empty "edges" is the only answer accepted, and it yields two empty
    // maps.
    if (edges->empty()) return maps;
    return Fail(graph_other_error("Missing nmer_map in response"));
  }
  if (!nmer_map->is_object()) return Fail(not_the_shape("\"nmer_map\" is not an object"));

  for (const auto& [nmer, value] : nmer_map->items()) {
    auto names = string_list(value);
    if (!names) return Fail(not_the_shape("an \"nmer_map\" value is not a list of edge names"));
    // An nmer with no edges is left out of the first map; it could not be redacted anyway.
    if (!names->empty()) maps.first[nmer] = std::move(*names);
  }
  for (const auto& element : *edges) {
    // For a non-object element, both iterators are set to its end() only so that they exist; the
    // check below rejects that element before either is compared.
    auto edge = element.is_object() ? element.find("edge") : element.end();
    auto allow = element.is_object() ? element.find("auth.allow") : element.end();
    if (!element.is_object() || edge == element.end() || !edge->is_string() || allow == element.end())
      return Fail(not_the_shape("an \"edges\" element is not {\"edge\": name, \"auth.allow\": list}"));
    // A null allow list leaves the edge out of the second map. An empty list is stored, but
    // evaluate treats it as unrestricted too.
    if (allow->is_null()) continue;  // no list: no restriction, as an edge not described
    auto users = string_list(*allow);
    if (!users) return Fail(not_the_shape("an \"auth.allow\" is not a list of user names"));
    // A repeated edge name keeps the list of its last element.
    maps.second[edge->get<std::string>()] = std::move(*users);
  }
  return maps;
}

Task<util::Result<GraphMaps, GraphServiceError>> nmer_graph_lookup(std::vector<std::int64_t> nmers) {
  util::print_line(fmt::format("[INFO] Querying Zarvo API for {} nmers", nmers.size()));
  auto answer = co_await query_graph(std::move(nmers));
  if (!answer) co_return Fail(answer.error());
  auto maps = parse_graph_answer(*answer);
  // A failed parse is returned as it is, without the second progress line.
  if (!maps) co_return maps;
  util::print_line(fmt::format("[INFO] Processed {} nmer-to-edges mappings and {} edge-to-auth mappings",
                               maps->first.size(), maps->second.size()));
  co_return maps;
}

bool Authorizer::evaluate(const std::optional<std::vector<std::string>>& allow, std::string_view user) const {
  // nullopt or an empty list lets everyone in. Otherwise the list must contain "all" or the user's
  // exact name: ["all"] admits any user, and ["u1"] refuses "u2".
  if (!allow || allow->empty()) return true;
  return std::any_of(allow->begin(), allow->end(),
                     [&](const std::string& name) { return name == "all" || name == user; });
}

std::vector<std::string> nmers_to_redact(const GraphMaps& maps, std::string_view user) {
  // A static nullopt, so that the conditional below yields a const reference for an edge missing
  // from the second map, with no temporary.
  static const std::optional<std::vector<std::string>> kUnrestricted;
  Authorizer authorizer;
  std::vector<std::string> redact;
  for (const auto& [nmer, edges] : maps.first) {
    for (const auto& edge : edges) {
      auto entry = maps.second.find(edge);
      if (!authorizer.evaluate(entry == maps.second.end() ? kUnrestricted : entry->second, user)) {
        redact.push_back(nmer);
        // The first refusing edge decides, so each nmer is added at most once, in the iteration
        // order of the first map.
        break;
      }
    }
  }
  return redact;
}

}  // namespace zarvo::obo
