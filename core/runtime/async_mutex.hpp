// An asynchronous mutual-exclusion lock: waiting suspends the task instead of blocking a thread,
// waiters are served in arrival order, and try_lock never waits. A lock() wait that is cancelled
// leaves the queue and throws operation_aborted.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>

#include "runtime/fork_handlers.hpp"
#include "runtime/task.hpp"

namespace zarvo::runtime {

class AsyncMutex {
 public:
  // `fallback` runs completions of handlers that carry no executor of their own.
  explicit AsyncMutex(Executor fallback) : fallback_(std::move(fallback)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          initiate(std::make_unique<HandlerOf<decltype(handler)>>(std::move(handler), fallback_));
        },
        token);
  }

  Task<void> lock() { co_await async_lock(use_task); }
  bool try_lock();
  void unlock();

  // In a forked child: the holder and the waiters were tasks of the parent, so the lock is free
  // and nobody waits. The waiters' handlers are leaked: they belong to the parent's runtime and
  // must neither run nor be destroyed here.
  void reset_in_child();

  // RAII ownership of a held lock.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (m_) m_->unlock(); }

   private:
    AsyncMutex* m_;
  };

  Task<Guard> scoped_lock() {
    co_await lock();
    co_return Guard(this);
  }

 private:
  // A waiting task's completion handler, type-erased. complete() hands the result to the task on
  // the task's own executor, where it also detaches the handler from its cancellation slot.
  struct PendingHandler {
    virtual ~PendingHandler() = default;
    virtual asio::cancellation_slot slot() = 0;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct HandlerOf final : PendingHandler {
    HandlerOf(H h, Executor fallback) : handler(std::move(h)), fallback(std::move(fallback)) {}
    asio::cancellation_slot slot() override { return asio::get_associated_cancellation_slot(handler); }
    void complete(boost::system::error_code ec) override {
      // Counted as outstanding work until post() has returned: the task may finish as soon as
      // the hand-off is queued, and a temporary runtime would otherwise be destroyed while this
      // thread is still inside post() (waking one of its threads).
      auto executor = asio::prefer(asio::get_associated_executor(handler, fallback),
                                   asio::execution::outstanding_work.tracked);
      asio::post(executor, [h = std::move(handler), ec]() mutable {
        auto s = asio::get_associated_cancellation_slot(h);
        if (s.is_connected()) s.clear();
        std::move(h)(ec);
      });
    }
    H handler;
    Executor fallback;
  };
  using Handler = std::unique_ptr<PendingHandler>;
  struct Waiter {
    Handler handler;
  };

  void initiate(Handler handler);
  void cancel_waiter(const std::weak_ptr<Waiter>& weak);
  void complete(Handler handler, boost::system::error_code ec);

  Executor fallback_;
  std::mutex mutex_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

inline bool AsyncMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

inline void AsyncMutex::initiate(Handler handler) {
  std::unique_lock guard(mutex_);
  if (!locked_) {
    locked_ = true;
    guard.unlock();
    complete(std::move(handler), {});
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  auto slot = handler->slot();
  if (slot.is_connected()) {
    // Cancellation is emitted on the waiting task's own executor, never concurrently with this
    // initiation, which runs on that executor too.
    slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
      cancel_waiter(weak);
    });
  }
  waiter->handler = std::move(handler);
  waiters_.push_back(std::move(waiter));
}

inline void AsyncMutex::reset_in_child() {
  renew(mutex_);
  locked_ = false;
  new std::list<std::shared_ptr<Waiter>>(std::move(waiters_));  // leaked on purpose
  waiters_.clear();
}

inline void AsyncMutex::unlock() {
  std::unique_lock guard(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter; the lock stays taken.
  Handler handler = std::move(waiters_.front()->handler);
  waiters_.pop_front();
  guard.unlock();
  complete(std::move(handler), {});
}

inline void AsyncMutex::cancel_waiter(const std::weak_ptr<Waiter>& weak) {
  std::unique_lock guard(mutex_);
  auto waiter = weak.lock();
  if (!waiter) return;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == waiter) {
      Handler handler = std::move(waiter->handler);
      waiters_.erase(it);
      guard.unlock();
      complete(std::move(handler), asio::error::operation_aborted);
      return;
    }
  }
  // Already granted: the waiter owns the lock and finds out about the cancellation later.
}

inline void AsyncMutex::complete(Handler handler, boost::system::error_code ec) {
  handler->complete(ec);
}

}  // namespace zarvo::runtime
