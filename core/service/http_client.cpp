// Boost.Beast implementation of HttpClient. This is the only file of the service client that
// includes Beast.
#include "service/http_client.hpp"
#include "runtime/process_wide.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <unistd.h>
#include <unordered_map>

#include "runtime/fork_handlers.hpp"
#include "service/url.hpp"

namespace zarvo::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using runtime::Task;
using runtime::use_task;
using util::Fail;

namespace {

// Every awaited Asio operation then yields a tuple that starts with its error code, instead of
// throwing, so each failure is turned into a Result here.
constexpr auto kTuple = asio::as_tuple(use_task);
// As many as a busy gateway has decisions in flight at once: with fewer, every request beyond them
// opens a connection and closes it again, which costs the service more than answering.
constexpr std::size_t kMaxIdlePerHost = 64;
// A pooled connection idle this long or longer is discarded by take and put instead of being
// reused.
constexpr auto kMaxIdleTime = std::chrono::seconds(60);
// A body larger than 64 MiB makes the parser fail the read, and the request ends with an Other
// error.
constexpr std::uint64_t kResponseBodyLimit = 64ull * 1024 * 1024;

struct Connection;

// Every connection of the process. A forked child closes their sockets' descriptors (sending
// nothing: the parent goes on using the same connections) and leaves the objects alone, with the
// parent's runtime they belong to: destroying one would deregister its socket from the reactor
// the child shares with the parent.
struct LiveConnections {
  std::mutex mutex;
  // Non-owning pointers, added by each Connection's constructor and removed by its destructor.
  std::set<Connection*> all;
};
LiveConnections& live_connections();

// One open connection to a host, plain or TLS.
struct Connection {
  Connection() {
    auto& live = live_connections();
    std::lock_guard lock(live.mutex);
    live.all.insert(this);
  }
  ~Connection() {
    auto& live = live_connections();
    std::lock_guard lock(live.mutex);
    live.all.erase(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<ssl::context> tls_context;  // outlives the TLS stream that uses it
  std::unique_ptr<beast::tcp_stream> plain;
  // After a successful connect exactly one of plain and tls is set; tls wraps the tcp_stream moved
  // out of the connect step.
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  // Deadlines and the socket live on the TCP layer, under TLS as well.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

LiveConnections& live_connections() {
  // The callback given to process_wide does the child-side cleanup described above: it renews the
  // mutex, closes each descriptor and forgets every pointer without destroying any object.
  static LiveConnections& live = runtime::process_wide<LiveConnections>([](LiveConnections& l) {
    runtime::renew(l.mutex);
    for (Connection* conn : l.all) {
      // A Connection whose connect failed before a stream was attached has neither layer.
      if (!conn->tls && !conn->plain) continue;
      int fd = conn->lowest().socket().native_handle();
      if (fd >= 0) ::close(fd);
    }
    l.all.clear();
  });
  return live;
}

// Idle kept-alive connections, one pool per execution context: a connection's socket belongs to
// the context it was opened on, and the pool is emptied when that context shuts down (a temporary
// runtime), so no socket outlives its context.
class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  // use_service<ConnectionPool> creates one pool per execution context on first use, keyed by this
  // id.
  static inline asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Connections leave from the back, so the most recently returned one is tried first. Stale ones
  // popped on the way are destroyed, which closes their sockets. Returns nullptr when no fresh
  // connection is left.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (now - conn->idle_since < kMaxIdleTime) return conn;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard guard(mutex_);
    // After shutdown the connection is destroyed here instead of pooled, so its socket does not
    // outlive the context.
    if (shut_down_) return;
    auto now = Clock::now();
    conn->idle_since = now;
    // Drop connections that sat idle too long (also those of clients that were replaced).
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front()->idle_since >= kMaxIdleTime) list.pop_front();
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[key];
    list.push_back(std::move(conn));
    while (list.size() > kMaxIdlePerHost) list.pop_front();
  }

