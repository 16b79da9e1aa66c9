// The process-wide OBO handle: the one the start-up sequence brought up, published for the entry
// points and the streams' OBO stage. Copies share its connection pool.
//
// It lives here, beside the handle, so that the layers that read it (the pipeline, the binding)
// need nothing above them; the application layer publishes into it after each start-up.
#pragma once

#include <optional>

#include "obo/obo_postgres.hpp"
#include "runtime/task.hpp"

namespace zarvo::obo {

// Replaces the published handle (the previous one is dropped outside the lock).
runtime::Task<void> publish_handle(OboPostgres handle);

// A copy of the published handle; nothing before the first publication. The lock is held only
// for the copy.
runtime::Task<std::optional<OboPostgres>> published_handle();

// The published handle's pool as it is now, without waiting (for the metrics; null without one).
std::shared_ptr<ConnectionPool> published_pool_now();

}  // namespace zarvo::obo
