#include "binding/diagnostic_queue.hpp"
#include "runtime/process_wide.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "binding/diagnostic_route.hpp"
#include "binding/gil.hpp"
#include "runtime/fork_handlers.hpp"

namespace zarvo::py {
namespace {

namespace pb = zarvo::py;

constexpr auto kFlushLimit = std::chrono::seconds(1);

struct Entry {
  util::Origin origin;
  std::string line;
  size_t repeats = 0;
};

struct LineQueue {
  std::mutex mutex;
  std::condition_variable work;     // the drainer waits here for lines
  std::condition_variable drained;  // flush waits here for progress
  std::deque<Entry> entries;
  uint64_t queued = 0;     // entries ever queued
  uint64_t delivered = 0;  // entries handed on (logged or written to the fallback)
  bool interpreter_gone = false;
};

std::atomic<bool> g_logging{false};

void drain_forever();

// Process-wide and never destroyed: the drainer and workers may use it while the process exits.
// A forked child starts with a queue of its own (the parent's lines are the parent's to hand on,
// and a thread of the parent may have held its lock at the fork) and with no drainer: the thread
// stayed in the parent, so the child starts its own with its first line.
struct QueueSlot {
  LineQueue* queue = new LineQueue();
  bool drainer_running = false;  // in this process; guarded by queue->mutex
};
QueueSlot& queue_slot() {
  static QueueSlot& slot = runtime::process_wide<QueueSlot>([](QueueSlot& s) {
    s.queue = new LineQueue();
    s.drainer_running = false;
  });
  return slot;
}
LineQueue& line_queue() { return *queue_slot().queue; }

// Starts this process's drainer unless it runs. Lock of the queue held.
void ensure_drainer_locked() {
  QueueSlot& slot = queue_slot();
  if (slot.drainer_running) return;
  std::thread(&drain_forever).detach();
  slot.drainer_running = true;
}

void hand_on(const std::deque<Entry>& batch, bool interpreter) {
  for (const auto& e : batch)
    if (!interpreter || !pb::log_diagnostic(e.origin, e.line, e.repeats)) pb::write_fallback(e.line, e.repeats);
}

void drain_forever() {
  LineQueue& q = line_queue();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.work.wait(lock, [&] { return !q.entries.empty(); });
    }
    std::deque<Entry> batch;
    PythonLock python;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      batch.swap(q.entries);
      if (!python.acquired()) q.interpreter_gone = true;
    }
    hand_on(batch, python.acquired());
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.delivered += batch.size();
    }
    q.drained.notify_all();
    if (!python.acquired()) return;
  }
}

void queue_line(util::Origin origin, std::string_view line) {
  LineQueue& q = line_queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.interpreter_gone) {
      ensure_drainer_locked();
      if (!q.entries.empty() && q.entries.back().origin == origin && q.entries.back().line == line) {
        ++q.entries.back().repeats;
      } else {
        q.entries.push_back({origin, std::string(line)});
        ++q.queued;
      }
      q.work.notify_one();
      return;
    }
  }
  pb::write_fallback(line, 0);
}

void sink_to_logging(util::Stream, util::Origin origin, std::string_view text) {
  pb::for_each_line(text, [&](std::string_view line) { queue_line(origin, line); });
}

}  // namespace

void apply_diagnostic_mode(pb::DiagnosticMode mode) {
  switch (mode) {
    case pb::DiagnosticMode::as_printed: util::set_sink(nullptr); break;
    case pb::DiagnosticMode::to_stderr: util::set_sink(&pb::sink_to_stderr); break;
    case pb::DiagnosticMode::off: util::set_sink(&pb::sink_off); break;
    case pb::DiagnosticMode::to_logging: {
      {
        std::lock_guard<std::mutex> lock(line_queue().mutex);
        ensure_drainer_locked();
      }
      g_logging.store(true);
      util::set_sink(&sink_to_logging);
      break;
    }
  }
}

void install_diagnostics() { apply_diagnostic_mode(pb::diagnostic_mode_from_env(pb::module_loaded("rkcqf"))); }

void flush_diagnostics() {
  if (!g_logging.load() || PyGILState_Check()) return;
  LineQueue& q = line_queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  const uint64_t target = q.queued;
  q.drained.wait_for(lock, kFlushLimit, [&] { return q.interpreter_gone || q.delivered >= target; });
}

}  // namespace zarvo::py
