/*
 * Drives PostgreSQL connections through libpq's non-blocking API from coroutines. `connect`
 * resolves a host name asynchronously, starts libpq's connect and steps it with `PQconnectPoll`,
 * waiting on the socket between steps. `query_first` prepares a statement on first use when named
 * statements are on, sends it, flushes, then `collect` reads every result and keeps the first row
 * or error. `wait_socket` bridges libpq's socket to asio for one wait at a time. Every live
 * connection is kept in a process-wide registry so that a forked child can abandon the inherited
 * sessions without closing them on the server.
 */
#include "obo/pg_connection.hpp"
#include "runtime/process_wide.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

#include "runtime/blocking_pool.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/fork_handlers.hpp"
#include "runtime/worker_runtime.hpp"
#include "util/output.hpp"

namespace zarvo::obo {

namespace asio = runtime::asio;
using runtime::Task;
using runtime::use_task;
using util::Fail;

DbError DbError::connection(std::string message) {
  DbError e;
  e.kind = Kind::Connection;
  e.message = std::move(message);
  return e;
}

DbError DbError::failing_fast() {
  DbError e;
  e.kind = Kind::FailingFast;
  e.message = "the OBO database is not answering: calls to it fail at once for a while";
  return e;
}

DbError DbError::pool_timed_out() {
  DbError e;
  e.kind = Kind::PoolTimedOut;
  e.message = "pool timed out while waiting for an open connection";
  return e;
}

namespace {

// The zero-based column index goes into the message so callers can tell which column failed.
DbError decode_error(std::size_t column, std::string detail) {
  DbError e;
  e.kind = DbError::Kind::Decode;
  e.message = fmt::format("error occurred while decoding column {}: {}", column, detail);
  return e;
}

DbError protocol_error(std::string detail) {
  DbError e;
  e.kind = DbError::Kind::Protocol;
  e.message = std::move(detail);
  return e;
}

// libpq messages span several lines ("...failed: Connection refused\n\tIs the server running...");
// diagnostics are single lines, so runs of line breaks and tabs become one blank.
std::string one_line(const char* text) {
  std::string out;
  bool gap = false;
  // A null message is read as empty text, which ends up as the fallback text below.
  for (const char* p = text ? text : ""; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    // A run of line breaks and tabs becomes one blank, never at the start, never doubled. Example:
    // "a\n\tb\n" gives "a b": the first gap marks before 'b', and the last one is dropped.
    if (gap && !out.empty() && out.back() != ' ') out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) out = "unknown database client error";
  return out;
}

DbError connection_error(pg_conn* conn) { return DbError::connection(one_line(PQerrorMessage(conn))); }

DbError result_error(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // libpq fills in a SQLSTATE only for errors the server sent, so its absence marks a client-side
  // failure.
  if (!state) {
    // Produced by libpq itself (lost connection and the like), not by the server.
    return DbError::connection(one_line(PQresultErrorMessage(result)));
  }
  DbError e;
  e.kind = DbError::Kind::Server;
  e.code = state;
  e.server_message = primary ? primary : "";
  e.message = fmt::format("error returned from database: {}", e.server_message);
  if (const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME))
    e.constraint = constraint;
  return e;
}

// A zero time-out poll that never blocks. A nonzero revents also counts POLLERR and POLLHUP, which
// poll reports unasked, so a broken socket counts as ready and the following libpq call reports
// the failure.
bool ready_now(int fd, bool read, bool write) {
  pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Waits until libpq's socket is readable and/or writable. The descriptor is registered for this
// wait only and released afterwards (libpq owns and closes the socket, and may replace it while a
// connection is being set up). Readiness is re-checked now and then so that a readiness edge that
// arrived while the descriptor was being registered is never waited for in vain.
Task<util::Status<DbError>> wait_socket(pg_conn* conn, bool read, bool write) {
  using namespace asio::experimental::awaitable_operators;
  // PQsocket answers -1 when the connection has no open socket.
  const int fd = PQsocket(conn);
  if (fd < 0) co_return Fail(DbError::connection("connection to server was lost"));
  // Fast path: when the socket is already ready, the descriptor is never registered with the
  // executor.
  if (ready_now(fd, read, write)) co_return util::Ok{};

  auto executor = co_await asio::this_coro::executor;
  // `Release` gives the descriptor up on every exit, exceptions and cancellation included, so its
  // destructor never closes the socket libpq owns.
  asio::posix::stream_descriptor descriptor(executor, fd);
  struct Release {
    asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }
  } release{descriptor};
  asio::steady_timer recheck(executor);

  try {
    for (;;) {
      // The timer bounds each wait to 200 ms, so readiness that came in before registration is
      // still found by the next poll.
      recheck.expires_after(std::chrono::milliseconds(200));
      // The waits are raced with `||`: the first to complete ends the expression and the others
      // are cancelled.
      if (read && write) {
        co_await (descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_task) ||
                  descriptor.async_wait(asio::posix::descriptor_base::wait_write, use_task) ||
                  recheck.async_wait(use_task));
      } else {
        auto what = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
        co_await (descriptor.async_wait(what, use_task) || recheck.async_wait(use_task));
      }
      // Any wake, even the timer, leads to a fresh poll; the loop goes on until the socket really
      // is ready.
      if (ready_now(fd, read, write)) co_return util::Ok{};
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so a caller's time-out or abort goes on up instead of turning into
    // a connection error.
    if (runtime::is_cancellation(e)) throw;
    co_return Fail(DbError::connection(fmt::format("error waiting for the database socket: {}", e.what())));
  }
}

// The OIDs `text()` accepts as text-like; any other column type is a Decode error.
bool is_text_type(unsigned oid) {
  switch (oid) {
    case 25:    // text
    case 1043:  // varchar
    case 1042:  // bpchar
    case 19:    // name
    case 705:   // unknown
      return true;
    default:
      return false;
  }
}

// A host that libpq would look up by name. Addresses, socket directories and host lists are
// passed through as they are.
bool needs_lookup(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.find(',') != std::string::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return static_cast<bool>(ec);
}

}  // namespace

