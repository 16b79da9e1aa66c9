#include "runtime/fork_handlers.hpp"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace zarvo::runtime {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::function<void()>> handlers;
};

// Leaked on purpose, like every process-wide object: handlers may be registered late in exit.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// The registry's lock is taken around fork so that the child never inherits it held.
void prepare() { registry().mutex.lock(); }
void parent() { registry().mutex.unlock(); }
void child() {
  auto& r = registry();
  r.mutex.unlock();
  for (auto& handler : r.handlers) handler();
}

}  // namespace

void on_fork_child(std::function<void()> handler) {
  static std::once_flag installed;
  std::call_once(installed, [] { pthread_atfork(&prepare, &parent, &child); });
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.handlers.push_back(std::move(handler));
}

}  // namespace zarvo::runtime
