/*
 * Holds the process's one service configuration and the calls that read and change it.
 * api_config_slot builds it on first use, with an HTTP client made from the default time-out;
 * readers copy fields under the shared lock, while initialize and update_config_parameters write
 * under the exclusive lock. initialize takes the key and host from its arguments or the
 * environment and normalises each host URL. With several hosts it tests them in list order on a
 * runtime driven from any thread, without holding the configuration lock; a separate mutex keeps
 * concurrent initialize calls in order.
 */
#include "service/api_config.hpp"
#include "runtime/process_wide.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "runtime/run_from_any_thread.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/worker_runtime.hpp"
#include "service/url.hpp"
#include "util/output.hpp"
#include "util/utf8.hpp"

namespace zarvo::service {

using runtime::Task;
using util::Fail;
using util::print_line;

namespace {

// About a century in seconds (3,153,600,000); capping to it keeps a huge unsigned value from being
// pushed out of the signed range of std::chrono::seconds.
constexpr std::uint64_t kLongestTimeoutSecs = 100ull * 365 * 24 * 3600;

// For example, 10 stays 10 s, while UINT64_MAX becomes 3,153,600,000 s.
std::chrono::steady_clock::duration timeout_from_secs(std::uint64_t secs) {
  return std::chrono::seconds(std::min(secs, kLongestTimeoutSecs));
}

// A client with `secs` as request time-out, else one with default settings, else a fatal error.
std::shared_ptr<HttpClient> build_client_or_die(std::uint64_t secs) {
  // Falls back to a client with the longest time-out, then aborts, so the caller always gets a
  // client.
  if (auto client = HttpClient::create(timeout_from_secs(secs))) return *client;
  if (auto client = HttpClient::create(timeout_from_secs(kLongestTimeoutSecs))) return *client;
  util::print_err_line("Client::new()");
  std::abort();
}

// Length of the Unicode white-space character that starts at `s[i]` (0 when there is none).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads past the end as 0, so a multi-byte sequence cut off at the end matches no pattern below,
  // none of which expects a zero byte.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c0 = b(i);
  // Tab, line feed, vertical tab, form feed, carriage return and space, each one byte.
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  // U+0085 and U+00A0, two bytes each.
  if (c0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(i + 1) == 0x80) {
    unsigned c2 = b(i + 2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes; for "a" followed by E3 80 80 it lands on
    // E3, white_space_at returns 3, and 1 + 3 equals the size, so the character is removed.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    std::size_t n = white_space_at(s, start);
    // A match that does not end exactly at the end of the view, or no match, stops the trimming.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

// Hosts are tested one after another; the first that passes is returned, and an empty list or no
// passing host gives nullopt.
Task<std::optional<std::string>> test_hosts_in_order(std::vector<std::string> hosts) {
  for (const auto& host : hosts) {
    print_line(fmt::format("initialize: Testing connectivity to {}...", host));
    if (co_await test_host_connectivity(host)) {
      print_line(fmt::format("initialize: Successfully connected to {}", host));
      co_return host;
    }
    print_line(fmt::format("[WARNING] Could not connect to {}", host));
  }
  co_return std::nullopt;
}

// The first host that answers, tested on a runtime of its own (driven by a helper thread when
// called from inside a runtime).
std::optional<std::string> choose_host(const std::vector<std::string>& hosts) {
  // Only a log line: run_from_any_thread decides itself how the tests are driven.
  if (runtime::in_runtime_context())
    print_line("initialize: Already in async context, using spawn_blocking for connectivity testing");
  auto chosen = runtime::run_from_any_thread<std::optional<std::string>>(
      [&hosts] { return test_hosts_in_order(hosts); });
  if (chosen) return std::move(*chosen);
  const runtime::RunFailure& failure = chosen.error();
  // Any failure other than no_runtime is reported as the testing thread failing; for no_runtime
  // the message depends on whether a helper thread was used.
  if (failure.kind != runtime::RunFailure::Kind::no_runtime)
    print_line("[WARNING] Connectivity testing thread panicked");
  else if (failure.on_helper_thread)
    print_line(fmt::format("[WARNING] Could not create runtime in blocking thread: {}", failure.what));
  else
    print_line("[WARNING] Could not create async runtime for connectivity testing");
  return std::nullopt;
}

bool has_control_character(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is allowed; other C0 controls and DEL are not, so a key holding "\r\n" makes
    // create_auth_header fail instead of producing a broken header.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// initialize runs its host tests without holding the configuration lock (so requests on the
// worker runtime never wait for them); this mutex keeps concurrent initialize calls in order.
std::mutex& initialize_mutex() {
  static std::mutex& m = runtime::process_wide<std::mutex>([](std::mutex& lock) { runtime::renew(lock); });
  return m;
}

}  // namespace

ApiConfigSlot& api_config_slot() {
  // Built once per process; the client takes the default timeout_secs of 10, and only the lock is
  // renewed, the configuration being kept.
  static ApiConfigSlot& slot = runtime::process_wide_made<ApiConfigSlot>(
      [] {
        auto* s = new ApiConfigSlot();
        s->config.client = build_client_or_die(s->config.timeout_secs);
        return s;
      },
      runtime::renew_lock(&ApiConfigSlot::lock));  // the configuration itself is kept
  return slot;
}

ApiConfig snapshot_api_config() {
  auto& slot = api_config_slot();
  // Returns a copy, so the caller holds no lock once it uses the values.
  std::shared_lock guard(slot.lock);
  return slot.config;
}

util::Result<std::string, ApiError> normalize_host_url(std::string_view host) {
  std::string text(trim_unicode_white_space(host));
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    if (text.starts_with("localhost") || text.starts_with("127.0.0.1")) text = "http://" + text;
    else text = "https://" + text;
  }
  auto url = parse_url(text);
  if (!url) return Fail(ApiError::invalid_host_url(fmt::format("Invalid URL: {}", url.error())));
  // A text that parses but has no host part is still rejected.
  if (url->host.empty())
    return Fail(ApiError::invalid_host_url("URL must include scheme (http:// or https://) and hostname"));
  std::string out = url->serialize();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Task<bool> test_host_connectivity(std::string url) {
  // Uses a 3 s time-out; if that client cannot be made, build_client_or_die supplies one with the
  // longest time-out or aborts.
  auto made = HttpClient::create(std::chrono::seconds(3));
  std::shared_ptr<HttpClient> client =
      made ? *made : build_client_or_die(kLongestTimeoutSecs);
  HttpRequest request{"GET", url + "/v1/config", {}, std::nullopt};
  auto response = co_await client->send(std::move(request));
  if (response) co_return true;
  // A transport error of kind Other still counts as reachable; every other kind counts as a failed
  // test.
  co_return response.error().kind == TransportError::Kind::Other;
}

util::Status<ApiError> initialize(std::string_view api_key, const std::vector<std::string>& zarvo_hosts) {
  // Held through the whole call, including the blocking connectivity tests, whereas the
  // configuration lock is taken only for the final write.
  std::lock_guard serial(initialize_mutex());

  std::optional<std::string> key;
  // An empty argument falls back to the environment; with neither, the call succeeds and leaves
  // the configuration unchanged.
  if (!api_key.empty()) key = std::string(api_key);
  else key = util::getenv_utf8("DQZ_API_KEY");
  if (!key) {
    print_line("[INFO] No API key provided via parameter or DQZ_API_KEY environment variable. API "
               "functionality will be disabled.");
    return util::Ok{};
  }

  std::string host;
  // A single host is normalised but not tested, and an invalid one fails the call.
  if (zarvo_hosts.size() == 1) {
    auto normalized = normalize_host_url(zarvo_hosts.front());
    if (!normalized) return Fail(normalized.error());
    host = std::move(*normalized);
  } else if (zarvo_hosts.size() > 1) {
    std::vector<std::string> valid;
    for (const auto& candidate : zarvo_hosts) {
      auto normalized = normalize_host_url(candidate);
      if (!normalized) {
        print_line(fmt::format("[WARNING] Skipping invalid host '{}': {}", candidate,
                               normalized.error().display()));
        continue;
      }
      valid.push_back(std::move(*normalized));
    }
    // Invalid hosts are skipped with a warning; the call fails only when none remains.
    if (valid.empty()) return Fail(ApiError::invalid_host_url("No valid hosts provided"));
    print_line(fmt::format("[INFO] Testing connectivity to {} hosts...", valid.size()));
    auto chosen = choose_host(valid);
    if (chosen) {
      host = std::move(*chosen);
    } else {
      print_line(fmt::format(
          "[WARNING] No hosts responded to connectivity test, using first host: {}", valid.front()));
      // When no host answers, the first valid host is used anyway.
      host = valid.front();
    }
  } else {
    auto from_env = util::getenv_utf8("DQZ_ZARVO_HOST");
    if (!from_env) {
      print_line("[INFO] No Zarvo host provided via parameter or DQZ_ZARVO_HOST environment "
                 "variable. API functionality will be disabled.");
      return util::Ok{};
    }
    auto normalized = normalize_host_url(*from_env);
    if (!normalized) return Fail(normalized.error());
    host = std::move(*normalized);
  }

  {
    auto& slot = api_config_slot();
    // Key and host are written under one exclusive lock, so a reader such as is_initialized sees
    // both new values or neither.
    std::unique_lock guard(slot.lock);
    slot.config.api_key = std::move(key);
    slot.config.zarvo_host = std::move(host);
  }
  print_line("initialize: Zarvo API configuration initialized successfully.");
  return util::Ok{};
}

bool is_initialized() {
  auto& slot = api_config_slot();
  std::shared_lock guard(slot.lock);
  return slot.config.api_key.has_value() && slot.config.zarvo_host.has_value();
}

util::Result<std::string, ApiError> get_base_url() {
  auto& slot = api_config_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.config.zarvo_host) return Fail(ApiError::other("Zarvo host URL not initialized"));
  return *slot.config.zarvo_host;
}

util::Result<HeaderList, ApiError> create_auth_header() {
  std::string value;
  {
    auto& slot = api_config_slot();
    std::shared_lock guard(slot.lock);
    if (!slot.config.api_key) return Fail(ApiError::missing_api_key());
    // The header value is built under the lock and checked after the lock is released.
    value = "Bearer " + *slot.config.api_key;
  }
  if (has_control_character(value)) return Fail(ApiError::other("Invalid authorization header value"));
  return HeaderList{{"Authorization", std::move(value)}};
}

RetryParams get_config_params() {
  auto& slot = api_config_slot();
  std::shared_lock guard(slot.lock);
  return {slot.config.max_retries, slot.config.initial_backoff, slot.config.backoff_factor};
}

RequestStats get_request_stats() {
  auto& slot = api_config_slot();
  std::shared_lock guard(slot.lock);
  return slot.config.req_stats;
}

util::Status<ApiError> update_config_parameters(std::optional<std::uint64_t> timeout_secs,
                                                std::optional<std::size_t> max_retries,
                                                std::optional<double> initial_backoff,
                                                std::optional<double> backoff_factor) {
  auto& slot = api_config_slot();
  std::unique_lock guard(slot.lock);
  // A new time-out takes effect by replacing the shared client with one built from the capped
  // value.
  if (timeout_secs) {
    slot.config.timeout_secs = *timeout_secs;
    auto client = HttpClient::create(timeout_from_secs(*timeout_secs));
    if (!client) return Fail(ApiError::other(fmt::format("Failed to create HTTP client: {}", client.error())));
    slot.config.client = std::move(*client);
  }
  if (max_retries) slot.config.max_retries = *max_retries;
  if (initial_backoff) slot.config.initial_backoff = *initial_backoff;
  if (backoff_factor) slot.config.backoff_factor = *backoff_factor;
  return util::Ok{};
}

}  // namespace zarvo::service
