#include "runtime/block_on.hpp"

namespace zarvo::runtime {

void TemporaryRuntime::drive() {
  std::vector<std::thread> helpers;
  helpers.reserve(extra_threads_);
  try {
    for (unsigned i = 0; i < extra_threads_; ++i) {
      helpers.emplace_back([this] {
        RuntimeContextScope scope;
        context_.run();
      });
    }
  } catch (...) {
    // Fewer helpers than asked for: the calling thread alone still drives the runtime.
  }
  {
    RuntimeContextScope scope;
    context_.run();
  }
  for (auto& t : helpers) t.join();
  context_.restart();
}

}  // namespace zarvo::runtime
