// The process-wide configuration of the service client: API key, chosen host, shared HTTP client,
// retry settings and request counters; host URL normalisation and the choice among several hosts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "service/api_error.hpp"
#include "service/http_client.hpp"
#include "util/result.hpp"

namespace zarvo::service {

struct RequestStats {
  std::uint64_t total_requests = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t total_retries = 0;
  bool operator==(const RequestStats&) const = default;
};

struct ApiConfig {
  std::optional<std::string> api_key;     // sent as "Bearer " + key
  std::optional<std::string> zarvo_host;  // normalised base URL
  std::shared_ptr<HttpClient> client;     // shared by every request
  RequestStats req_stats;
  std::uint64_t timeout_secs = 10;
  std::size_t max_retries = 10;
  double initial_backoff = 1.0;
  double backoff_factor = 1.5;
};

// The one ApiConfig of the process with its reader-writer lock. Created on first use and never
// destroyed. The lock is only held for short sections that never suspend.
struct ApiConfigSlot {
  std::shared_mutex lock;
  ApiConfig config;
};
ApiConfigSlot& api_config_slot();

// A copy of the whole configuration (taken under the read lock).
ApiConfig snapshot_api_config();

struct RetryParams {
  std::size_t max_retries;
  double initial_backoff;
  double backoff_factor;
};

// Sets the key and host from the arguments or from "DQZ_API_KEY" / "DQZ_ZARVO_HOST". With several
// hosts, the first that answers a connectivity test is kept. Blocking: the connectivity tests run
// on a runtime of their own (on a helper thread when called from inside a runtime).
util::Status<ApiError> initialize(std::string_view api_key,
                                  const std::vector<std::string>& zarvo_hosts);

// "example.com " -> "https://example.com"; "localhost:8080" -> "http://localhost:8080".
util::Result<std::string, ApiError> normalize_host_url(std::string_view host);

// True when GET url + "/v1/config" (no credentials, 3 s time-out) gets any answer or fails for a
// reason other than a connection failure or a time-out.
runtime::Task<bool> test_host_connectivity(std::string url);

bool is_initialized();
util::Result<std::string, ApiError> get_base_url();
util::Result<HeaderList, ApiError> create_auth_header();
RetryParams get_config_params();
RequestStats get_request_stats();

util::Status<ApiError> update_config_parameters(std::optional<std::uint64_t> timeout_secs,
                                                std::optional<std::size_t> max_retries,
                                                std::optional<double> initial_backoff,
                                                std::optional<double> backoff_factor);

}  // namespace zarvo::service
