#include "runtime/blocking_pool.hpp"
#include "runtime/process_wide.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/fork_handlers.hpp"
#include "runtime/worker_runtime.hpp"

namespace zarvo::runtime {
namespace {

constexpr unsigned kMaxThreads = 256;
constexpr auto kIdleTime = std::chrono::seconds(10);

class BlockingPool {
 public:
  static BlockingPool& instance() {
    static BlockingPool& pool = process_wide_made<BlockingPool>([] { return new BlockingPool(); },
                                                                [](BlockingPool& p) { p.reset_in_child(); });
    return pool;
  }

  void post(BlockingJob job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_ >= kMaxThreads) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      --threads_;  // the job waits for a thread that is already there
      if (threads_ == 0) throw;
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool has_work = wake_.wait_for(lock, kIdleTime, [this] { return !queue_.empty(); });
      --idle_;
      if (!has_work) {
        --threads_;
        return;
      }
      BlockingJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!WorkerRuntime::exiting()) job();
      job = nullptr;
      lock.lock();
    }
  }

  void reset_in_child() {
    renew(mutex_);
    renew(wake_);
    new std::deque<BlockingJob>(std::move(queue_));  // the parent's jobs: leaked, never run
    queue_.clear();
    threads_ = 0;
    idle_ = 0;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

template <class Handler>
void post_blocking(BlockingJob job, Handler handler) {
  using HandlerExecutor = asio::associated_executor_t<Handler>;
  // What the blocking thread holds of the waiting task until the pool lets go of the job, after
  // the post below has returned. The handler may end the last task of a temporary runtime, which
  // then goes away with its executors' state, while the post is still signalling its threads: the
  // context counts `work` as outstanding, and `work` is declared first so that it is released
  // last, after every other reference into the context.
  struct Waiting {
    Waiting(Handler h, HandlerExecutor e)
        : work(asio::prefer(e, asio::execution::outstanding_work.tracked)),
          executor(std::move(e)),
          handler(std::make_shared<Handler>(std::move(h))) {}
    decltype(asio::prefer(std::declval<HandlerExecutor>(), asio::execution::outstanding_work.tracked)) work;
    HandlerExecutor executor;
    // Shared with the posted completion: the pool's queue holds copyable functions, the handler is
    // move-only.
    std::shared_ptr<Handler> handler;
  };
  auto executor = asio::get_associated_executor(handler);
  auto waiting = std::make_shared<Waiting>(std::move(handler), std::move(executor));
  BlockingPool::instance().post([job = std::move(job), waiting] {
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(waiting->executor, [handler = waiting->handler, error] { std::move(*handler)(error); });
  });
}

}  // namespace

Task<std::exception_ptr> run_blocking(BlockingJob job) {
  // Not connected to the task's cancellation: the job may refer to the caller's frame. The
  // exception comes back as a value (as_tuple), not thrown.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(use_task));
  auto [error] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(
      [](auto handler, BlockingJob job) { post_blocking(std::move(job), std::move(handler)); }, token,
      std::move(job));
  co_return error;
}

}  // namespace zarvo::runtime
