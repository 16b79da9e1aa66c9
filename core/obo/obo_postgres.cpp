/*
 * Turns the OBO configuration into connection parameters, a percent-encoded connection URL and
 * pool settings, and brings up the pool of OboPostgres. initialize builds a new pool, opens one
 * connection and returns it, leases again and pings that connection, then runs a SELECT 1 probe
 * under a 5 s limit whose failure is only logged. Only after those steps does it store the pool
 * and set initialized. serves is true only when the pool is usable and the configuration yields
 * parameters equal to the pool's.
 */
#include "obo/obo_postgres.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "config/settings.hpp"
#include "obo/connection_pool.hpp"
#include "obo/obo_statements.hpp"
#include "runtime/timeout.hpp"
#include "util/output.hpp"
#include "util/percent.hpp"

namespace zarvo::obo {

using runtime::Task;
using util::Fail;

util::Result<ConnectParams, std::string> build_connection_params(const config::OboConfig& obo) {
  // Host, user and password are required and checked in that order, so the first missing one names
  // the error. The port defaults to "5432" and the database to "postgres".
  if (!obo.postgres_host) return Fail(std::string("Missing postgres_host in config"));
  ConnectParams params;
  params.host = *obo.postgres_host;
  params.port = obo.postgres_port.value_or("5432");
  if (!obo.postgres_user) return Fail(std::string("Missing postgres_user in config"));
  params.user = *obo.postgres_user;
  if (!obo.postgres_password) return Fail(std::string("Missing postgres_password in config"));
  params.password = *obo.postgres_password;
  params.dbname = obo.postgres_database.value_or("postgres");
  params.named_statements = config::resolve(obo).postgres_named_statements;
  return params;
}

util::Result<std::string, std::string> build_connection_url(const config::OboConfig& obo) {
  auto params = build_connection_params(obo);
  if (!params) return Fail(params.error());
  using util::percent_encode_all_reserved;
  // Each part is percent-encoded, so a reserved character such as "@", ":" or "/" in the password
  // cannot split the URL: "p@ss" becomes "p%40ss".
  return fmt::format("postgresql://{}:{}@{}:{}/{}", percent_encode_all_reserved(params->user),
                     percent_encode_all_reserved(params->password), percent_encode_all_reserved(params->host),
                     percent_encode_all_reserved(params->port), percent_encode_all_reserved(params->dbname));
}

PoolSettings pool_settings(const config::OboConfig& obo) {
  PoolSettings settings;
  // A pool of no connections would only time out: it has at least one.
  settings.max_connections = std::max<std::uint64_t>(config::resolve(obo).pool_size, 1);
  return settings;
}

bool OboPostgres::serves(const config::OboConfig& obo) const {
  if (!usable()) return false;
  auto params = build_connection_params(obo);
  // False also when the configuration is missing a required field.
  return params && *params == pool->params();
}

Task<util::Status<std::string>> OboPostgres::initialize(const config::OboConfig& obo) {
  // Checked before `initialized`, so a disabled configuration returns Ok on every call and never
  // creates a pool.
  if (!config::resolve(obo).enable_obo) {
    util::print_line("[INFO] OBO is disabled in configuration, skipping initialization");
    initialized = true;
    co_return util::Ok{};
  }
  // After one success, later calls do nothing, even with different settings.
  if (initialized) co_return util::Ok{};

  auto params = build_connection_params(obo);
  if (!params) {
    util::print_line(fmt::format("[ERROR] Failed to build PostgreSQL connection URL: {}", params.error()));
    co_return Fail(fmt::format("Error building connection URL: {}", params.error()));
  }

  // A pool that fails below is dropped with every connection it opened.
  auto new_pool = ConnectionPool::create(std::move(*params), pool_settings(obo));
  {
    // The pool is empty, so this opens a connection within the pool's acquire time-out (10 s by
    // default); the lease ends at the closing brace below.
    auto first = co_await new_pool->acquire();
    if (!first) {
      util::print_line(fmt::format("[ERROR] Failed to connect to PostgreSQL: {}", first.error().text()));
      co_return Fail(fmt::format("Failed to connect to PostgreSQL: {}", first.error().text()));
    }
  }  // the first connection goes back to the pool, idle

  util::print_line("obo_processor: Testing initial pool connection...");
  // This normally reuses the idle connection just given back. give_back touched it, so it is
  // within alive_bypass (500 ms by default) and the pool hands it out without its own test.
  auto conn = co_await new_pool->acquire();
  if (!conn) {
    util::print_line(fmt::format(
        "[ERROR] Failed to acquire connection immediately after pool creation: {}. Pool creation failed.",
        conn.error().text()));
    co_return Fail(fmt::format("Failed to acquire test connection: {}", conn.error().text()));
  }

  // This explicit ping is therefore the only liveness check of the reused connection.
  auto pinged = co_await (*conn)->ping();
  if (!pinged) {
    util::print_line(fmt::format("[ERROR] Initial connection ping failed: {}. Pool might be unhealthy.",
                                 pinged.error().text()));
    co_return Fail(fmt::format("Initial connection ping failed: {}", pinged.error().text()));
  }

  // An empty result from with_timeout means the 5 s passed; a present one holds the query's own
  // Result. Either failure is only logged, and initialization goes on.
  auto probe = co_await runtime::with_timeout((*conn)->query_first(kSelectOne, {}), std::chrono::seconds(5));
  if (!probe) {
    util::print_line(
        "[ERROR] Timeout (5s) occurred during diagnostic query (SELECT 1) immediately after ping. Connection "
        "might be stuck.");
  } else if (!*probe) {
    util::print_line(fmt::format(
        "[ERROR] Diagnostic query (SELECT 1) failed immediately after ping: {}. Possible lingering issue?",
        probe->error().text()));
  }

  // Every failure above returns before this line, leaving any earlier pool and the initialized
  // flag unchanged.
  pool = std::move(new_pool);
  initialized = true;
  co_return util::Ok{};  // the test connection goes back to the pool here
}

}  // namespace zarvo::obo
