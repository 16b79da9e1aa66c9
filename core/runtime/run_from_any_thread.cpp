/*
 * Creates the temporary runtime where blocking on it is allowed: on the calling thread when that
 * thread drives no runtime, otherwise on a helper thread that the caller joins. Failures become
 * RunFailure values, but body's exceptions on the calling thread pass through.
 */
#include "runtime/run_from_any_thread.hpp"

#include <boost/system/system_error.hpp>

#include <memory>
#include <system_error>
#include <thread>

#include "runtime/worker_runtime.hpp"

namespace zarvo::runtime::detail {
namespace {

util::Result<std::unique_ptr<TemporaryRuntime>, RunFailure> create_runtime(bool on_helper_thread) {
  using Kind = RunFailure::Kind;
  try {
    return std::make_unique<TemporaryRuntime>();
  } catch (const std::system_error& e) {
    return util::Fail(RunFailure{Kind::no_runtime, on_helper_thread, e.what(), e.code().message()});
  } catch (const boost::system::system_error& e) {
    return util::Fail(RunFailure{Kind::no_runtime, on_helper_thread, e.what(), e.code().message()});
  } catch (const std::exception& e) {
    return util::Fail(RunFailure{Kind::no_runtime, on_helper_thread, e.what(), e.what()});
  }
}

}  // namespace

util::Status<RunFailure> with_temporary_runtime(const std::function<void(TemporaryRuntime&)>& body) {
  if (!in_runtime_context()) {
    auto rt = create_runtime(false);
    if (!rt) return util::Fail(std::move(rt.error()));
    body(**rt);
    return util::Ok{};
  }
  std::optional<RunFailure> failure;
  try {
    std::thread helper([&] {
      try {
        auto rt = create_runtime(true);
        if (!rt) {
          failure = std::move(rt.error());
          return;
        }
        body(**rt);
      } catch (...) {
        failure = RunFailure{RunFailure::Kind::panicked, true, {}, {}};
      }
    });
    // Joined at once: the helper reaches `failure` and the caller's `body` by reference.
    helper.join();
  } catch (const std::system_error& e) {
    return util::Fail(RunFailure{RunFailure::Kind::no_thread, true, e.what(), e.code().message()});
  }
  if (failure) return util::Fail(std::move(*failure));
  return util::Ok{};
}

}  // namespace zarvo::runtime::detail