// Checks run in order: index in range (else Protocol), then non-null, then a text-like type (both
// Decode).
util::Result<std::string, DbError> PgRow::text(std::size_t i) const {
  if (i >= values.size()) return Fail(protocol_error(fmt::format("no column found for index {}", i)));
  if (!values[i]) return Fail(decode_error(i, "unexpected null"));
  if (!is_text_type(types[i]))
    return Fail(decode_error(i, fmt::format("mismatched types; column of type OID {} is not text", types[i])));
  return *values[i];
}

util::Result<std::int32_t, DbError> PgRow::int4(std::size_t i) const {
  if (i >= values.size()) return Fail(protocol_error(fmt::format("no column found for index {}", i)));
  if (!values[i]) return Fail(decode_error(i, "unexpected null"));
  // OID 23 is the same value as `PgType::Int4`; any other column type is refused, including int8.
  if (types[i] != 23)
    return Fail(decode_error(i, fmt::format("mismatched types; column of type OID {} is not integer", types[i])));
  std::int32_t v = 0;
  const std::string& s = *values[i];
  // The whole text must parse: "12x" stops early and "2147483648" is out of range, and both are
  // Decode errors.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return Fail(decode_error(i, fmt::format("invalid integer text \"{}\"", s)));
  return v;
}

namespace {

// Every open connection of the process, so that a forked child can let go of them all.
struct LiveConnections {
  std::mutex mutex;
  std::set<PgConnection*> all;
};

// The handler runs in a forked child: it renews the mutex, which may have been held at fork time,
// abandons every inherited connection and empties the registry.
LiveConnections& live_connections() {
  static LiveConnections& live = runtime::process_wide<LiveConnections>([](LiveConnections& l) {
    runtime::renew(l.mutex);
    for (PgConnection* conn : l.all) conn->abandon_in_child();
    l.all.clear();
  });
  return live;
}

}  // namespace

// Registration happens even when `conn` is null, so the destructor's erase always has an entry to
// match.
PgConnection::PgConnection(pg_conn* conn)
    : conn_(conn), created_at_(Clock::now()), last_used_(created_at_) {
  auto& live = live_connections();
  std::lock_guard lock(live.mutex);
  live.all.insert(this);
}

// The connection leaves the registry before `PQfinish`, so a fork handler can never reach a
// half-destroyed object.
PgConnection::~PgConnection() {
  {
    auto& live = live_connections();
    std::lock_guard lock(live.mutex);
    live.all.erase(this);
  }
  // After `abandon_in_child` conn_ is null, so nothing is sent to the server and libpq's state is
  // left allocated.
  if (conn_) PQfinish(conn_);
}

void PgConnection::abandon_in_child() {
  if (conn_ == nullptr) return;
  // Closing the descriptor directly frees this process's copy of the socket while the parent's
  // session stays open.
  if (int fd = PQsocket(conn_); fd >= 0) ::close(fd);
  conn_ = nullptr;
  discard_ = true;
}

