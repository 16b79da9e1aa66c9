// The service-client steps of configure: registering hosts and credentials and applying the
// request parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace zarvo::py {

struct RequestParameters {
  std::optional<uint64_t> timeout_secs;
  std::optional<uint64_t> max_retries;
  std::optional<double> initial_backoff;
  std::optional<double> backoff_factor;
};

// Initialises the client with the key (or "DQZ_API_KEY") and the hosts, then applies the
// parameters. Failures are printed and returned, one line each; nothing is raised.
runtime::Task<std::vector<std::string>> set_up_service_client(std::optional<std::string> api_key,
                                          std::vector<std::string> hosts, RequestParameters parameters);

// Applies the parameters when the client is initialised (printing a failure).
runtime::Task<void> apply_request_parameters_if_initialized(RequestParameters parameters);

}  // namespace zarvo::py
