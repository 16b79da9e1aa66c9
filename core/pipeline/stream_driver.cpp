#include "pipeline/stream_driver.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/checkpoint.hpp"
#include "runtime/side_by_side.hpp"

namespace zarvo::pipeline {
namespace {

// A yield per 8 KiB chunk costs more in thread wake-ups than the chunk's own work, so long batches
// yield (and notice a cancellation) about once per this many bytes.
constexpr size_t kYieldBytes = 1 << 20;

void rethrow_if(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

runtime::Task<void> StreamDriver::run() {
  rethrow_if(co_await exchange());
  source_.advance();
  while (!source_.current().empty()) {
    if (pipeline_.cpu_only()) {
      co_await cpu_only_batch();
    } else {
      co_await chunk_by_chunk();
      rethrow_if(co_await exchange());
    }
    std::swap(finished_, produced_);
    source_.advance();
    co_await runtime::checkpoint();
  }
}

runtime::Task<StreamEnd> StreamDriver::finish() {
  auto end = co_await pipeline_.finish_stream();
  co_await flush_released();
  co_return end;
}

runtime::Task<std::exception_ptr> StreamDriver::exchange() {
  std::exception_ptr error;
  switch (source_.reads()) {
    case ChunkSource::Reads::here:
      try {
        source_.exchange(finished_);
      } catch (...) {
        error = std::current_exception();
      }
      break;
    case ChunkSource::Reads::may_block:
      error = co_await runtime::run_blocking([this] { source_.exchange(finished_); });
      break;
    case ChunkSource::Reads::suspends:
      try {
        co_await source_.exchange_async(finished_);
      } catch (...) {
        error = std::current_exception();
      }
      break;
  }
  finished_.clear();
  co_return error;
}

runtime::Task<void> StreamDriver::chunk_by_chunk() {
  size_t since_yield = 0;
  const auto chunks = source_.current();
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& view = chunks[i];
    // The batch's chunks were read together: one decision, with the last, covers them all.
    const auto when = i + 1 == chunks.size() ? StreamPipeline::Decide::now : StreamPipeline::Decide::later;
    co_await pipeline_.process_chunk(view, produced_, when);
    co_await flush_released();
    since_yield += view.size();
    if (since_yield >= kYieldBytes) {
      since_yield = 0;
      co_await runtime::checkpoint();
    }
  }
}

// SHA-256 and cutting of the current batch side by side with the exchange.
runtime::Task<void> StreamDriver::cpu_only_batch() {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto chunks = source_.current();
  // A named list: g++ 12 mishandles braced temporaries inside a co_await expression.
  std::vector<runtime::Job> jobs;
  const bool exchange_here = source_.reads() == ChunkSource::Reads::here;
  // Released parts must not wait for a read that may take long.
  const bool exchange_after = !exchange_here && sink_ != nullptr;
  // The exchange is usually the longest job, so it goes first, then the cutting (longer than the
  // hashing for JSON and about as long for other content).
  if (exchange_here) jobs.emplace_back([this] { source_.exchange(finished_); });
  jobs.emplace_back([this, chunks] {
    pipeline_.cut_chunks(chunks, produced_, [this] { source_.snapshots_ready(produced_); });
  });
  // Hashing is the shorter job: its thread then helps with the cutting.
  jobs.emplace_back([this, chunks] {
    pipeline_.hash_chunks(chunks);
    pipeline_.help_cut();
  });
  std::vector<std::exception_ptr> errors;
  std::exception_ptr exchange_error;
  if (exchange_here) {
    errors = co_await runtime::run_side_by_side(std::move(jobs));
    exchange_error = errors.front();
    errors.erase(errors.begin());
    finished_.clear();
  } else if (exchange_after) {
    errors = co_await runtime::run_side_by_side(std::move(jobs));
  } else {
    auto outcome = co_await (runtime::run_side_by_side(std::move(jobs)) && exchange());
    errors = std::move(std::get<0>(outcome));
    exchange_error = std::get<1>(outcome);
  }
  rethrow_if(errors[0]);
  rethrow_if(errors[1]);
  co_await flush_released();
  if (exchange_after) exchange_error = co_await exchange();
  rethrow_if(exchange_error);
}

runtime::Task<void> StreamDriver::flush_released() {
  if (sink_ == nullptr) co_return;
  auto parts = pipeline_.take_released();
  if (!parts.empty()) co_await sink_->put(std::move(parts));
}

}  // namespace zarvo::pipeline
