#include "runtime/side_by_side.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>

#include "runtime/spin_wait.hpp"
#include "runtime/standby_thread.hpp"

namespace zarvo::runtime {
namespace {

thread_local bool t_offer_to_standby = false;

using Finished = asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)>;

// The jobs of one run: each is run by whoever claims it first, its exception kept for the caller.
struct ClaimedJobs {
  explicit ClaimedJobs(std::vector<Job> list)
      : jobs(std::move(list)), claimed(new std::atomic<bool>[jobs.size()]), errors(jobs.size()) {
    for (size_t i = 0; i < jobs.size(); ++i) claimed[i].store(false);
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
};

struct SharedRun : ClaimedJobs {
  SharedRun(Executor task_executor, std::vector<Job> list)
      : ClaimedJobs(std::move(list)), finished(task_executor, jobs.size()) {}

  Finished finished;  // one message per job run by another worker
};

// The executor whose threads may run jobs: the pool beneath the task's strand.
Executor pool_of(const Executor& executor) {
  if (const auto* strand = executor.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  return executor;
}

// The same for a caller that runs inline on its own thread: the jobs are offered to the standby
// thread, and the caller waits for a job running there by spinning, as the job is short and
// already running, while going to sleep would add a wake-up.
std::vector<std::exception_ptr> run_beside_standby(std::vector<Job> list) {
  struct StandbyRun : ClaimedJobs {
    explicit StandbyRun(std::vector<Job> list)
        : ClaimedJobs(std::move(list)), done(new std::atomic<bool>[jobs.size()]) {
      for (size_t i = 0; i < jobs.size(); ++i) done[i].store(false);
    }
    std::unique_ptr<std::atomic<bool>[]> done;  // set by whoever ran the job
  };
  auto shared = std::make_shared<StandbyRun>(std::move(list));
  const size_t count = shared->jobs.size();
  // The standby thread starts from the end of the list, the caller from its start.
  for (size_t i = count - 1; i >= 1; --i) {
    offer_to_standby([shared, i] {
      if (!shared->claim(i)) return;
      shared->run(i);
      shared->done[i].store(true, std::memory_order_release);
    });
  }
  for (size_t i = 0; i < count; ++i) {
    if (!shared->claim(i)) continue;
    shared->run(i);
    shared->done[i].store(true, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < count; ++i) spin_until([&] { return shared->done[i].load(std::memory_order_acquire); });
  return std::move(shared->errors);
}

}  // namespace

Task<std::vector<std::exception_ptr>> run_side_by_side(std::vector<Job> jobs) {
  if (jobs.empty()) co_return std::vector<std::exception_ptr>();
  if (t_offer_to_standby) co_return run_beside_standby(std::move(jobs));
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

OfferToStandby::OfferToStandby() : previous_(t_offer_to_standby) { t_offer_to_standby = true; }
OfferToStandby::~OfferToStandby() { t_offer_to_standby = previous_; }

}  // namespace zarvo::runtime