 private:
  // Asio calls this when the execution context shuts down; clearing destroys every idle
  // Connection.
  void shutdown() override {
    std::lock_guard guard(mutex_);
    shut_down_ = true;
    idle_.clear();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
};

// Ids start at 1 and each client draws its own, so separate clients never share pool keys or
// connections.
std::atomic<std::uint64_t> g_next_client_id{1};

// ERR_get_error returns the earliest queued error. The rest of the queue is cleared so stale
// entries do not show up in later reports.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The system trust store: OpenSSL's default locations (which follow "SSL_CERT_FILE" and
// "SSL_CERT_DIR"), plus those two variables loaded explicitly so that they also count when the
// library was built to ignore them.
util::Result<std::shared_ptr<ssl::context>, std::string> make_tls_context() {
  try {
    // The ssl::context constructor can throw; any std::exception becomes the error text.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // An unusable trust location is not fatal: its queued error is cleared and the next source is
    // tried.
    if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      if (SSL_CTX_load_verify_locations(native, file, nullptr) != 1) ERR_clear_error();
    }
    if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
      std::string_view rest = dirs;
      // SSL_CERT_DIR holds colon-separated directories, e.g. "/a::/b" loads /a and /b and skips
      // the empty entry.
      while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && SSL_CTX_load_verify_locations(native, nullptr, dir.c_str()) != 1)
          ERR_clear_error();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

TransportError make_error(TransportError::Kind kind, std::string what, const std::string& url) {
  return TransportError{kind, what + " for url (" + url + ")"};
}

// Error codes meaning the peer closed the connection.
bool is_stale_connection_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

// The failure of one exchange. stale lets send decide whether resending on a fresh connection is
// allowed.
struct ExchangeError {
  TransportError error;
  bool stale = false;  // the connection was closed by the server before any answer arrived
};

struct Exchanged {
  HttpResponse response;
  bool keep_alive = false;
};

// Works the same on a plain or TLS stream. It writes the whole request and reads one whole
// response, both bounded by the same absolute deadline on the TCP layer. conn.buffer keeps any
// surplus bytes read, for the connection's next exchange.
template <class Stream>
Task<util::Result<Exchanged, ExchangeError>> exchange_on(Stream& stream, Connection& conn,
                                                         http::request<http::string_body>& request,
                                                         Clock::time_point deadline,
                                                         const std::string& url) {
  conn.lowest().expires_at(deadline);
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_ec) {
    // A timeout shows up as beast's timeout code, or as any error once the deadline has passed. A
    // timed-out exchange is never marked stale, so it is not resent.
    bool timed_out = write_ec == beast::error::timeout || Clock::now() >= deadline;
    co_return Fail(ExchangeError{
        make_error(timed_out ? TransportError::Kind::Timeout : TransportError::Kind::Other,
                   timed_out ? "operation timed out" : "error sending request: " + write_ec.message(), url),
        !timed_out && is_stale_connection_error(write_ec)});
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(kResponseBodyLimit);
  conn.lowest().expires_at(deadline);
  auto [read_ec, read] = co_await http::async_read(stream, conn.buffer, parser, kTuple);
  (void)read;
  if (read_ec) {
    bool timed_out = read_ec == beast::error::timeout || Clock::now() >= deadline;
    co_return Fail(ExchangeError{
        make_error(timed_out ? TransportError::Kind::Timeout : TransportError::Kind::Other,
                   timed_out ? "operation timed out" : "error reading response: " + read_ec.message(), url),
        !timed_out && !parser.got_some() && is_stale_connection_error(read_ec)});
  }
  auto message = parser.release();
  Exchanged out;
  out.response.status = message.result_int();
  for (const auto& field : message)
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Pooled only if the server allows keep-alive and the body did not end by closing the connection
  // (need_eof).
  out.keep_alive = message.keep_alive() && !message.need_eof();
  out.response.body = std::move(message.body());
  co_return out;
}

}  // namespace

struct HttpClient::Impl {
  // Prefix of every pool key of this client.
  std::uint64_t id = g_next_client_id.fetch_add(1);
  Clock::duration timeout;
  std::mutex tls_mutex;
  std::shared_ptr<ssl::context> tls_context;  // built on the first HTTPS connection

