#include "obo/obo_statements.hpp"

#include "obo/decision_metrics.hpp"

namespace zarvo::obo {

using runtime::Task;
using util::Fail;

const PgStatement kSelectOne{"zarvo_obo_select_one", "SELECT 1", {}};
const PgStatement kRequestObo{"zarvo_obo_request",
                              "SELECT * FROM request_obo($1, $2, $3)",
                              {PgType::Int8Array, PgType::Text, PgType::Text}};
const PgStatement kResponseObo{"zarvo_obo_response",
                               "SELECT * FROM response_obo($1, $2, $3, $4, $5)",
                               {PgType::Int8Array, PgType::Text, PgType::Text, PgType::Text, PgType::Text}};
const PgStatement kOriginalCallTerminated{"zarvo_obo_original_call_terminated",
                                          "SELECT original_call_terminated($1, $2)",
                                          {PgType::Text, PgType::Text}};

std::string bigint_array_literal(const std::vector<std::int64_t>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

namespace {

// Whether an error says the database did not answer (a refused or lost connection, no connection
// in time), as opposed to one it answered with.
bool not_answering(const DbError& error) {
  return error.kind == DbError::Kind::Connection || error.kind == DbError::Kind::PoolTimedOut;
}

// Runs one statement on a pooled connection; the connection goes back before this returns. While
// the database's breaker is open, fails at once.
Task<util::Result<std::optional<PgRow>, DbError>> run_first(std::shared_ptr<ConnectionPool> pool,
                                                            const PgStatement& statement,
                                                            std::vector<PgParam> params) {
  auto& breaker = database_breaker();
  if (!breaker.allow()) co_return Fail(DbError::failing_fast());
  auto conn = co_await pool->acquire();
  if (!conn) {
    if (not_answering(conn.error())) breaker.failure();
    co_return Fail(conn.error());
  }
  auto row = co_await (*conn)->query_first(statement, params);
  if (!row && not_answering(row.error())) {
    breaker.failure();
  } else {
    breaker.success();
  }
  co_return row;
}

util::Result<std::optional<Identity>, DbError> identity_of(util::Result<std::optional<PgRow>, DbError> row) {
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Identity>();
  auto user = (*row)->text(0);
  if (!user) return Fail(user.error());
  auto api = (*row)->text(1);
  if (!api) return Fail(api.error());
  return std::optional<Identity>(Identity(std::move(*user), std::move(*api)));
}

}  // namespace

Task<util::Result<std::optional<Identity>, DbError>> run_request_obo(std::shared_ptr<ConnectionPool> pool,
                                                                     const std::vector<std::int64_t>& nmers,
                                                                     const std::string& api_user,
                                                                     const std::string& api_id) {
  std::vector<PgParam> params{bigint_array_literal(nmers), api_user, api_id};
  co_return identity_of(co_await run_first(std::move(pool), kRequestObo, std::move(params)));
}

Task<util::Result<std::optional<Identity>, DbError>> run_response_obo(
    std::shared_ptr<ConnectionPool> pool, const std::vector<std::int64_t>& nmers, const std::string& api_user,
    const std::string& api_id, const std::string& obo_user, const std::string& obo_api) {
  std::vector<PgParam> params{bigint_array_literal(nmers), api_user, api_id, obo_user, obo_api};
  co_return identity_of(co_await run_first(std::move(pool), kResponseObo, std::move(params)));
}

Task<util::Result<std::optional<std::int32_t>, DbError>> run_original_call_terminated(
    std::shared_ptr<ConnectionPool> pool, const std::string& api_user, const std::string& api_id) {
  std::vector<PgParam> params{api_user, api_id};
  auto row = co_await run_first(std::move(pool), kOriginalCallTerminated, std::move(params));
  if (!row) co_return Fail(row.error());
  if (!*row) co_return std::optional<std::int32_t>();
  auto value = (*row)->int4(0);
  if (!value) co_return Fail(value.error());
  co_return std::optional<std::int32_t>(*value);
}

}  // namespace zarvo::obo
