// The statements of the OBO database, run on a pooled connection. Internal to obo/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "obo/connection_pool.hpp"
#include "obo/pg_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

extern const PgStatement kSelectOne;
extern const PgStatement kRequestObo;
extern const PgStatement kResponseObo;
extern const PgStatement kOriginalCallTerminated;

// The text form of a bigint[] parameter: "{1,-2,3}", "{}" when empty.
std::string bigint_array_literal(const std::vector<std::int64_t>& values);

using Identity = std::pair<std::string, std::string>;  // (user, API) from columns 0 and 1

runtime::Task<util::Result<std::optional<Identity>, DbError>> run_request_obo(
    std::shared_ptr<ConnectionPool> pool, const std::vector<std::int64_t>& nmers, const std::string& api_user,
    const std::string& api_id);

runtime::Task<util::Result<std::optional<Identity>, DbError>> run_response_obo(
    std::shared_ptr<ConnectionPool> pool, const std::vector<std::int64_t>& nmers, const std::string& api_user,
    const std::string& api_id, const std::string& obo_user, const std::string& obo_api);

runtime::Task<util::Result<std::optional<std::int32_t>, DbError>> run_original_call_terminated(
    std::shared_ptr<ConnectionPool> pool, const std::string& api_user, const std::string& api_id);

}  // namespace zarvo::obo
