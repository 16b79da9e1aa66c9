// The HTTP(S) client of the service client. Requests are asynchronous (`co_await`), bounded by the
// client's request time-out (checked before every network step), and reuse kept-alive connections
// per host. HTTPS connections verify the server's certificate chain against the system trust store
// ("SSL_CERT_FILE" and "SSL_CERT_DIR" honoured) and its host name, and send SNI.
//
// The implementation (Boost.Beast) stays in http_client.cpp so that users of this header do not
// compile Beast.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;     // absolute http or https URL
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
};

struct TransportError {
  enum class Kind {
    Connect,  // the host could not be resolved or reached, or refused the connection
    Timeout,  // the request time-out elapsed
    Other,    // anything else: TLS verification, protocol errors, an unusable URL
  };
  Kind kind = Kind::Other;
  std::string message;  // never contains header values
};

class HttpClient {
 public:
  // Builds a client whose requests are bounded by `timeout`. Fails with a description when the
  // TLS configuration cannot be set up.
  static util::Result<std::shared_ptr<HttpClient>, std::string> create(
      std::chrono::steady_clock::duration timeout);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::steady_clock::duration timeout() const;

  // Sends one request and reads the whole response. A stale kept-alive connection that the server
  // closed in the meantime is replaced by a fresh one transparently.
  runtime::Task<util::Result<HttpResponse, TransportError>> send(HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::service
