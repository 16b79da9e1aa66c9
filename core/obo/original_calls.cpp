/*
 * Keeps a process-wide set of API ids for original calls under way, guarded by a shared_mutex so
 * many readers can check at once while adds and removes take it alone. The three free functions
 * log a lock failure and carry on, so a failed check reads as "not recorded".
 * `check_and_terminate_original_call` ties them to the database: a matching request records the
 * id, and a matching response asks the database to end the call, dropping the id only when it
 * reports more than zero.
 */
#include "obo/original_calls.hpp"
#include "runtime/process_wide.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "obo/obo_postgres.hpp"
#include "obo/obo_statements.hpp"
#include "runtime/fork_handlers.hpp"
#include "util/output.hpp"

namespace zarvo::obo {

namespace {

// The lock and the set it guards, kept together in one process-wide object.
struct OriginalCallApis {
  std::shared_mutex lock;
  std::set<std::string> apis;
};

// original_call_apis(): created on first use and never destroyed (workers may still use it while
// the process exits).
OriginalCallApis& original_call_apis() {
  // A forked child keeps the parent's open calls: they are the same calls, seen from either process.
  static OriginalCallApis& apis = runtime::process_wide<OriginalCallApis>(runtime::renew_lock(&OriginalCallApis::lock));
  return apis;
}

}  // namespace

// Inserting an id already in the set leaves it unchanged.
void add_original_call(const std::string& api_id) {
  auto& state = original_call_apis();
  try {
    std::unique_lock guard(state.lock);
    state.apis.insert(api_id);
  } catch (const std::system_error& e) {
    util::print_line(fmt::format("[ERROR] Failed to acquire write lock for original_call_apis: {}", e.what()));
  }
}

// The shared lock lets concurrent checks proceed together; only add and remove wait for exclusive
// access.
bool is_original_call(const std::string& api_id) {
  auto& state = original_call_apis();
  try {
    std::shared_lock guard(state.lock);
    return state.apis.count(api_id) != 0;
  } catch (const std::system_error& e) {
    util::print_line(fmt::format("[ERROR] Failed to acquire read lock for original_call_apis: {}", e.what()));
    // A lock failure is reported as "not an original call", which makes a request look unrecorded
    // and a response look unmatched.
    return false;
  }
}

// Erasing an absent id is a no-op, so repeated terminations do no harm.
void remove_original_call(const std::string& api_id) {
  auto& state = original_call_apis();
  try {
    std::unique_lock guard(state.lock);
    state.apis.erase(api_id);
  } catch (const std::system_error& e) {
    util::print_line(fmt::format("[ERROR] Failed to acquire write lock for original_call_apis: {}", e.what()));
  }
}

runtime::Task<std::int32_t> OboPostgres::original_call_terminated(std::string api_user, std::string api_id) const {
  // An uninitialized handle is treated like one with no pool, so both take the warning path and
  // answer 0.
  auto db = initialized ? pool : nullptr;
  if (!db) {
    util::print_line("[WARNING] original_call_terminated: OBO database not initialized");
    co_return 0;
  }
  auto answer = co_await run_original_call_terminated(db, api_user, api_id);
  if (!answer) {
    util::print_line(fmt::format("[ERROR] original_call_terminated: OBO Database error: {}", answer.error().text()));
    co_return 0;
  }
  // An answer with no row counts as 0 terminated calls.
  if (!*answer) co_return 0;
  const std::int32_t result = **answer;
  // The id leaves the set only when the database reports at least one call ended; 0 or a negative
  // count keeps it recorded.
  if (result > 0) remove_original_call(api_id);
  co_return result;
}

runtime::Task<bool> OboPostgres::check_and_terminate_original_call(std::string direction, std::string api_user,
                                                                   std::string api_id, std::string obo_api) const {
  // The awaited call below runs on this copy held in the coroutine frame, not on `*this`, whose
  // lifetime belongs to the caller.
  OboPostgres self = *this;
  const bool recorded = is_original_call(api_id);
  // An empty `obo_api` counts as the API acting for itself; so does an `obo_api` equal to
  // `api_id`.
  const bool same = obo_api.empty() || obo_api == api_id;
  // Example: direction "request", id "a" not yet recorded, obo_api "" records "a" and answers
  // true; a second such request finds "a" recorded and falls through to false.
  if (direction == "request" && !recorded && same) {
    add_original_call(api_id);
    co_return true;
  }
  // Only a response for a recorded id reaches the database; the answer is true when it ended more
  // than zero calls.
  if (direction == "response" && recorded && same) {
    co_return co_await self.original_call_terminated(std::move(api_user), std::move(api_id)) > 0;
  }
  co_return false;
}

}  // namespace zarvo::obo
