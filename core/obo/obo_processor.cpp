#include "obo/obo_processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "obo/connection_pool.hpp"
#include "obo/graph_lookup.hpp"
#include "obo/obo_postgres.hpp"
#include "obo/obo_statements.hpp"
#include "obo/decision_metrics.hpp"
#include "obo/graph_service_seam.hpp"
#include "obo/original_calls.hpp"
#include "runtime/timeout.hpp"
#include "util/output.hpp"

namespace zarvo::obo {

using runtime::Task;
using util::Fail;

OboAuthResult create_auth_result(std::string api_user, std::string api_id, std::optional<std::string> obo_user,
                                 std::optional<std::string> obo_api) {
  OboAuthResult auth;
  auth.user_name = obo_user ? std::move(*obo_user) : std::move(api_user);
  auth.api_id = obo_api ? std::move(*obo_api) : std::move(api_id);
  return auth;
}

Bytes replace_all(std::string_view haystack, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return Bytes(haystack);
  Bytes out;
  out.reserve(haystack.size());
  std::size_t pos = 0;
  while (pos < haystack.size()) {
    if (haystack.compare(pos, needle.size(), needle) == 0) {
      out.append(replacement);
      pos += needle.size();
    } else {
      out.push_back(haystack[pos]);
      ++pos;
    }
  }
  return out;
}

std::string get_redact_string(std::size_t byte_count) {
  return fmt::format(" [-REDACTED {}B {}-] ", byte_count, kRedactProviderDomain);
}

Bytes translate_unicode_escapes(std::string_view chunk) { return Bytes(chunk); }

NmerMap select_blocks(const NmerMap& chunk_dict, const std::vector<std::string>& redact_nmers) {
  std::unordered_set<std::string> wanted(redact_nmers.begin(), redact_nmers.end());
  NmerMap selected;
  for (const auto& [nmer, block] : chunk_dict)
    if (!block.empty() && wanted.count(std::to_string(nmer))) selected.emplace(nmer, block);
  return selected;
}

Bytes redact_blocks(std::string_view text, const NmerMap& blocks, BlockReplacer replace) {
  std::vector<const Bytes*> order;
  for (const auto& entry : blocks) order.push_back(&entry.second);
  std::stable_sort(order.begin(), order.end(), [](const Bytes* a, const Bytes* b) { return a->size() > b->size(); });
  Bytes modified(text);
  for (const Bytes* block : order) modified = replace(modified, *block, get_redact_string(block->size()));
  return modified;
}

Bytes redact_chunk(std::string_view chunk, const NmerMap& chunk_dict, const std::vector<std::string>& redact_nmers) {
  return redact_blocks(translate_unicode_escapes(chunk), select_blocks(chunk_dict, redact_nmers));
}

void report_db_error(std::string_view operation, const DbError& error) {
  // Failing fast: the breaker said so when it opened.
  if (error.kind == DbError::Kind::FailingFast) return;
  util::print_line(fmt::format("[ERROR] {}: OBO Database error: {}", operation, error.text()));
  if (error.from_server()) {
    std::string code = error.code ? fmt::format("Some(\"{}\")", *error.code) : std::string("None");
    util::print_line(fmt::format("[WARNING] {}: Database error code: {} {}", operation, code, error.server_message));
    if (error.constraint)
      util::print_line(fmt::format("[WARNING] {}: Constraint violation: {}", operation, *error.constraint));
  }
  if (error.text().find("timed out") != std::string::npos) {
    util::print_line(fmt::format(
        "[INFO] {}: Connection timeout detected. Check connection pool settings and database load.", operation));
  } else if (error.text().find("syntax error") != std::string::npos) {
    const char* expected = operation == "response_obo"
                               ? "response_obo(nmers bigint[], api_user text, api_id text, obo_user text, "
                                 "obo_api text)"
                               : "request_obo(nmers bigint[], api_user text, api_id text)";
    util::print_line(
        fmt::format("[ERROR] {}: SQL syntax error detected. Expected SQL function: {}", operation, expected));
  }
}

namespace {

std::vector<std::int64_t> keys_of(const NmerMap& chunk_dict) {
  std::vector<std::int64_t> keys;
  keys.reserve(chunk_dict.size());
  for (const auto& entry : chunk_dict) keys.push_back(entry.first);
  return keys;
}

// A graph lookup that gave no maps: why, and whether it was already reported (a service that is
// not configured, or one whose breaker is open, is reported once, not for every decision).
struct LookupFailure {
  std::string text;
  Fallback why;
  bool quiet;
};

// The graph lookup of a decision (no maps at all when there are no nmers).
Task<util::Result<std::optional<GraphMaps>, LookupFailure>> lookup_for_decision(std::vector<std::int64_t> nmers) {
  if (nmers.empty()) {
    util::print_line("[INFO] OBO: No nmers to query");
    co_return std::optional<GraphMaps>();
  }
  if (!graph_service_configured()) {
    if (say_no_service()) {
      util::print_line("[WARNING] OBO: no Zarvo service is configured (Zarvo host URL not initialized): decisions "
                       "go on without the graph lookup, so nothing is redacted");
    }
    co_return Fail(LookupFailure{"Failed to lookup nmer data: Zarvo host URL not initialized", Fallback::NoService,
                                 true});
  }
  auto& breaker = graph_breaker();
  if (!breaker.allow())
    co_return Fail(LookupFailure{"the graph service is not answering: calls to it fail at once for a while",
                                 Fallback::Graph, true});
  util::print_line(fmt::format("[INFO] OBO: Querying Zarvo API for {} nmers", nmers.size()));
  auto maps = co_await nmer_graph_lookup(std::move(nmers));
  if (!maps) {
    breaker.failure();
    co_return Fail(LookupFailure{fmt::format("Failed to lookup nmer data: {}", graph_error_text(maps.error())),
                                 Fallback::Graph, false});
  }
  breaker.success();
  service_answered();
  util::print_line(fmt::format("[INFO] OBO: Processed {} nmer-to-edges mappings", maps->first.size()));
  co_return std::optional<GraphMaps>(std::move(*maps));
}

// get_nmer_edge_and_auth without the handle, so that the decisions never touch the handle object
// after their first suspension.
Task<util::Result<OboAuthResult, std::string>> edge_and_auth(std::vector<std::int64_t> nmers, OboAuthResult obo) {
  auto maps = co_await lookup_for_decision(std::move(nmers));
  if (!maps) co_return Fail(std::move(maps.error().text));
  if (*maps) obo.redact_nmers = nmers_to_redact(**maps, obo.user_name);
  co_return obo;
}

// A failed statement as a decision fault: its first line (libpq's texts never hold the password).
std::string database_cause(const DbError& error) {
  const std::string& text = error.text();
  return fmt::format("the OBO database could not answer: {}", text.substr(0, text.find('\n')));
}

// A failed lookup: its line (unless already said) and fault; nothing is redacted.
void report_lookup_failure(std::string_view operation, const LookupFailure& error, DecisionFaults* faults) {
  if (!error.quiet)
    util::print_line(fmt::format("[ERROR] {}: Failed to get nmer edge and auth: {}", operation, error.text));
  if (faults) faults->note(fmt::format("the graph service could not be asked: {}", error.text), error.why);
}

// The lookup and redaction steps shared by both directions.
Task<std::pair<OboAuthResult, Bytes>> finish(std::string_view operation, std::vector<std::int64_t> nmer_keys,
                                             OboAuthResult auth, Bytes chunk, const NmerMap& chunk_dict,
                                             DecisionFaults* faults) {
  auto maps = co_await lookup_for_decision(std::move(nmer_keys));
  if (!maps) {
    report_lookup_failure(operation, maps.error(), faults);
    auth.redact_nmers.clear();
  } else if (*maps) {
    auth.redact_nmers = nmers_to_redact(**maps, auth.user_name);
  }
  if (auth.redact_nmers.empty()) co_return std::pair(std::move(auth), std::move(chunk));
  Bytes redacted = redact_chunk(chunk, chunk_dict, auth.redact_nmers);
  co_return std::pair(std::move(auth), std::move(redacted));
}

// The identity step of request_obo: the statement and the original call it opens.
Task<OboAuthResult> request_identity(std::shared_ptr<ConnectionPool> db, std::vector<std::int64_t> nmer_keys,
                                     std::string api_user, std::string api_id, bool is_final_chunk,
                                     DecisionFaults* faults) {
  OboAuthResult auth = create_auth_result(api_user, api_id);
  if (!db) {
    util::print_line("[ERROR] request_obo: Failed to initialize OBO database");
    if (faults) faults->note("the OBO database is not initialised", Fallback::Database);
    co_return auth;
  }
  if (api_user.empty() || api_id.empty()) util::print_line("[WARNING] request_obo: Missing API user or API ID");
  auto row = co_await run_request_obo(db, nmer_keys, api_user, api_id);
  if (!row) {
    report_db_error("request_obo", row.error());
    if (faults) faults->note(database_cause(row.error()), Fallback::Database);
  } else if (*row) {
    auto& [obo_user, obo_api] = **row;
    if (is_final_chunk && obo_api == api_id && !is_original_call(api_id)) add_original_call(api_id);
    auth.user_name = std::move(obo_user);
    auth.api_id = std::move(obo_api);
  }
  co_return auth;
}

// The identity step of response_obo: the statement and the original call it ends.
Task<OboAuthResult> response_identity(OboPostgres self, std::vector<std::int64_t> nmer_keys, std::string api_user,
                                      std::string api_id, std::string obo_user, std::string obo_api,
                                      bool is_final_chunk, DecisionFaults* faults) {
  auto db = self.initialized ? self.pool : nullptr;
  OboAuthResult auth = create_auth_result(api_user, api_id, obo_user, obo_api);
  if (!db) {
    util::print_line("[WARNING] response_obo: OBO database not initialized. Call request_obo() first.");
    if (faults) faults->note("the OBO database is not initialised", Fallback::Database);
    co_return auth;
  }
  if (api_user.empty() || api_id.empty()) util::print_line("[WARNING] response_obo: Missing API user or API ID");
  auto row = co_await run_response_obo(db, nmer_keys, api_user, api_id, obo_user, obo_api);
  if (!row) {
    report_db_error("response_obo", row.error());
    if (faults) faults->note(database_cause(row.error()), Fallback::Database);
  } else if (*row) {
    auto& [user, api] = **row;
    if (is_final_chunk && (api.empty() || api == api_id) && is_original_call(api_id))
      (void)co_await self.original_call_terminated(api_user, api_id);
    auth.user_name = std::move(user);
    auth.api_id = std::move(api);
  }
  co_return auth;
}

}  // namespace

Task<util::Result<OboAuthResult, std::string>> OboPostgres::get_nmer_edge_and_auth(std::vector<std::int64_t> nmers,
                                                                                 OboAuthResult obo) const {
  co_return co_await edge_and_auth(std::move(nmers), std::move(obo));
}

namespace {

// Counts a decision once it is over, however it ends (a cancelled one too: it took its time).
struct DecisionRecord {
  DecisionFaults own;
  DecisionFaults* faults;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  explicit DecisionRecord(DecisionFaults* given) : faults(given != nullptr ? given : &own) {}
  DecisionRecord(const DecisionRecord&) = delete;
  DecisionRecord& operator=(const DecisionRecord&) = delete;
  ~DecisionRecord() { record_decision(std::chrono::steady_clock::now() - started, faults->kind); }
};

// The decision of OboPostgres::decide without its budget.
Task<OboAuthResult> decide_steps(OboPostgres self, bool request, std::vector<std::int64_t> nmers, std::string api_user,
                                 std::string api_id, std::string obo_user, std::string obo_api, bool is_final_chunk,
                                 DecisionFaults* faults) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string_view operation = request ? "request_obo" : "response_obo";
  if (!self.usable()) {
    // As the entry points: the starting identity, with its line and fault.
    if (request) co_return co_await request_identity(nullptr, nmers, api_user, api_id, is_final_chunk, faults);
    co_return co_await response_identity(self, nmers, api_user, api_id, obo_user, obo_api, is_final_chunk, faults);
  }
  // The graph's answer does not depend on the identity: both are asked at once. (Named values:
  // g++ 12 destroys braced temporaries inside a co_await expression twice.)
  auto identity = request ? request_identity(self.pool, nmers, api_user, api_id, is_final_chunk, faults)
                          : response_identity(self, nmers, api_user, api_id, obo_user, obo_api, is_final_chunk,
                                              faults);
  auto lookup = lookup_for_decision(nmers);
  auto [auth, maps] = co_await (std::move(identity) && std::move(lookup));
  // Cut short by a deadline: what the steps made of their cancellation is no failure to report.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
    co_return auth;
  if (!maps) {
    report_lookup_failure(operation, maps.error(), faults);
  } else if (*maps) {
    auth.redact_nmers = nmers_to_redact(**maps, auth.user_name);
  }
  co_return auth;
}

}  // namespace

