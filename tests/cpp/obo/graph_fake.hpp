// A local stand-in for the graph service: answers every graph query with `answer` (or fails with
// `error`) and remembers the bodies it was sent. Installed for the lifetime of the object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "obo/graph_service_seam.hpp"

namespace obo_test {

struct FakeGraph {
  static inline nlohmann::json answer;
  static inline std::optional<zarvo::service::ApiError> error;
  static inline std::vector<nlohmann::json> bodies;

  static zarvo::runtime::Task<zarvo::util::Result<nlohmann::json, zarvo::obo::GraphServiceError>> transport(
      nlohmann::json body) {
    bodies.push_back(body);
    if (error) co_return zarvo::util::Fail(*error);
    co_return answer;
  }
  // By default the service knows nothing about the nmers.
  explicit FakeGraph(nlohmann::json a = nlohmann::json{{"edges", nlohmann::json::array()},
                                                       {"nmer_map", nlohmann::json::object()}},
                     std::optional<zarvo::service::ApiError> e = std::nullopt) {
    answer = std::move(a);
    error = std::move(e);
    bodies.clear();
    zarvo::obo::set_graph_transport(&FakeGraph::transport);
  }
  ~FakeGraph() { zarvo::obo::set_graph_transport(nullptr); }
};

}  // namespace obo_test