Task<util::Result<std::unique_ptr<PgConnection>, DbError>> PgConnection::connect(const ConnectParams& params) {
  std::string host = params.host;
  std::string hostaddr;
  if (needs_lookup(params.host)) {
    // libpq would resolve the name with a blocking call on this thread; resolve it here instead.
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type results;
    try {
      results = co_await resolver.async_resolve(params.host, "", use_task);
    } catch (const boost::system::system_error& e) {
      if (runtime::is_cancellation(e)) throw;
      ec = e.code();
    }
    if (ec || results.empty()) {
      co_return Fail(DbError::connection(fmt::format("could not translate host name \"{}\" to address: {}",
                                                     params.host, ec ? ec.message() : "no address")));
    }
    std::vector<std::string> seen;
    for (const auto& entry : results) {
      std::string address = entry.endpoint().address().to_string();
      bool dup = false;
      for (const auto& s : seen) dup = dup || s == address;
      if (!dup) seen.push_back(std::move(address));
    }
    host.clear();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (i) {
        host += ',';
        hostaddr += ',';
      }
      host += params.host;
      hostaddr += seen[i];
    }
  }

  // The arrays hold pointers into `host`, `hostaddr` and `params`, which all outlive the libpq
  // call; libpq expects the arrays to end with a null key and value.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const std::string& value) {
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", host);
  if (!hostaddr.empty()) add("hostaddr", hostaddr);
  add("port", params.port);
  add("user", params.user);
  add("password", params.password);
  add("dbname", params.dbname);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname = 0: every value is taken literally, never parsed as a connection string.
  std::unique_ptr<PgConnection> conn(new PgConnection(PQconnectStartParams(keys.data(), values.data(), 0)));
  // A null handle from PQconnectStartParams means libpq could not allocate one.
  if (!conn->conn_) co_return Fail(DbError::connection("out of memory allocating a database connection"));
  conn->named_statements_ = params.named_statements;
  // An immediate CONNECTION_BAD is returned at once; the unique_ptr's destructor still finishes
  // the handle.
  if (PQstatus(conn->conn_) == CONNECTION_BAD) co_return Fail(connection_error(conn->conn_));
  // The server's notices (and the message of a session it ends, such as at a restart) go where
  // the library's other diagnostics go, one line each, instead of libpq's own raw write.
  PQsetNoticeProcessor(conn->conn_, [](void*, const char* message) { util::print_err_line(one_line(message)); },
                       nullptr);

  // Starting as WRITING follows libpq's connect protocol: wait until the socket is writable, then
  // call PQconnectPoll, and repeat with whatever direction it asks for next.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return Fail(connection_error(conn->conn_));
    auto waited = co_await wait_socket(conn->conn_, status == PGRES_POLLING_READING,
                                       status == PGRES_POLLING_WRITING);
    if (!waited) co_return Fail(waited.error());
    status = PQconnectPoll(conn->conn_);
  }
  // Non-blocking mode keeps later sends and flushes from stalling the thread; `flush` then pushes
  // out what is left.
  if (PQsetnonblocking(conn->conn_, 1) != 0) co_return Fail(connection_error(conn->conn_));
  // Age and idle time count from the moment the connection was ready.
  conn->created_at_ = conn->last_used_ = Clock::now();
  co_return conn;
}

// PQflush answers 0 when all is sent, 1 when data is left, and -1 on failure.
Task<util::Status<DbError>> PgConnection::flush() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) co_return util::Ok{};
    if (r < 0) co_return Fail(connection_error(conn_));
    // More to send: wait until the socket takes more, reading whatever the server sends meanwhile.
    auto waited = co_await wait_socket(conn_, true, true);
    if (!waited) co_return Fail(waited.error());
    // Consuming input while output is pending keeps the server from blocking on its own full send
    // buffer.
    if (!PQconsumeInput(conn_)) co_return Fail(connection_error(conn_));
  }
}

// The first result decides the outcome: its first row, or its error, or a status mismatch. Later
// results are read and freed so that the connection goes back idle.
Task<util::Result<std::optional<PgRow>, DbError>> PgConnection::collect(int expected_status) {
  std::optional<util::Result<std::optional<PgRow>, DbError>> first;
  for (;;) {
    if (!PQconsumeInput(conn_)) co_return Fail(connection_error(conn_));
    // While PQisBusy is false PQgetResult will not block; once it turns true, more input is needed
    // from the socket.
    while (!PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) {
        // A null result before any real one means the command produced nothing.
        if (!first) co_return Fail(protocol_error("the database sent no result"));
        co_return std::move(*first);
      }
      if (!first) {
        ExecStatusType status = PQresultStatus(result);
        if (status == expected_status) {
          std::optional<PgRow> row;
          // Only row 0 is copied; a result with no rows, or a status other than TUPLES_OK, yields
          // an empty optional.
          if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            row.emplace();
            const int columns = PQnfields(result);
            for (int c = 0; c < columns; ++c) {
              row->types.push_back(PQftype(result, c));
              if (PQgetisnull(result, 0, c))
                row->values.emplace_back(std::nullopt);
              else
                row->values.emplace_back(std::string(PQgetvalue(result, 0, c),
                                                     static_cast<std::size_t>(PQgetlength(result, 0, c))));
            }
          }
          first.emplace(std::move(row));
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
          first.emplace(Fail(result_error(result)));
        } else {
          first.emplace(Fail(protocol_error(fmt::format("unexpected result status {}", PQresStatus(status)))));
        }
      }
      // Values were copied into owned strings above, so each result can be freed at once.
      PQclear(result);
    }
    auto waited = co_await wait_socket(conn_, true, false);
    if (!waited) co_return Fail(waited.error());
  }
}