Task<std::pair<OboAuthResult, Bytes>> OboPostgres::request_obo(Bytes chunk, NmerMap chunk_dict,
                                                               std::string api_user, std::string api_id,
                                                               bool is_final_chunk, DecisionFaults* faults) const {
  DecisionRecord record(faults);
  auto db = initialized ? pool : nullptr;
  std::vector<std::int64_t> nmer_keys = keys_of(chunk_dict);
  const bool answered = db != nullptr;
  OboAuthResult auth = co_await request_identity(db, nmer_keys, std::move(api_user), std::move(api_id),
                                                 is_final_chunk, record.faults);
  // Without a database there is nothing to decide on, so the graph is not asked either.
  if (!answered) co_return std::pair(std::move(auth), std::move(chunk));
  co_return co_await finish("request_obo", std::move(nmer_keys), std::move(auth), std::move(chunk), chunk_dict,
                            record.faults);
}

Task<std::pair<OboAuthResult, Bytes>> OboPostgres::response_obo(Bytes chunk, NmerMap chunk_dict,
                                                                std::string api_user, std::string api_id,
                                                                std::string obo_user, std::string obo_api,
                                                                bool is_final_chunk, DecisionFaults* faults) const {
  DecisionRecord record(faults);
  const bool answered = initialized && pool != nullptr;
  std::vector<std::int64_t> nmer_keys = keys_of(chunk_dict);
  OboAuthResult auth = co_await response_identity(*this, nmer_keys, std::move(api_user), std::move(api_id),
                                                  std::move(obo_user), std::move(obo_api), is_final_chunk,
                                                  record.faults);
  if (!answered) co_return std::pair(std::move(auth), std::move(chunk));
  co_return co_await finish("response_obo", std::move(nmer_keys), std::move(auth), std::move(chunk), chunk_dict,
                            record.faults);
}

