// The one service call of the graph lookup: POST of a JSON body to "/v1/graph/query".
//
// By default the request goes through the service client's JSON POST (service::post_json, with
// its retries and error mapping); the transport can be replaced (tests use a local function).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "service/api_error.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

// The service client's error, passed on unchanged.
using GraphServiceError = service::ApiError;

// The display text of an error.
inline std::string graph_error_text(const GraphServiceError& error) { return error.display(); }

// An error of kind Other carrying `text` (used for malformed answers).
inline GraphServiceError graph_other_error(std::string text) { return service::ApiError::other(std::move(text)); }

inline constexpr const char* kGraphQueryPath = "/v1/graph/query";

// Sends `body` with the service client's JSON POST to kGraphQueryPath: the parsed answer or the
// client's error.
runtime::Task<util::Result<nlohmann::json, GraphServiceError>> post_graph_query(nlohmann::json body);

using GraphTransport =
    std::function<runtime::Task<util::Result<nlohmann::json, GraphServiceError>>(nlohmann::json body)>;

// Replaces the transport used by post_graph_query (an empty function restores the default).
void set_graph_transport(GraphTransport transport);

// Whether a graph query can be sent at all: a transport is set, or the service client is.
bool graph_service_configured();

}  // namespace zarvo::obo
