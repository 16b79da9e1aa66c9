// The one service call of the graph lookup: POST of a JSON body to "/v1/graph/query".
//
// The service client proper lives in service/; this seam keeps the graph lookup independent of
// how that client is built and lets the transport be replaced (tests use a local function).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

// The service client's error as the graph lookup passes it on: its display text.
using GraphServiceError = std::string;

// The display text of an error.
inline const std::string& graph_error_text(const GraphServiceError& error) { return error; }

// An error of kind "other" carrying `text` (used for malformed answers).
inline GraphServiceError graph_other_error(std::string text) { return text; }

inline constexpr const char* kGraphQueryPath = "/v1/graph/query";

// Sends `body` with the service client's JSON POST to kGraphQueryPath: the parsed answer or the
// client's error.
runtime::Task<util::Result<nlohmann::json, GraphServiceError>> post_graph_query(nlohmann::json body);

using GraphTransport =
    std::function<runtime::Task<util::Result<nlohmann::json, GraphServiceError>>(nlohmann::json body)>;

// Replaces the transport used by post_graph_query (an empty function restores the default).
void set_graph_transport(GraphTransport transport);

}  // namespace zarvo::obo
