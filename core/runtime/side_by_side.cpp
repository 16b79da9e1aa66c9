#include "runtime/side_by_side.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>

namespace zarvo::runtime {
namespace {

using Finished = asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)>;

struct SharedRun {
  SharedRun(Executor task_executor, std::vector<Job> jobs)
      : jobs(std::move(jobs)),
        claimed(new std::atomic<bool>[this->jobs.size()]),
        errors(this->jobs.size()),
        finished(task_executor, this->jobs.size()) {
    for (size_t i = 0; i < this->jobs.size(); ++i) claimed[i].store(false);
  }

  bool claim(size_t i) { return !claimed[i].exchange(true, std::memory_order_acq_rel); }

  void run(size_t i) {
    try {
      jobs[i]();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }

  std::vector<Job> jobs;
  std::unique_ptr<std::atomic<bool>[]> claimed;
  std::vector<std::exception_ptr> errors;
  Finished finished;  // one message per job run by another worker
};

// The executor whose threads may run jobs: the pool beneath the task's strand.
Executor pool_of(const Executor& executor) {
  if (const auto* strand = executor.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  return executor;
}

}  // namespace

Task<std::vector<std::exception_ptr>> run_side_by_side(std::vector<Job> jobs) {
  if (jobs.empty()) co_return std::vector<std::exception_ptr>();
  const Executor executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<SharedRun>(executor, std::move(jobs));
  const size_t count = shared->jobs.size();

  const Executor pool = pool_of(executor);
  for (size_t i = 1; i < count; ++i) {
    asio::post(pool, [shared, i] {
      if (!shared->claim(i)) return;
      shared->run(i);
      shared->finished.try_send(boost::system::error_code());
    });
  }

  size_t elsewhere = 0;
  for (size_t i = 0; i < count; ++i) {
    if (shared->claim(i)) {
      shared->run(i);
    } else {
      ++elsewhere;
    }
  }
  // Not connected to the task's cancellation: the jobs may refer to this frame.
  for (; elsewhere > 0; --elsewhere)
    co_await shared->finished.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_task));

  co_return std::move(shared->errors);
}

}  // namespace zarvo::runtime
