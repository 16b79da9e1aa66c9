// OboPostgres: the handle through which OBO operations reach the PostgreSQL database.
// Copying a handle shares its connection pool; it never opens new connections.
//
// The decisions (request_obo / response_obo), the graph-based redaction and the original-call
// bookkeeping are methods of the handle so that every OBO operation has one calling shape. None
// of them fails: problems are printed and a fallback answer is returned. Arguments are taken by
// value and the handle's pool is copied before the first suspension, so a call may outlive the
// handle object it was started on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/processor_config.hpp"
#include "obo/connection_pool.hpp"
#include "obo/obo_types.hpp"
#include "obo/pg_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace zarvo::obo {

class ConnectionPool;

// The connection URL "postgresql://user:password@host:port/database" of the `obo` section:
// port defaults to "5432" and database to "postgres". Fails with "Missing postgres_host in config",
// "Missing postgres_user in config" or "Missing postgres_password in config" (checked in that
// order). User, password, host and database are percent-encoded so that the URL always names the
// configured server. The result holds the password: never print it. Connections do not use it.
util::Result<std::string, std::string> build_connection_url(const config::OboConfig& obo);

// The same settings as libpq keyword parameters, with the same defaults and errors. This is what
// connections use: every value is passed literally.
util::Result<ConnectParams, std::string> build_connection_params(const config::OboConfig& obo);

// The pool `obo` asks for: obo.pool_size connections (at least one), the rest fixed.
PoolSettings pool_settings(const config::OboConfig& obo);

struct OboPostgres {
  std::shared_ptr<ConnectionPool> pool;  // absent until a successful initialisation
  bool initialized = false;              // also true when OBO was found disabled (then no pool)

  // Brings the handle up from the configuration's `obo` section. Prints its progress lines.
  runtime::Task<util::Status<std::string>> initialize(const config::OboConfig& obo);

  bool usable() const { return initialized && pool != nullptr; }

  // True when this handle's pool reaches the database that `obo` names (of whatever size).
  bool serves(const config::OboConfig& obo) const;

  // Decides the identities for one chunk going towards an API and redacts what the decided user
  // may not see. Returns the decision and the processed chunk. Where a step falls back to a
  // default, its cause is noted in `faults` (when given).
  runtime::Task<std::pair<OboAuthResult, Bytes>> request_obo(Bytes chunk, NmerMap chunk_dict,
                                                              std::string api_user, std::string api_id,
                                                              bool is_final_chunk,
                                                              DecisionFaults* faults = nullptr) const;

  // The same for a chunk coming back from an API, starting from (obo_user, obo_api).
  runtime::Task<std::pair<OboAuthResult, Bytes>> response_obo(Bytes chunk, NmerMap chunk_dict,
                                                               std::string api_user, std::string api_id,
                                                               std::string obo_user, std::string obo_api,
                                                               bool is_final_chunk,
                                                               DecisionFaults* faults = nullptr) const;

  // The decision of request_obo (`request`) or response_obo for `nmers`, without a chunk to
  // redact: the statement and the graph lookup run side by side (the lookup does not depend on the
  // identity), so a decision costs the longer of the two round trips instead of both. Prints what
  // the entry points print, the lookup's lines possibly before the statement's.
  // With a `budget`, a decision not made within it (a statement that runs on, a graph service that
  // does not answer or keeps failing and being retried) is abandoned: the starting identity, no
  // redaction, a line and a fault.
  runtime::Task<OboAuthResult> decide(bool request, std::vector<std::int64_t> nmers, std::string api_user,
                                      std::string api_id, std::string obo_user, std::string obo_api,
                                      bool is_final_chunk, DecisionFaults* faults = nullptr,
                                      std::optional<std::chrono::milliseconds> budget = std::nullopt) const;

  // Looks the nmers up in the graph and fills `redact_nmers` with those `obo.user_name` may not
  // see. Does not use the database. Error: "Failed to lookup nmer data: {}".
  runtime::Task<util::Result<OboAuthResult, std::string>> get_nmer_edge_and_auth(std::vector<std::int64_t> nmers,
                                                                                 OboAuthResult obo) const;

  // Tells the database that the original call of api_id has ended; forgets api_id when the
  // answer is positive. 0 when not initialised, on no row and on a database error.
  runtime::Task<std::int32_t> original_call_terminated(std::string api_user, std::string api_id) const;

  // Records the start of an original call ("request") or ends it ("response"); false in every
  // other case, without a database call.
  runtime::Task<bool> check_and_terminate_original_call(std::string direction, std::string api_user,
                                                        std::string api_id, std::string obo_api) const;
};

}  // namespace zarvo::obo