  // Built lazily under tls_mutex, so concurrent first HTTPS connects build one context. A failure
  // is not stored, so the next call tries again.
  util::Result<std::shared_ptr<ssl::context>, std::string> tls() {
    std::lock_guard guard(tls_mutex);
    if (!tls_context) {
      auto made = make_tls_context();
      if (!made) return made;
      tls_context = *made;
    }
    return tls_context;
  }

  Task<util::Result<std::unique_ptr<Connection>, TransportError>> connect(
      const Url& url, const std::string& url_text, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto timeout_error = [&] {
      return make_error(TransportError::Kind::Timeout, "operation timed out", url_text);
    };

    std::vector<tcp::endpoint> endpoints;
    std::string host = url.connect_host();
    // An IP-literal host is parsed directly, with no DNS lookup.
    if (url.host_kind != HostKind::Domain) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(host, ec);
      if (ec) co_return Fail(make_error(TransportError::Kind::Other, "invalid address", url_text));
      endpoints.emplace_back(address, url.effective_port());
    } else {
      if (Clock::now() >= deadline) co_return Fail(timeout_error());
      tcp::resolver resolver(executor);
      asio::steady_timer timer(executor, deadline);
      // The || operator waits for whichever finishes first and cancels the other; index 1 means
      // the timer fired first.
      auto outcome = co_await (
          resolver.async_resolve(host, std::to_string(url.effective_port()), kTuple) ||
          timer.async_wait(kTuple));
      if (outcome.index() == 1) co_return Fail(timeout_error());
      auto [ec, results] = std::get<0>(std::move(outcome));
      if (ec)
        co_return Fail(make_error(TransportError::Kind::Connect, "dns error: " + ec.message(), url_text));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    // The Connection registers itself before any stream exists. If a later step fails, it is
    // destroyed with neither layer set.
    auto conn = std::make_unique<Connection>();
    auto stream = std::make_unique<beast::tcp_stream>(executor);
    if (Clock::now() >= deadline) co_return Fail(timeout_error());
    stream->expires_at(deadline);
    // Tries each resolved endpoint in turn until one accepts.
    auto [connect_ec, endpoint] = co_await stream->async_connect(endpoints, kTuple);
    (void)endpoint;
    if (connect_ec) {
      if (connect_ec == beast::error::timeout || Clock::now() >= deadline) co_return Fail(timeout_error());
      co_return Fail(make_error(TransportError::Kind::Connect,
                                "error trying to connect: " + connect_ec.message(), url_text));
    }
    // Disables Nagle's algorithm so that small requests go out without delay.
    stream->socket().set_option(tcp::no_delay(true));

    if (url.scheme != "https") {
      conn->plain = std::move(stream);
      co_return conn;
    }

    auto context = tls();
    if (!context)
      co_return Fail(make_error(TransportError::Kind::Other, "TLS setup failed: " + context.error(), url_text));
    conn->tls_context = *context;
    // The TCP stream moves into the TLS wrapper. conn->tls_context keeps alive the context the
    // wrapper refers to.
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*stream), **context);
    SSL* ssl_handle = conn->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    // A partial wildcard such as "f*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool param_ok;
    if (url.host_kind == HostKind::Domain) {
      // SNI, and the name the certificate must carry.
      param_ok = SSL_set_tlsext_host_name(ssl_handle, host.c_str()) == 1 &&
                 X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
    } else {
      // For an IP host the certificate must name that address. No SNI is sent, since SNI carries
      // only host names.
      param_ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (!param_ok)
      co_return Fail(make_error(TransportError::Kind::Other,
                                "TLS setup failed: " + openssl_error_text(), url_text));
    conn->tls->set_verify_mode(ssl::verify_peer);

    if (Clock::now() >= deadline) co_return Fail(timeout_error());
    conn->lowest().expires_at(deadline);
    auto [handshake_ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (handshake_ec) {
      if (handshake_ec == beast::error::timeout || Clock::now() >= deadline) co_return Fail(timeout_error());
      std::string reason = handshake_ec.message();
      // Appends the certificate check's reason, such as an expired certificate, when verification
      // failed.
      long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      co_return Fail(make_error(TransportError::Kind::Other, "TLS handshake failed: " + reason, url_text));
    }
    co_return conn;
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

util::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Clock::duration timeout) {
  auto impl = std::make_shared<Impl>();
  // A negative timeout is clamped to zero; then the request's first network step already times
  // out.
  impl->timeout = timeout < Clock::duration::zero() ? Clock::duration::zero() : timeout;
  // The handler holds only a weak pointer, so it does not keep Impl alive; in the child it renews
  // tls_mutex.
  runtime::on_fork_child([weak = std::weak_ptr<Impl>(impl)] {
    if (auto alive = weak.lock()) runtime::renew(alive->tls_mutex);
  });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Clock::duration HttpClient::timeout() const { return impl_->timeout; }

Task<util::Result<HttpResponse, TransportError>> HttpClient::send(HttpRequest request) {
  // This copy keeps Impl alive across suspensions, even if the HttpClient is destroyed
  // mid-request.
  auto impl = impl_;
  auto url = parse_url(request.url);
  if (!url)
    co_return Fail(make_error(TransportError::Kind::Other, "builder error: " + url.error(), request.url));

  // One deadline for the whole request; every network step is bounded by it.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  // The cap keeps now + timeout from overflowing the time_point when the timeout is huge, such as
  // duration::max().
  auto deadline = Clock::now() + std::min<Clock::duration>(impl->timeout, kLongest);

  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    co_return Fail(make_error(TransportError::Kind::Other, "unsupported method", request.url));
  // 11 selects HTTP/1.1.
  http::request<http::string_body> message{verb, url->target(), 11};
  message.set(http::field::host, url->authority());
  message.set(http::field::user_agent, "zarvo-service-client");
  message.set(http::field::accept, "*/*");
  for (const auto& [name, value] : request.headers) {
    // A line break in a header would let the value add headers of its own.
    if (name.find_first_of("\r\n:", 0) != std::string::npos || name.empty() ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return Fail(make_error(TransportError::Kind::Other, "builder error: invalid header", request.url));
    message.set(name, value);
  }
  if (request.body) message.body() = std::move(*request.body);
  message.keep_alive(true);
  // Sets Content-Length from the body.
  message.prepare_payload();

  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
  std::string key = std::to_string(impl->id) + "|" + url->scheme + "://" + url->host + ":" +
                    std::to_string(url->effective_port());

  for (int round = 0;; ++round) {
    // Only round 0 takes from the pool. A retry always connects fresh and is never resent, so a
    // request makes at most two attempts.
    std::unique_ptr<Connection> conn = round == 0 ? pool.take(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto connected = co_await impl->connect(*url, request.url, deadline);
      if (!connected) co_return Fail(connected.error());
      conn = std::move(*connected);
    }
    // (Two statements: g++ 12 miscompiles co_await inside a conditional expression.)
    std::optional<util::Result<Exchanged, ExchangeError>> outcome;
    if (conn->tls) outcome.emplace(co_await exchange_on(*conn->tls, *conn, message, deadline, request.url));
    else outcome.emplace(co_await exchange_on(*conn->plain, *conn, message, deadline, request.url));
    if (*outcome) {
      // A connection not put back is destroyed with conn at the end of this scope, which closes
      // it.
      if ((*outcome)->keep_alive) pool.put(key, std::move(conn));
      HttpResponse response = std::move((*outcome)->response);
      co_return response;
    }
    // A kept-alive connection the server has closed meanwhile: once more on a new connection.
    if (reused && outcome->error().stale) continue;
    // Fresh-connection failures, and non-stale failures on reused connections, end the request.
    co_return Fail(outcome->error().error);
  }
}

}  // namespace zarvo::service