Task<OboAuthResult> OboPostgres::decide(bool request, std::vector<std::int64_t> nmers, std::string api_user,
                                        std::string api_id, std::string obo_user, std::string obo_api,
                                        bool is_final_chunk, DecisionFaults* faults,
                                        std::optional<std::chrono::milliseconds> budget) const {
  DecisionRecord record(faults);
  if (!budget) {
    co_return co_await decide_steps(*this, request, std::move(nmers), std::move(api_user), std::move(api_id),
                                    std::move(obo_user), std::move(obo_api), is_final_chunk, record.faults);
  }
  OboAuthResult start = request ? create_auth_result(api_user, api_id)
                                : create_auth_result(api_user, api_id, obo_user, obo_api);
  // The decision's own faults count only when it finishes: one cut short fails for its budget.
  DecisionFaults own;
  auto decided = co_await runtime::with_timeout(
      decide_steps(*this, request, std::move(nmers), std::move(api_user), std::move(api_id), std::move(obo_user),
                   std::move(obo_api), is_final_chunk, &own),
      *budget);
  if (decided) {
    if (own.cause) record.faults->note(std::move(*own.cause), own.kind);
    co_return std::move(*decided);
  }
  const std::string cause = fmt::format("no decision within the budget of {:.3g} s", budget->count() / 1000.0);
  util::print_line(fmt::format("[ERROR] {}: {}", request ? "request_obo" : "response_obo", cause));
  record.faults->note(cause, Fallback::Budget);
  co_return start;
}

}  // namespace zarvo::obo
