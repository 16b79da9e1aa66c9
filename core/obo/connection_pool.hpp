// A pool of PostgreSQL connections: at most max_connections (5 unless the obo.pool_size setting
// says otherwise), opened on demand,
// a 10 s limit on getting one (which also bounds opening it), idle connections closed after
// 600 s, every connection closed after 1800 s, each connection tested before it is handed out,
// and waiting callers served in arrival order.
//
// A `PooledConnection` is the RAII lease of one connection: destroying it (also when its task is
// cancelled) gives the slot back; a connection left in the middle of an operation is closed
// rather than reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "obo/pg_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

struct PoolSettings {
  std::size_t max_connections = 5;
  std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  // A connection used this recently is taken without a test: a round trip per statement is what
  // a decision costs most, and a connection that died since fails its statement, which the
  // caller reports, and is not given back.
  std::chrono::steady_clock::duration alive_bypass = std::chrono::milliseconds(500);
  bool fair = true;
};

class ConnectionPool;

class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  PgConnection& operator*() { return *conn_; }
  PgConnection* operator->() { return conn_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<PgConnection> conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static std::shared_ptr<ConnectionPool> create(ConnectParams params, PoolSettings settings = {});
  ~ConnectionPool();

  // Leases a connection: an idle one that passes its test, else a new one. Fails with
  // DbError::pool_timed_out() when the acquire time-out passes first (whether waiting for a free
  // slot or opening the connection), or with the connection error of a failed open.
  runtime::Task<util::Result<PooledConnection, DbError>> acquire();

  // In a forked child: the leases and waiters were the parent's tasks, and the idle connections
  // are the parent's sessions (closed by PgConnection::abandon_in_child). The pool starts empty
  // and opens connections of the child's own on demand. Every live pool gets this after a fork.
  void reset_in_child();

  const PoolSettings& settings() const { return settings_; }
  const ConnectParams& params() const { return params_; }
  std::size_t size() const;       // connections open or being opened, leased or idle
  std::size_t idle_count() const;
  struct Stats {
    std::size_t in_use;   // leased or being opened
    std::size_t idle;
    std::size_t waiting;  // callers waiting for a connection
    std::size_t max;
  };
  Stats stats() const;

 private:
  struct Waiter;
  friend class PooledConnection;

  ConnectionPool(ConnectParams params, PoolSettings settings);

  // Slots: one per connection that exists or is being opened, at most max_connections.
  runtime::Task<bool> acquire_slot(std::chrono::steady_clock::time_point deadline);
  void release_slot();
  void give_back(std::unique_ptr<PgConnection> conn);
  std::unique_ptr<PgConnection> take_idle();

  const ConnectParams params_;
  const PoolSettings settings_;
  mutable std::mutex mutex_;
  std::size_t slots_in_use_ = 0;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zarvo::obo