// The statement's SQL and parameter types are sent once under its name; only after the server
// confirms is the name added to `prepared_`, so a failed prepare is tried again on the next query.
Task<util::Status<DbError>> PgConnection::prepare(const PgStatement& statement) {
  std::vector<unsigned> types;
  for (PgType t : statement.param_types) types.push_back(static_cast<unsigned>(t));
  if (!PQsendPrepare(conn_, statement.name, statement.sql, static_cast<int>(types.size()),
                     types.empty() ? nullptr : types.data()))
    co_return Fail(connection_error(conn_));
  auto sent = co_await flush();
  if (!sent) co_return Fail(sent.error());
  auto done = co_await collect(PGRES_COMMAND_OK);
  if (!done) co_return Fail(done.error());
  prepared_.insert(statement.name);
  co_return util::Ok{};
}

Task<util::Result<std::optional<PgRow>, DbError>> PgConnection::query_first(const PgStatement& statement,
                                                                            const std::vector<PgParam>& params) {
  // `busy_` stays true on every early return and if the task is abandoned mid-way, which keeps
  // `reusable()` false for a connection left in an unknown state.
  busy_ = true;
  if (named_statements_ && !prepared_.count(statement.name)) {
    auto prepared = co_await prepare(statement);
    if (!prepared) {
      busy_ = false;
      co_return Fail(prepared.error());
    }
  }
  std::vector<const char*> values;
  // A nullopt parameter is passed as a null pointer, which libpq sends as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::vector<unsigned> types;
  for (PgType t : statement.param_types) types.push_back(static_cast<unsigned>(t));
  // Prepared statements already carry their types, so only the unnamed path sends them; the final
  // 0 requests text-format results.
  const bool sent_ok =
      named_statements_
          ? PQsendQueryPrepared(conn_, statement.name, static_cast<int>(values.size()),
                                values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)
          : PQsendQueryParams(conn_, statement.sql, static_cast<int>(values.size()),
                              types.empty() ? nullptr : types.data(), values.empty() ? nullptr : values.data(),
                              nullptr, nullptr, 0);
  if (!sent_ok) co_return Fail(connection_error(conn_));
  auto sent = co_await flush();
  if (!sent) co_return Fail(sent.error());
  auto row = co_await collect(PGRES_TUPLES_OK);
  busy_ = false;
  touch();
  // "cached plan must not change result type": the statement was prepared before its function
  // changed. The prepared statement would fail on this connection for good, so the connection is
  // closed when it goes back and the next caller prepares afresh.
  if (!row && row.error().code == std::optional<std::string>("0A000")) discard_ = true;
  co_return row;
}

// An empty query string makes the server answer with EMPTY_QUERY, a cheap round trip with no
// statement run.
Task<util::Status<DbError>> PgConnection::ping() {
  busy_ = true;
  if (!PQsendQuery(conn_, "")) co_return Fail(connection_error(conn_));
  auto sent = co_await flush();
  if (!sent) co_return Fail(sent.error());
  auto answer = co_await collect(PGRES_EMPTY_QUERY);
  if (!answer) co_return Fail(answer.error());
  busy_ = false;
  touch();
  co_return util::Ok{};
}

void PgConnection::cancel_in_background() const {
  // A null PGcancel (no connection, or one libpq could not build) means there is nothing to send.
  PGcancel* cancel = conn_ ? PQgetCancel(conn_) : nullptr;
  if (cancel == nullptr) return;
  // The blocking cancel runs on a worker's blocking pool, spawned detached, and the cancel object
  // is freed only once that call has returned.
  boost::asio::co_spawn(
      runtime::WorkerRuntime::instance().executor(),
      [cancel]() -> Task<void> {
        (void)co_await runtime::run_blocking([cancel] {
          char error[256];
          (void)PQcancel(cancel, error, sizeof error);  // best effort: the statement ends anyway
        });
        PQfreeCancel(cancel);
      },
      boost::asio::detached);
}

// Idle in the PQtransactionStatus sense: no transaction open and no command still running.
bool PgConnection::reusable() const {
  return conn_ && !busy_ && !discard_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

}  // namespace zarvo::obo
