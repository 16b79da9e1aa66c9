/*
 * Sends requests to the configured base URL with auth headers through the shared HttpClient,
 * decodes JSON replies and maps every failure to an ApiError. make_request retries only Connect
 * and Timeout transport errors, with geometric backoff, and records each attempted request in the
 * shared stats. get_json, post_json and put_json pass the configured retry parameters to it.
 * post_text sends once and records no stats.
 */
#include "service/request_engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "runtime/timeout.hpp"
#include "service/api_config.hpp"
#include "util/output.hpp"
#include "util/utf8.hpp"

namespace zarvo::service {

using runtime::Task;
using util::Fail;

namespace {

bool is_supported_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PUT" || method == "DELETE";
}

// Waits between attempts. Negative or NaN waits count as none; absurdly long ones are capped.
std::chrono::steady_clock::duration backoff_duration(double seconds) {
  // Also catches NaN, since every comparison with NaN is false.
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  // One year; the cap keeps the double-to-duration conversion from overflowing.
  constexpr double kLongest = 365.0 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

util::Result<Json, std::string> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

std::shared_ptr<HttpClient> shared_client() {
  auto& slot = api_config_slot();
  // Read under a shared lock. The returned shared_ptr keeps the client alive even if the
  // configuration is replaced afterwards.
  std::shared_lock guard(slot.lock);
  return slot.config.client;
}

std::string base_url_for_messages() {
  auto base = get_base_url();
  return base ? *base : std::string("unknown host");
}

}  // namespace

void update_stats(bool success, std::size_t retries) {
  auto& slot = api_config_slot();
  std::unique_lock guard(slot.lock);
  auto& stats = slot.config.req_stats;
  stats.total_requests += 1;
  stats.total_retries += retries;
  if (success) stats.successful_requests += 1;
  else stats.failed_requests += 1;
}

Task<JsonResult> make_request(std::string method, std::string endpoint, std::optional<Json> body,
                              std::size_t max_retries, double initial_backoff, double backoff_factor) {
  auto client = shared_client();
  auto base = get_base_url();
  if (!base) co_return Fail(base.error());
  std::string url = *base + endpoint;
  auto headers = create_auth_header();
  if (!headers) co_return Fail(headers.error());

  std::optional<std::string> payload;
  if (body) {
    // Compact output. Invalid UTF-8 in strings is replaced instead of throwing.
    payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    headers->emplace_back("Content-Type", "application/json");
  }

  double backoff = initial_backoff;
  std::size_t attempts = 0;
  for (;;) {
    ++attempts;
    // An unsupported method ends the call before any send and without updating stats.
    if (!is_supported_method(method))
      co_return Fail(ApiError::other(fmt::format("Unsupported HTTP method: {}", method)));
    HttpRequest request{method, url, *headers, payload};
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
      const auto& error = sent.error();
      // TLS, protocol and URL errors would fail again, so they are not retried.
      if (error.kind == TransportError::Kind::Other) {
        update_stats(false, attempts - 1);
        co_return Fail(ApiError::request_error(error.message));
      }
      // attempts counts every send, including the first. With max_retries 3 the third failure
      // returns ServiceUnavailable(3); with 0 or 1 the first failure returns.
      if (attempts >= max_retries) {
        update_stats(false, attempts - 1);
        co_return Fail(ApiError::service_unavailable(attempts, base_url_for_messages()));
      }
      // Prints a warning after every fifth failed attempt: after 5, 10 and so on.
      if (attempts % 5 == 0) {
        util::print_line(fmt::format(
            "[WARNING] Zarvo host {} is not responding after {} attempts. Continuing to retry...",
            base_url_for_messages(), attempts));
      }
      co_await runtime::sleep_for(backoff_duration(backoff));
      // E.g. an initial backoff of 0.5 and factor 2 give waits of 0.5, 1, 2 seconds.
      backoff *= backoff_factor;
      continue;
    }

    const HttpResponse& response = *sent;
    // Only 200 counts as success; any other status besides 401 becomes a ServerError. Stats record
    // attempts - 1 retries.
    if (response.status == 200) {
      auto value = parse_json(response.body);
      if (!value)
        co_return Fail(ApiError::serialization_error(fmt::format("Failed to parse response: {}", value.error())));
      update_stats(true, attempts - 1);
      co_return std::move(*value);
    }
    if (response.status == 401) {
      update_stats(false, attempts - 1);
      co_return Fail(ApiError::invalid_api_key());
    }
    update_stats(false, attempts - 1);
    co_return Fail(ApiError::server_error(static_cast<std::uint16_t>(response.status),
                                          util::to_valid_utf8(response.body)));
  }
}

Task<JsonResult> get_json(std::string endpoint) {
  auto p = get_config_params();
  co_return co_await make_request("GET", std::move(endpoint), std::nullopt, p.max_retries,
                                  p.initial_backoff, p.backoff_factor);
}

Task<JsonResult> post_json(std::string endpoint, Json body) {
  auto p = get_config_params();
  co_return co_await make_request("POST", std::move(endpoint), std::move(body), p.max_retries,
                                  p.initial_backoff, p.backoff_factor);
}

Task<JsonResult> put_json(std::string endpoint, Json body) {
  auto p = get_config_params();
  co_return co_await make_request("PUT", std::move(endpoint), std::move(body), p.max_retries,
                                  p.initial_backoff, p.backoff_factor);
}

Task<JsonResult> post_text(std::string endpoint, std::string text) {
  auto client = shared_client();
  auto base = get_base_url();
  if (!base) co_return Fail(base.error());
  auto headers = create_auth_header();
  if (!headers) co_return Fail(headers.error());
  headers->emplace_back("Content-Type", "text/plain");

  // Sent once. Any 2xx status is accepted, and a body that is not JSON becomes a RequestError.
  HttpRequest request{"POST", *base + endpoint, *headers, std::move(text)};
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Fail(ApiError::request_error(sent.error().message));
  const HttpResponse& response = *sent;
  if (response.status == 401) co_return Fail(ApiError::invalid_api_key());
  if (response.status >= 200 && response.status <= 299) {
    auto value = parse_json(response.body);
    if (!value)
      co_return Fail(ApiError::request_error(fmt::format("error decoding response body: {}", value.error())));
    co_return std::move(*value);
  }
  co_return Fail(ApiError::server_error(static_cast<std::uint16_t>(response.status),
                                        util::to_valid_utf8(response.body)));
}

}  // namespace zarvo::service
