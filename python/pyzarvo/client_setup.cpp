/*
 * Sets up the service client from an explicit key or, failing that, from the key read from
 * DQZ_API_KEY, and then applies the request parameters. When neither key is present, nothing is
 * initialised and no problem is returned. Client failures are printed and returned as a one-line
 * list rather than raised, so configure can collect them. Parameters are applied only after a
 * successful initialise, or to a client that is already initialised.
 */
#include "client_setup.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "config/env.hpp"
#include "service/api_config.hpp"
#include "util/output.hpp"

namespace zarvo::py {
namespace {

// An update failure is only printed; it never reaches the problem list that the callers return.
void apply_parameters(const RequestParameters& p) {
  auto status = service::update_config_parameters(p.timeout_secs, p.max_retries, p.initial_backoff,
                                                  p.backoff_factor);
  if (!status)
    util::print_line(fmt::format("Failed to update API configuration parameters: {}. Using defaults.",
                                 status.error().display()));
}

// Initialises the client with `key`; prints `failure` (with the client error) when that fails and
// returns the problem.
std::vector<std::string> initialize_with(const std::string& key, const std::vector<std::string>& hosts,
                                         const RequestParameters& parameters, const char* failure) {
  auto status = service::initialize(key, hosts);
  if (!status) {
    // `failure` is a runtime format string whose single {} receives the client error text.
    util::print_line(fmt::format(fmt::runtime(failure), status.error().display()));
    return {fmt::format("the service client could not be set up: {}", status.error().display())};
  }
  apply_parameters(parameters);
  return {};
}

}  // namespace

runtime::Task<std::vector<std::string>> set_up_service_client(std::optional<std::string> api_key,
                                                               std::vector<std::string> hosts,
                                                               RequestParameters parameters) {
  // An explicit key wins, and the environment is read only when api_key is absent.
  if (api_key) {
    co_return initialize_with(*api_key, hosts, parameters,
                              "Failed to initialize API configuration: {}. Continuing with offline mode.");
  }
  if (auto env_key = config::env::read_text("DQZ_API_KEY")) {
    co_return initialize_with(*env_key, hosts, parameters,
                              "Failed to initialize API configuration from environment: {}. Continuing with offline mode.");
  }
  // With no key anywhere, the hosts are ignored and the client stays uninitialised without any
  // reported problem.
  co_return std::vector<std::string>{};
}

runtime::Task<void> apply_request_parameters_if_initialized(RequestParameters parameters) {
  // With no initialised client, the parameters are silently dropped.
  if (service::is_initialized()) apply_parameters(parameters);
  co_return;
}

}  // namespace zarvo::py
