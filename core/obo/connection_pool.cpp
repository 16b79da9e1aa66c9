#include "obo/connection_pool.hpp"
#include "runtime/process_wide.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include "runtime/fork_handlers.hpp"
#include "runtime/timeout.hpp"

namespace zarvo::obo {

namespace asio = runtime::asio;
using Clock = std::chrono::steady_clock;
using runtime::Task;
using runtime::use_task;

// A caller waiting for a slot. `state` is guarded by the pool's mutex; the channel only wakes the
// waiting task (it is safe to send on from any thread).
struct ConnectionPool::Waiter {
  enum class State { Waiting, Granted, Done };
  explicit Waiter(runtime::Executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  State state = State::Waiting;
};

namespace {

struct LivePools {
  std::mutex mutex;
  std::vector<std::weak_ptr<ConnectionPool>> all;
};

LivePools& live_pools() {
  static LivePools& live = runtime::process_wide<LivePools>([](LivePools& l) {
    runtime::renew(l.mutex);
    for (auto& weak : l.all)
      if (auto pool = weak.lock()) pool->reset_in_child();
  });
  return live;
}

}  // namespace

PooledConnection::~PooledConnection() {
  if (pool_) pool_->give_back(std::move(conn_));
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(ConnectParams params, PoolSettings settings) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(params), settings));
  auto& live = live_pools();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.all, [](const auto& weak) { return weak.expired(); });
  live.all.push_back(pool);
  return pool;
}

void ConnectionPool::reset_in_child() {
  runtime::renew(mutex_);
  slots_in_use_ = 0;
  // Leaked, not destroyed: the connections and the waiters' channels belong to the parent.
  for (auto& conn : idle_) conn.release();
  idle_.clear();
  new std::list<std::shared_ptr<Waiter>>(std::move(waiters_));
  waiters_.clear();
}

ConnectionPool::ConnectionPool(ConnectParams params, PoolSettings settings)
    : params_(std::move(params)), settings_(settings) {}

ConnectionPool::~ConnectionPool() = default;  // idle connections close with their owners

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return slots_in_use_ + idle_.size();
}

ConnectionPool::Stats ConnectionPool::stats() const {
  std::lock_guard lock(mutex_);
  return {slots_in_use_, idle_.size(), waiters_.size(), settings_.max_connections};
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Task<bool> ConnectionPool::acquire_slot(Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if ((!settings_.fair || waiters_.empty()) && slots_in_use_ < settings_.max_connections) {
      ++slots_in_use_;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }

  // Leaves the queue if the wait ends by an exception (cancellation), passing on a slot that was
  // granted meanwhile.
  struct Abandon {
    ConnectionPool* pool;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      bool pass_on = false;
      {
        std::lock_guard lock(pool->mutex_);
        if (waiter->state == Waiter::State::Waiting) pool->waiters_.remove(waiter);
        pass_on = waiter->state == Waiter::State::Granted;
        waiter->state = Waiter::State::Done;
      }
      if (pass_on) pool->release_slot();
    }
  } abandon{this, waiter};

  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, deadline);
    co_await (waiter->wake.async_receive(use_task) || timer.async_wait(use_task));
  }

  std::lock_guard lock(mutex_);
  abandon.armed = false;
  if (waiter->state == Waiter::State::Granted) {
    waiter->state = Waiter::State::Done;
    co_return true;
  }
  waiters_.remove(waiter);
  waiter->state = Waiter::State::Done;
  co_return false;
}

void ConnectionPool::release_slot() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->state == Waiter::State::Waiting) {
        w->state = Waiter::State::Granted;  // the slot passes straight to the first waiter
        next = std::move(w);
        break;
      }
    }
    if (!next) --slots_in_use_;
  }
  if (next) next->wake.try_send(boost::system::error_code{});
}

std::unique_ptr<PgConnection> ConnectionPool::take_idle() {
  std::vector<std::unique_ptr<PgConnection>> expired;  // closed outside the lock
  std::unique_ptr<PgConnection> found;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->last_used() >= settings_.idle_timeout ||
          now - (*it)->created_at() >= settings_.max_lifetime) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!idle_.empty()) {
      found = std::move(idle_.back());  // most recently used first: the rest may idle out
      idle_.pop_back();
    }
  }
  return found;
}

void ConnectionPool::give_back(std::unique_ptr<PgConnection> conn) {
  if (conn && conn->busy()) conn->cancel_in_background();  // a statement abandoned half way (a deadline)
  if (conn && conn->reusable() && Clock::now() - conn->created_at() < settings_.max_lifetime) {
    conn->touch();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  conn.reset();  // a broken, interrupted or too old connection is closed
  release_slot();
}

Task<util::Result<PooledConnection, DbError>> ConnectionPool::acquire() {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  if (!co_await acquire_slot(deadline)) co_return util::Fail(DbError::pool_timed_out());

  // Holds the slot until a connection is leased; gives it back on every other way out.
  struct SlotGuard {
    ConnectionPool* pool;
    bool armed = true;
    ~SlotGuard() {
      if (armed) pool->release_slot();
    }
  } slot{this};

  while (auto conn = take_idle()) {
    if (settings_.test_before_acquire && Clock::now() - conn->last_used() >= settings_.alive_bypass) {
      auto tested = co_await runtime::with_timeout(conn->ping(), deadline - Clock::now());
      if (!tested) co_return util::Fail(DbError::pool_timed_out());
      if (!*tested) continue;  // dead: drop it and try the next
    }
    slot.armed = false;
    co_return PooledConnection(self, std::move(conn));
  }

  auto opened = co_await runtime::with_timeout(PgConnection::connect(params_), deadline - Clock::now());
  if (!opened) co_return util::Fail(DbError::pool_timed_out());
  if (!*opened) co_return util::Fail(opened->error());
  slot.armed = false;
  co_return PooledConnection(self, std::move(opened->value()));
}

}  // namespace zarvo::obo
