// One PostgreSQL connection driven by libpq's non-blocking API.
//
// Every operation is a coroutine: it watches the connection's socket with an
// asio::posix::stream_descriptor on the calling task's own executor for the duration of the
// operation only (the descriptor is released, never closed: libpq owns the socket). A connection is
// therefore not tied to one runtime and may be used from any executor, one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"

struct pg_conn;

namespace zarvo::obo {

// An error of the database layer. Its display text (`text()`) never contains a password.
struct DbError {
  enum class Kind {
    Server,       // the server answered with an error (SQLSTATE etc. below)
    PoolTimedOut, // no connection became free within the acquire time-out
    Connection,   // connecting, sending or receiving failed
    Protocol,     // the answer had an unexpected shape
    Decode,       // a result column was null or of the wrong type
    FailingFast,  // not tried: the database failed repeatedly just now (its circuit breaker is open)
  };
  Kind kind = Kind::Connection;
  std::string message;                    // display text
  std::optional<std::string> code;        // SQLSTATE, server errors only
  std::string server_message;             // primary message, server errors only
  std::optional<std::string> constraint;  // constraint name, when the server names one

  const std::string& text() const { return message; }
  bool from_server() const { return kind == Kind::Server; }

  static DbError connection(std::string message);
  static DbError pool_timed_out();
  static DbError failing_fast();
};

// Connection parameters passed to libpq as keywords: any character in any value is taken
// literally and cannot change which server or database is reached.
struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  // Statements prepared by name once per connection (a round trip per new connection saved per
  // statement), instead of sent whole each time. Named statements live on a server session, so
  // they do not survive a pooler that hands each transaction another one (PgBouncer in
  // transaction mode): off by default.
  bool named_statements = false;

  bool operator==(const ConnectParams&) const = default;
};

// One text-format parameter of a statement: a value or SQL NULL.
using PgParam = std::optional<std::string>;

// The type of a statement parameter, fixed when the statement is prepared.
enum class PgType : unsigned { Int4 = 23, Int8 = 20, Text = 25, Int8Array = 1016 };

// A statement with its parameter types: prepared by name on a connection that runs it the first
// time when the connection uses named statements, else sent whole (unnamed) every time.
struct PgStatement {
  const char* name;
  const char* sql;
  std::vector<PgType> param_types;
};

// The first row of a statement's answer, in text format with the column types.
struct PgRow {
  std::vector<std::optional<std::string>> values;
  std::vector<unsigned> types;  // column type OIDs

  // Column `i` as non-null text of a text-like type, or a Decode error.
  util::Result<std::string, DbError> text(std::size_t i) const;
  // Column `i` as a non-null int4, or a Decode error.
  util::Result<std::int32_t, DbError> int4(std::size_t i) const;
};

class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;

  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Opens a connection. The caller bounds the time (the operation is cancellable).
  static runtime::Task<util::Result<std::unique_ptr<PgConnection>, DbError>> connect(
      const ConnectParams& params);

  // Runs `statement` (prepared on first use on this connection) with text parameters and returns
  // the first row, if any. Later rows are read and dropped.
  runtime::Task<util::Result<std::optional<PgRow>, DbError>> query_first(
      const PgStatement& statement, const std::vector<PgParam>& params);

  // A round trip with an empty query: tells whether the connection still answers.
  runtime::Task<util::Status<DbError>> ping();

  // True when the connection can serve another caller: open, idle, no operation left half done.
  bool reusable() const;
  // True while an operation it started has not finished (it was abandoned when the connection is
  // given back so).
  bool busy() const { return busy_; }
  // Asks the server to stop the statement this connection left running (a cancel request on a
  // connection of its own, made on a blocking thread: libpq has no non-blocking form of it here),
  // so that an abandoned statement does not keep a server backend busy. Returns at once.
  void cancel_in_background() const;

  // In a forked child: closes the inherited socket without a word to the server (the parent goes
  // on using the same session) and leaks libpq's state, which finishing would announce. The
  // connection is unusable afterwards. Every live connection gets this after a fork.
  void abandon_in_child();

  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }

 private:
  explicit PgConnection(pg_conn* conn);

  // Sends what libpq has buffered, then collects all results of the current command. Returns the
  // first result's row (if any) or its error.
  runtime::Task<util::Status<DbError>> flush();
  runtime::Task<util::Result<std::optional<PgRow>, DbError>> collect(int expected_status);
  runtime::Task<util::Status<DbError>> prepare(const PgStatement& statement);

  pg_conn* conn_;
  bool named_statements_ = false;
  bool busy_ = false;     // an operation started and has not finished cleanly
  bool discard_ = false;  // must not be reused (its prepared statements went stale)
  std::set<std::string> prepared_;
  Clock::time_point created_at_;
  Clock::time_point last_used_;
};

}  // namespace zarvo::obo
