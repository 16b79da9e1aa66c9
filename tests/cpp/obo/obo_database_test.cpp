// The OBO handle against a real PostgreSQL server (started by scripts/pg-test-server.sh, or the
// one named by the PGTEST_* variables): initialisation, decisions, database errors, redaction and
// original calls. Tests named Slow* wait for the 10 s pool time-out.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "graph_fake.hpp"
#include "obo/connection_pool.hpp"
#include "obo/obo_postgres.hpp"
#include "obo/obo_processor.hpp"
#include "obo/original_calls.hpp"
#include "pg_test_server.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"

using namespace zarvo;
using namespace zarvo::obo;
using namespace std::chrono_literals;
using obo_test::admin_exec;
using obo_test::capture_stdout;
using obo_test::obo_config;

namespace {

// Tests OboPostgres against a PostgreSQL server whose reference schema
// obo_test::reset_reference_database restores, including obo_nmer_owner, obo_original_call and the
// request_obo, response_obo and original_call_terminated SQL functions. initialize builds the
// connection settings, opens a ConnectionPool and tries one connection. request_obo and
// response_obo then ask the database which user and API a chunk acts for, ask the graph which of
// the chunk's nmers that user may not see, and return the chunk with those texts replaced. The
// original-call functions keep a process-wide set of API ids that the database is asked to close.
// has_line matches one whole line of captured output, so a line that only starts or ends the same
// way does not count.
bool has_line(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Initialises a handle with the reference settings. The connection log is captured so it stays out
// of the test's output, and a failure is recorded without stopping the caller. The returned copy
// shares the pool with the local handle (see the copy check below).
OboPostgres ready_handle() {
  OboPostgres handle;
  std::string out = capture_stdout([&] {
    auto status = runtime::block_on(handle.initialize(obo_config().obo));
    if (!status.ok()) ADD_FAILURE() << status.error();
  });
  return handle;
}

// Runs request_obo to completion. By default the chunk is the text "chunk" and is not the final
// one, which leaves the original-call set untouched.
std::pair<OboAuthResult, Bytes> request(const OboPostgres& h, NmerMap dict, std::string user, std::string api,
                                        bool final_chunk = false, Bytes chunk = "chunk") {
  return runtime::block_on(h.request_obo(chunk, dict, user, api, final_chunk));
}

// Runs response_obo. user and api are the caller's; obo_user and obo_api are the identities
// returned when the database has no row for the nmers.
std::pair<OboAuthResult, Bytes> response(const OboPostgres& h, NmerMap dict, std::string user, std::string api,
                                         std::string obo_user, std::string obo_api, bool final_chunk = false,
                                         Bytes chunk = "chunk") {
  return runtime::block_on(h.response_obo(chunk, dict, user, api, obo_user, obo_api, final_chunk));
}

class OboDatabase : public testing::Test {
 protected:
  // Every fixture test starts from the reference schema and data.
  void SetUp() override { obo_test::reset_reference_database(); }
  // Constructed with each test, so the graph transport stays installed for the whole test and is
  // removed with the fixture. Tests change what it answers through graph.answer and graph.error.
  obo_test::FakeGraph graph;  // answers {}: nothing to hide
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// initialize

TEST(OboInitialize, DisabledHandleHasNoPoolAndEveryOperationFallsBack) {
  // Both an unset and a false enable_obo disable OBO.
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false)}) {
    config::ProcessorConfig config = obo_config();
    config.obo.enable_obo = flag;
    OboPostgres handle;
    std::string out = capture_stdout([&] { ASSERT_TRUE(runtime::block_on(handle.initialize(config.obo)).ok()); });
    EXPECT_EQ(out, "[INFO] OBO is disabled in configuration, skipping initialization\n");
    // initialized only records that initialize ran; with OBO disabled, no pool is made.
    EXPECT_TRUE(handle.initialized);
    EXPECT_EQ(handle.pool, nullptr);

    // Without a pool, request_obo returns the caller's identities and response_obo the obo ones,
    // both with no redaction and the chunk unchanged. original_call_terminated returns 0.
    out = capture_stdout([&] {
      auto [auth, chunk] = request(handle, {{1, "c"}}, "u", "a", true, "abc");
      EXPECT_EQ(auth, (OboAuthResult{"u", "a", {}}));
      EXPECT_EQ(chunk, "abc");
      auto [rauth, rchunk] = response(handle, {{1, "c"}}, "u", "a", "ou", "oa", true, "abc");
      EXPECT_EQ(rauth, (OboAuthResult{"ou", "oa", {}}));
      EXPECT_EQ(rchunk, "abc");
      EXPECT_EQ(runtime::block_on(handle.original_call_terminated("u", "a")), 0);
    });
    // Each operation logs exactly one line.
    EXPECT_EQ(out,
              "[ERROR] request_obo: Failed to initialize OBO database\n"
              "[WARNING] response_obo: OBO database not initialized. Call request_obo() first.\n"
              "[WARNING] original_call_terminated: OBO database not initialized\n");
  }
}

// Settings are checked in the order host, user, password. A case that removes two settings names
// only the first, because the check stops at the first missing one.
TEST(OboInitialize, MissingSettingsFailBeforeAnyConnection) {
  struct Case {
    void (*strip)(config::OboConfig&);
    const char* missing;
  };
  const std::vector<Case> cases = {
      {[](config::OboConfig& o) { o.postgres_host.reset(); o.postgres_user.reset(); }, "postgres_host"},
      {[](config::OboConfig& o) { o.postgres_user.reset(); o.postgres_password.reset(); }, "postgres_user"},
      {[](config::OboConfig& o) { o.postgres_password.reset(); }, "postgres_password"},
  };
  for (const auto& c : cases) {
    config::ProcessorConfig config = obo_config();
    c.strip(config.obo);
    OboPostgres handle;
    std::optional<util::Status<std::string>> status;
    std::string out = capture_stdout([&] { status.emplace(runtime::block_on(handle.initialize(config.obo))); });
    ASSERT_FALSE(status->ok());
    // The returned error and the logged line carry the same reason under different prefixes.
    EXPECT_EQ(status->error(), fmt::format("Error building connection URL: Missing {} in config", c.missing));
    EXPECT_EQ(out, fmt::format("[ERROR] Failed to build PostgreSQL connection URL: Missing {} in config\n", c.missing));
    // A failed initialize leaves the handle unmarked and without a pool.
    EXPECT_FALSE(handle.initialized);
    EXPECT_EQ(handle.pool, nullptr);
  }
}

TEST(OboInitialize, UnreachableServerAndRefusedPassword) {
  {
    config::ProcessorConfig config = obo_config();
    config.obo.postgres_port = "1";  // nothing listens there
    OboPostgres handle;
    std::optional<util::Status<std::string>> status;
    std::string out = capture_stdout([&] { status.emplace(runtime::block_on(handle.initialize(config.obo))); });
    ASSERT_FALSE(status->ok());
    const std::string expected_start =
        "Failed to connect to PostgreSQL: connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
    // Only the start of the message is fixed; the rest is left open.
    EXPECT_EQ(status->error().rfind(expected_start, 0), 0u) << status->error();
    EXPECT_EQ(out, "[ERROR] " + status->error() + "\n");  // one line, same text
    EXPECT_FALSE(handle.initialized);
    EXPECT_EQ(handle.pool, nullptr);
  }
  {
    config::ProcessorConfig config = obo_config();
    // The wrong password contains a marker text. The server's refusal must appear in the error,
    // and the marker must appear in neither the error nor the output.
    config.obo.postgres_password = "wrong-S3cr3t@x";
    OboPostgres handle;
    std::optional<util::Status<std::string>> status;
    std::string out = capture_stdout([&] { status.emplace(runtime::block_on(handle.initialize(config.obo))); });
    ASSERT_FALSE(status->ok());
    EXPECT_NE(status->error().find("password authentication failed"), std::string::npos) << status->error();
    EXPECT_EQ(status->error().find("S3cr3t"), std::string::npos);
    EXPECT_EQ(out.find("S3cr3t"), std::string::npos);
    EXPECT_FALSE(handle.initialized);
  }
}

TEST(OboInitialize, ConnectsWithSpecialPasswordAndTwiceOpensNoSecondPool) {
  const auto& server = obo_test::pg_server();
  // When PGTEST_HOST is set, an outside server is used and its password is not chosen here, so the
  // character checks apply only to the throwaway server.
  if (!std::getenv("PGTEST_HOST")) {
    // The throwaway server's role password is chosen to contain all three.
    EXPECT_NE(server.password.find('@'), std::string::npos);
    EXPECT_NE(server.password.find('/'), std::string::npos);
    EXPECT_NE(server.password.find(':'), std::string::npos);
  }
  OboPostgres handle;
  std::string out = capture_stdout([&] { ASSERT_TRUE(runtime::block_on(handle.initialize(obo_config().obo)).ok()); });
  // Connecting prints exactly this one line.
  EXPECT_EQ(out, "obo_processor: Testing initial pool connection...\n");
  EXPECT_TRUE(handle.initialized);
  ASSERT_NE(handle.pool, nullptr);
  // The test connection made during initialize is returned to the pool and left idle.
  EXPECT_EQ(handle.pool->size(), 1u);  // the first connection, back in the pool
  EXPECT_EQ(handle.pool->idle_count(), 1u);

  auto first_pool = handle.pool;
  // A second initialize on the same handle prints nothing and keeps the same pool.
  out = capture_stdout([&] { ASSERT_TRUE(runtime::block_on(handle.initialize(obo_config().obo)).ok()); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(handle.pool, first_pool);
  EXPECT_EQ(handle.pool->size(), 1u);

  OboPostgres copy = handle;  // copies share the pool
  EXPECT_EQ(copy.pool, handle.pool);
}

TEST(OboInitialize, PoolHoldsAsManyConnectionsAsThePoolSizeSetting) {
  struct Case {
    std::optional<uint64_t> pool_size;
    std::size_t expected;
  };
  // An unset pool_size means 5, 0 is raised to 1, and other values are used as given.
  for (const Case& c : {Case{std::nullopt, 5}, Case{2, 2}, Case{12, 12}, Case{0, 1}}) {
    config::OboConfig obo = obo_config().obo;
    obo.pool_size = c.pool_size;
    OboPostgres handle;
    capture_stdout([&] { ASSERT_TRUE(runtime::block_on(handle.initialize(obo)).ok()); });
    ASSERT_NE(handle.pool, nullptr);
    EXPECT_EQ(handle.pool->stats().max, c.expected);
    // That many leases at once, and the next one waits.
    runtime::block_on([&]() -> runtime::Task<void> {
      std::vector<PooledConnection> leases;
      for (std::size_t i = 0; i < c.expected; ++i) {
        auto lease = co_await handle.pool->acquire();
        EXPECT_TRUE(lease.ok());
        // Stops early so that a failed lease is never dereferenced.
        if (!lease) co_return;
        leases.push_back(std::move(*lease));
      }
      // with_timeout gives an empty optional when the 200 ms pass before acquire finishes.
      auto next = co_await runtime::with_timeout(handle.pool->acquire(), 200ms);
      EXPECT_FALSE(next.has_value()) << "pool size " << c.expected;
    }());
  }
}

TEST(OboInitialize, HostNameIsResolvedWithoutBlocking) {
  config::ProcessorConfig config = obo_config();
  // A host name instead of an address must still connect and leave a usable handle.
  config.obo.postgres_host = "localhost";
  OboPostgres handle;
  std::string out = capture_stdout([&] {
    auto status = runtime::block_on(handle.initialize(config.obo));
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
  });
  EXPECT_TRUE(handle.usable());
}

// ---------------------------------------------------------------------------------------------
// decisions

TEST_F(OboDatabase, RequestAndResponseDecisions) {
  // Columns: nmer id, user, API, then a value these tests keep at 0. Nmer 6's row has an empty
  // API.
  admin_exec("INSERT INTO obo_nmer_owner VALUES (5, 'alice', 'api-row', 0), (6, 'bob', '', 0)");
  OboPostgres handle = ready_handle();
  struct Case {
    const char* name;
    bool is_request;
    NmerMap dict;
    OboAuthResult expected;
  };
  // A row for any of the chunk's nmers decides the identity, and nmers without a row don't matter.
  // An empty API column comes back empty rather than replaced. With no row, or with no nmers, a
  // request keeps the caller's identities and a response takes the obo ones.
  const std::vector<Case> cases = {
      {"request row", true, {{5, "x"}, {100, "y"}}, {"alice", "api-row", {}}},
      {"request no row", true, {{100, "y"}}, {"u", "caller", {}}},
      {"request empty column 1", true, {{6, "x"}}, {"bob", "", {}}},
      {"request no nmers", true, {}, {"u", "caller", {}}},
      {"response row", false, {{-1, "q"}, {5, "x"}}, {"alice", "api-row", {}}},
      {"response no row", false, {{100, "y"}}, {"ou", "oa", {}}},
      {"response empty column 1", false, {{6, "x"}}, {"bob", "", {}}},
  };
  for (const auto& c : cases) {
    std::pair<OboAuthResult, Bytes> got;
    std::string out = capture_stdout([&] {
      got = c.is_request ? request(handle, c.dict, "u", "caller") : response(handle, c.dict, "u", "caller", "ou", "oa");
    });
    EXPECT_EQ(got.first, c.expected) << c.name;
    // The graph hides nothing here, so the chunk comes back unchanged.
    EXPECT_EQ(got.second, "chunk") << c.name;
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << c.name << "\n" << out;
  }
}

TEST_F(OboDatabase, MissingIdentityIsWarnedAndStillSentToTheDatabase) {
  admin_exec("INSERT INTO obo_nmer_owner VALUES (5, 'alice', 'api-row', 0)");
  OboPostgres handle = ready_handle();
  std::pair<OboAuthResult, Bytes> got;
  // An empty user or API draws a warning, yet the statement still runs and the row decides.
  std::string out = capture_stdout([&] { got = request(handle, {{5, "x"}}, "", "caller"); });
  EXPECT_TRUE(has_line(out, "[WARNING] request_obo: Missing API user or API ID")) << out;
  EXPECT_EQ(got.first, (OboAuthResult{"alice", "api-row", {}}));
  out = capture_stdout([&] { got = response(handle, {{5, "x"}}, "u", "", "ou", "oa"); });
  EXPECT_TRUE(has_line(out, "[WARNING] response_obo: Missing API user or API ID")) << out;
  EXPECT_EQ(got.first, (OboAuthResult{"alice", "api-row", {}}));
  // bodies counts graph requests: one per call.
  EXPECT_EQ(obo_test::FakeGraph::bodies.size(), 2u);  // the graph lookup ran both times
}

// Each case replaces or drops the SQL functions and then runs both operations. Each must return
// its starting identities and the unchanged chunk, print every listed line, and print none of the
// absent texts. The cases cover a missing function, a syntax error inside it, a named constraint
// violation, a NULL result column and a result column of the wrong type. Only errors the server
// itself reports get the error-code line.
TEST_F(OboDatabase, DatabaseErrorsAreReportedAndKeepTheStartingIdentities) {
  struct Case {
    const char* name;
    const char* request_fn;   // replaces request_obo (empty: drop it)
    const char* response_fn;  // replaces response_obo (empty: drop it)
    const char* returns;      // their result columns
    std::vector<std::string> request_lines;
    std::vector<std::string> absent;  // texts that must not be printed
  };
  const char* sig_req = "request_obo(nmers bigint[], api_user text, api_id text)";
  const char* sig_resp = "response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)";
  // Builds a PL/pgSQL CREATE FUNCTION statement from the given signature, result columns and body.
  auto body = [](const char* sig, const char* returns, const char* code) {
    return fmt::format("CREATE FUNCTION {} RETURNS TABLE {} LANGUAGE plpgsql AS $f$ BEGIN {} END $f$", sig, returns,
                       code);
  };
  const std::vector<Case> cases = {
      {"function missing", "", "", "",
       {"[ERROR] {op}: OBO Database error: error returned from database: function {fn} does not exist",
        "[WARNING] {op}: Database error code: Some(\"42883\") function {fn} does not exist"},
       {"Constraint violation", "syntax error detected"}},
      {"syntax error inside",
       "EXECUTE 'SELEC 1';", "EXECUTE 'SELEC 1';", "(a text, b text)",
       {"[ERROR] {op}: OBO Database error: error returned from database: syntax error at or near \"SELEC\"",
        "[WARNING] {op}: Database error code: Some(\"42601\") syntax error at or near \"SELEC\"",
        "[ERROR] {op}: SQL syntax error detected. Expected SQL function: {sig}"},
       {"Constraint violation"}},
      {"constraint named",
       "RAISE unique_violation USING MESSAGE = 'duplicate owner', CONSTRAINT = 'obo_owner_key';",
       "RAISE unique_violation USING MESSAGE = 'duplicate owner', CONSTRAINT = 'obo_owner_key';", "(a text, b text)",
       {"[ERROR] {op}: OBO Database error: error returned from database: duplicate owner",
        "[WARNING] {op}: Database error code: Some(\"23505\") duplicate owner",
        "[WARNING] {op}: Constraint violation: obo_owner_key"},
       {"syntax error detected"}},
      {"null column", "RETURN QUERY SELECT NULL::text, 'x'::text;", "RETURN QUERY SELECT NULL::text, 'x'::text;",
       "(a text, b text)",
       {"[ERROR] {op}: OBO Database error: error occurred while decoding column 0: unexpected null"},
       {"Database error code"}},
      {"wrong column type", "RETURN QUERY SELECT 1::int, 'x'::text;", "RETURN QUERY SELECT 1::int, 'x'::text;",
       "(a int, b text)",
       {"[ERROR] {op}: OBO Database error: error occurred while decoding column 0: mismatched types; column of "
        "type OID 23 is not text"},
       {"Database error code"}},
  };
  for (const auto& c : cases) {
    // Reset per case, because the previous case replaced or dropped the functions.
    obo_test::reset_reference_database();
    admin_exec("DROP FUNCTION request_obo(bigint[], text, text); "
               "DROP FUNCTION response_obo(bigint[], text, text, text, text)");
    // An empty body leaves both functions dropped, which is the "function missing" case.
    const bool replace = std::string(c.request_fn).size() > 0;
    if (replace) {
      admin_exec(body("request_obo(nmers bigint[], api_user text, api_id text)", c.returns, c.request_fn));
      admin_exec(body("response_obo(nmers bigint[], api_user text, api_id text, obo_user text, obo_api text)",
                      c.returns, c.response_fn));
    }
    OboPostgres handle = ready_handle();  // fresh connections: result types differ between cases
    for (bool is_request : {true, false}) {
      const std::string op = is_request ? "request_obo" : "response_obo";
      const std::string fn = is_request ? "request_obo(bigint[], text, text)"
                                        : "response_obo(bigint[], text, text, text, text)";
      std::pair<OboAuthResult, Bytes> got;
      std::string out = capture_stdout([&] {
        got = is_request ? request(handle, {{5, "x"}}, "u", "caller", true)
                         : response(handle, {{5, "x"}}, "u", "caller", "ou", "oa", true);
      });
      // On any database error, a request keeps the caller's identities and a response the obo
      // ones.
      EXPECT_EQ(got.first, is_request ? (OboAuthResult{"u", "caller", {}}) : (OboAuthResult{"ou", "oa", {}}))
          << c.name;
      EXPECT_EQ(got.second, "chunk");
      for (const auto& pattern : c.request_lines) {
        std::string line = pattern;
        // Replaces every occurrence of key, searching again from the start each time; none of the
        // values contains a placeholder, so the loop ends.
        auto put = [&](const std::string& key, const std::string& value) {
          for (auto at = line.find(key); at != std::string::npos; at = line.find(key)) line.replace(at, key.size(), value);
        };
        put("{op}", op);
        put("{fn}", fn);
        put("{sig}", is_request ? sig_req : sig_resp);
        EXPECT_TRUE(has_line(out, line)) << c.name << ": missing line\n" << line << "\nin\n" << out;
      }
      for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << c.name << "\n" << out;
      // The graph lookup still ran after the failed statement.
      EXPECT_TRUE(has_line(out, "[INFO] OBO: Querying Zarvo API for 1 nmers")) << c.name << "\n" << out;
    }
  }
  // Leaves the reference functions in place for later tests.
  obo_test::reset_reference_database();
}

// carol's row decides the identity. Edge "e" is open only to alice, and nmers 5 and -9 lead to it,
// so both are hidden, while 77, which is absent from the map, stays visible.
TEST_F(OboDatabase, RedactionFollowsTheDecidedUser) {
  admin_exec("INSERT INTO obo_nmer_owner VALUES (5, 'carol', 'api-c', 0)");
  OboPostgres handle = ready_handle();
  graph.answer = {{"edges", {nlohmann::json{{"edge", "e"}, {"auth.allow", {"alice"}}}}},
                  {"nmer_map", {{"5", {"e"}}, {"-9", {"e"}}}}};
  const NmerMap dict = {{5, "secret"}, {-9, "hid"}, {77, "open"}};

  // carol (the database's choice) may not see edge "e": both listed blocks are hidden.
  std::pair<OboAuthResult, Bytes> got;
  // Each hidden nmer's text is replaced by get_redact_string of its length: "secret" (6 bytes) and
  // "hid" (3 bytes), while "open" is left as it is.
  std::string out = capture_stdout([&] { got = request(handle, dict, "u", "caller", false, "a secret, hid, open"); });
  EXPECT_EQ(got.first.user_name, "carol");
  std::vector<std::string> ids = got.first.redact_nmers;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"-9", "5"}));
  EXPECT_EQ(got.second, "a " + get_redact_string(6) + ", " + get_redact_string(3) + ", open");
  ASSERT_FALSE(obo_test::FakeGraph::bodies.empty());
  // The query carries every id in the dictionary, not only the ones with a row. The ids are sorted
  // because the test does not fix their order.
  std::vector<long long> sent = obo_test::FakeGraph::bodies.back()["qlist"].get<std::vector<long long>>();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<long long>{-9, 5, 77}));

  // A database error keeps the starting user and still redacts by the lookup.
  admin_exec("DROP FUNCTION request_obo(bigint[], text, text)");
  // bob is not on edge "e" either, so the lookup alone still hides "secret".
  out = capture_stdout([&] { got = request(handle, dict, "bob", "caller", false, "secret"); });
  EXPECT_EQ(got.first.user_name, "bob");
  EXPECT_EQ(got.second, get_redact_string(6));

  // A lookup error: no redaction, the decided identities stay.
  graph.error = service::ApiError::server_error(500, "down");
  obo_test::reset_reference_database();
  // carol's row is inserted again after the reset, so the response is decided by the database once
  // more.
  admin_exec("INSERT INTO obo_nmer_owner VALUES (5, 'carol', 'api-c', 0)");
  out = capture_stdout([&] { got = response(handle, dict, "u", "caller", "ou", "oa", false, "secret"); });
  // The database decision stands. With the lookup failed, nothing is hidden and the error is
  // logged.
  EXPECT_EQ(got.first, (OboAuthResult{"carol", "api-c", {}}));
  EXPECT_EQ(got.second, "secret");
  EXPECT_TRUE(has_line(out, "[ERROR] response_obo: Failed to get nmer edge and auth: Failed to lookup nmer data: "
                            "Server returned error 500: down"))
      << out;
}

// ---------------------------------------------------------------------------------------------
// original calls

TEST(OriginalCalls, SetOperations) {
  const std::string id = "set-ops-api";
  EXPECT_FALSE(is_original_call(id));
  add_original_call(id);
  add_original_call(id);
  EXPECT_TRUE(is_original_call(id));
  EXPECT_FALSE(is_original_call("SET-OPS-API"));
  remove_original_call(id);
  EXPECT_FALSE(is_original_call(id));
  remove_original_call(id);  // absent: no effect
  EXPECT_FALSE(is_original_call(id));
}

TEST(OriginalCalls, CheckWithoutDatabase) {
  OboPostgres disabled;
  disabled.initialized = true;  // as after initialize with OBO disabled
  struct Case {
    const char* direction;
    const char* api_id;
    const char* obo_api;
    bool pre_recorded;
    bool result;
    bool recorded_after;
  };
  // Direction must be exactly "request" or "response". A request records the API and returns true
  // only when obo_api is empty or equal to it and the API is not yet recorded; an already recorded
  // API gives false and stays recorded. A response with no recorded API returns false at once; a
  // recorded one here gives false and stays recorded.
  const std::vector<Case> cases = {
      {"request", "chk-1", "", false, true, true},
      {"request", "chk-2", "chk-2", false, true, true},
      {"request", "chk-3", "other", false, false, false},
      {"request", "chk-4", "", true, false, true},  // already recorded
      {"Request", "chk-5", "", false, false, false},
      {"sideways", "chk-6", "", false, false, false},
      {"response", "chk-7", "", false, false, false},  // never recorded: no database call
      {"response", "chk-8", "other", true, false, true},
  };
  for (const auto& c : cases) {
    if (c.pre_recorded) add_original_call(c.api_id);
    bool result = false;
    std::string out = capture_stdout([&] {
      result = runtime::block_on(disabled.check_and_terminate_original_call(c.direction, "u", c.api_id, c.obo_api));
    });
    EXPECT_EQ(result, c.result) << c.direction << " " << c.api_id;
    EXPECT_EQ(is_original_call(c.api_id), c.recorded_after) << c.api_id;
    EXPECT_EQ(out, "") << c.api_id;  // the database was never asked
    // Removed each time because the set outlives the test.
    remove_original_call(c.api_id);
  }
}

// original_call_terminated passes the function's integer through. A positive answer removes the id
// from the set; zero or a negative answer keeps it.
TEST_F(OboDatabase, OriginalCallTerminatedReturnsTheDatabaseNumber) {
  OboPostgres handle = ready_handle();  // statements sent whole
  struct Case {
    const char* returns;
    int expected;
    bool still_recorded;
  };
  const std::vector<Case> cases = {{"3", 3, false}, {"1", 1, false}, {"0", 0, true}, {"-2", -2, true}};
  for (const auto& c : cases) {
    // CREATE OR REPLACE keeps the integer result type, so the handle's statements still decode.
    admin_exec(fmt::format("CREATE OR REPLACE FUNCTION original_call_terminated(api_user text, api_id text) "
                           "RETURNS integer LANGUAGE sql AS $$ SELECT {} $$",
                           c.returns));
    const std::string id = fmt::format("oct-{}", c.returns);
    add_original_call(id);
    EXPECT_EQ(runtime::block_on(handle.original_call_terminated("u", id)), c.expected);
    EXPECT_EQ(is_original_call(id), c.still_recorded) << c.returns;
    remove_original_call(id);
  }
  // The function's result type changes: a bigint answer is a decoding error: 0, and the id stays
  // recorded. With statements prepared by name, the one prepared earlier fails once first, then
  // the connection is replaced.
  config::ProcessorConfig named_config = obo_config();
  named_config.obo.postgres_named_statements = true;
  OboPostgres named;
  capture_stdout([&] { EXPECT_TRUE(runtime::block_on(named.initialize(named_config.obo)).ok()); });
  // The last case left the function returning -2; this call prepares the named statement on that
  // connection.
  EXPECT_EQ(runtime::block_on(named.original_call_terminated("u", "oct-prepare")), -2);  // prepared now
  admin_exec("DROP FUNCTION original_call_terminated(text, text); "
             "CREATE FUNCTION original_call_terminated(api_user text, api_id text) RETURNS bigint "
             "LANGUAGE sql AS $$ SELECT 5::bigint $$");
  const std::string decoding = "[ERROR] original_call_terminated: OBO Database error: error occurred while decoding "
                               "column 0: mismatched types; column of type OID 20 is not integer\n";
  add_original_call("oct-bigint");
  // The server refuses the plan that was prepared for the old result type; the call gives 0 and
  // logs that refusal.
  std::string out = capture_stdout(
      [&] { EXPECT_EQ(runtime::block_on(named.original_call_terminated("u", "oct-bigint")), 0); });
  EXPECT_EQ(out,
            "[ERROR] original_call_terminated: OBO Database error: error returned from database: cached plan must "
            "not change result type\n");
  // After that, both handles reach the new function and fail while decoding the bigint, again
  // giving 0.
  for (OboPostgres* h : {&named, &handle}) {
    out = capture_stdout([&] { EXPECT_EQ(runtime::block_on(h->original_call_terminated("u", "oct-bigint")), 0); });
    EXPECT_EQ(out, decoding);
  }
  // None of the failures removed the id.
  EXPECT_TRUE(is_original_call("oct-bigint"));
  remove_original_call("oct-bigint");
}

TEST_F(OboDatabase, OriginalCallLifeThroughRequestAndResponse) {
  // The content belongs to the calling API itself: an original call.
  admin_exec("INSERT INTO obo_nmer_owner VALUES (5, 'self-user', 'life-api', 0)");
  OboPostgres handle = ready_handle();
  // The row's API equals the caller's, so only the final request chunk records it.
  capture_stdout([&] { request(handle, {{5, "x"}}, "u", "life-api", /*final_chunk=*/false); });
  EXPECT_FALSE(is_original_call("life-api"));  // not the final chunk
  capture_stdout([&] { request(handle, {{5, "x"}}, "u", "life-api", /*final_chunk=*/true); });
  EXPECT_TRUE(is_original_call("life-api"));

  capture_stdout([&] { response(handle, {{5, "x"}}, "u", "life-api", "ou", "oa", /*final_chunk=*/false); });
  EXPECT_TRUE(is_original_call("life-api"));  // not the final chunk
  capture_stdout([&] { response(handle, {{5, "x"}}, "u", "life-api", "ou", "oa", /*final_chunk=*/true); });
  EXPECT_FALSE(is_original_call("life-api"));  // the database closed it and answered 1

  // The pipeline's combined check: request records, response asks the database.
  EXPECT_TRUE(runtime::block_on(handle.check_and_terminate_original_call("request", "u", "combo-api", "")));
  // An open row in obo_original_call lets the database close the call when the response asks.
  admin_exec("INSERT INTO obo_original_call (api_user, api_id) VALUES ('u', 'combo-api')");
  EXPECT_TRUE(runtime::block_on(handle.check_and_terminate_original_call("response", "u", "combo-api", "combo-api")));
  EXPECT_FALSE(is_original_call("combo-api"));
  // Recorded again, but the database has nothing open any more: false, still recorded.
  add_original_call("combo-api");
  // With no open row, the database closes nothing, so the result is false and the id stays
  // recorded.
  EXPECT_FALSE(runtime::block_on(handle.check_and_terminate_original_call("response", "u", "combo-api", "")));
  EXPECT_TRUE(is_original_call("combo-api"));
  remove_original_call("combo-api");
}

// ---------------------------------------------------------------------------------------------
// the pool

namespace {

// Connection settings from the reference config. EXPECT is used rather than ASSERT because the
// function returns a value.
ConnectParams server_params() {
  auto params = build_connection_params(obo_config().obo);
  EXPECT_TRUE(params.ok());
  return *params;
}

// Statement name, SQL text and an empty parameter list. The 5 s sleep outlasts the 200 ms
// time-outs used below.
const PgStatement kBackendPid{"test_backend_pid", "SELECT pg_backend_pid()::text", {}};
const PgStatement kSleep{"test_sleep", "SELECT pg_sleep(5)::text", {}};

}  // namespace

// A one-slot pool. Interrupting a query must close that connection and free its slot; otherwise
// the next acquire would wait out the 3 s acquire time-out.
TEST(ConnectionPool, CancelledQueryGivesTheSlotBackAndClosesTheConnection) {
  PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 3s;
  auto pool = ConnectionPool::create(server_params(), settings);
  runtime::block_on([&]() -> runtime::Task<void> {
    auto conn = co_await pool->acquire();
    EXPECT_TRUE(conn.ok());
    if (!conn) co_return;
    auto slept = co_await runtime::with_timeout((*conn)->query_first(kSleep, {}), 200ms);
    EXPECT_FALSE(slept.has_value());  // cancelled mid-query
    // An interrupted connection is marked not reusable, so returning it to the pool closes it.
    EXPECT_FALSE((*conn)->reusable());
  }());
  EXPECT_EQ(pool->size(), 0u);  // the interrupted connection was closed, its slot freed
  auto start = std::chrono::steady_clock::now();
  auto pid = runtime::block_on([&]() -> runtime::Task<util::Result<std::optional<PgRow>, DbError>> {
    auto conn = co_await pool->acquire();
    if (!conn) co_return util::Fail(conn.error());
    co_return co_await (*conn)->query_first(kBackendPid, {});
  }());
  EXPECT_TRUE(pid.ok());
  // Well under the 3 s acquire time-out, so the slot was free at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The only connection is held. The waiters start 30, 60 and 90 ms in, and each keeps the
// connection for 10 ms before its task ends; the releaser frees the held connection at 300 ms. The
// && operator runs all four tasks together and waits for all of them, and the recorded order shows
// the waiters were served first come, first served.
TEST(ConnectionPool, WaitersAreServedInArrivalOrderAndTimeOut) {
  using namespace boost::asio::experimental::awaitable_operators;
  PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 2s;
  auto pool = ConnectionPool::create(server_params(), settings);
  std::vector<int> order;
  runtime::block_on([&]() -> runtime::Task<void> {
    std::optional<PooledConnection> held;
    {
      auto first = co_await pool->acquire();
      EXPECT_TRUE(first.ok());
      if (!first) co_return;
      held.emplace(std::move(*first));
    }
    auto waiter = [&](int index) -> runtime::Task<void> {
      co_await runtime::sleep_for(std::chrono::milliseconds(30 * index));
      auto conn = co_await pool->acquire();
      EXPECT_TRUE(conn.ok()) << index;
      order.push_back(index);
      co_await runtime::sleep_for(10ms);  // hold it a little while the others wait
    };
    auto releaser = [&]() -> runtime::Task<void> {
      co_await runtime::sleep_for(300ms);
      held.reset();
    };
    co_await (waiter(1) && waiter(2) && waiter(3) && releaser());
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // With the only connection held, the next caller fails after the acquire time-out.
  settings.acquire_timeout = 300ms;
  auto small = ConnectionPool::create(server_params(), settings);
  runtime::block_on([&]() -> runtime::Task<void> {
    auto held = co_await small->acquire();
    EXPECT_TRUE(held.ok());
    auto start = std::chrono::steady_clock::now();
    auto second = co_await small->acquire();
    EXPECT_FALSE(second.ok());
    if (!second) {
      EXPECT_EQ(second.error().text(), "pool timed out while waiting for an open connection");
    }
    // The 250 ms bound leaves room for timer slack below the 300 ms time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }());
}

// A connection idle for longer than the bypass window is tested before it is handed out; one
// used within it is not (a test is a round trip per statement), so a connection that died since
// fails its statement and is closed rather than given back.
TEST(ConnectionPool, DeadIdleConnectionIsReplacedBeforeHandOutOrFailsOnce) {
  // A bypass of zero tests every idle connection before hand-out; a bypass of one hour tests none
  // in this test.
  for (const auto bypass : {std::chrono::steady_clock::duration(0), std::chrono::steady_clock::duration(1h)}) {
    PoolSettings settings;
    settings.alive_bypass = bypass;
    auto pool = ConnectionPool::create(server_params(), settings);
    auto pid_of = [&]() {
      return runtime::block_on([&]() -> runtime::Task<std::string> {
        auto conn = co_await pool->acquire();
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return "";
        auto row = co_await (*conn)->query_first(kBackendPid, {});
        if (!row || !*row) co_return "";
        co_return *(*row)->text(0);
      }());
    };
    std::string first = pid_of();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(pid_of(), first);  // the idle connection is reused
    // Kills the pooled connection's server process through the admin connection.
    admin_exec("SELECT pg_terminate_backend(" + first + ")");
    std::string second = pid_of();
    // With the one-hour bypass, the dead connection is handed out untested and its statement
    // fails. With zero, it is replaced before hand-out.
    if (bypass != std::chrono::steady_clock::duration(0)) {
      EXPECT_TRUE(second.empty());  // taken untested: its statement fails
      second = pid_of();
    }
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    // The dead connection is not kept: the pool holds only the new one.
    EXPECT_EQ(pool->size(), 1u);
  }
}

// All 5 connections of the default pool are leased, so the request waits out the 10 s acquire
// time-out and then falls back to the caller's identities.
TEST_F(OboDatabase, SlowPoolExhaustedRequestTimesOutAfterTenSeconds) {
  OboPostgres handle = ready_handle();
  std::vector<PooledConnection> held;
  runtime::block_on([&]() -> runtime::Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto conn = co_await handle.pool->acquire();
      EXPECT_TRUE(conn.ok());
      if (conn) held.push_back(std::move(*conn));
    }
  }());
  ASSERT_EQ(held.size(), 5u);
  auto start = std::chrono::steady_clock::now();
  std::pair<OboAuthResult, Bytes> got;
  std::string out = capture_stdout([&] { got = request(handle, {{5, "x"}}, "u", "caller"); });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(got.first, (OboAuthResult{"u", "caller", {}}));
  EXPECT_TRUE(has_line(out, "[ERROR] request_obo: OBO Database error: pool timed out while waiting for an open "
                            "connection"))
      << out;
  EXPECT_TRUE(has_line(out, "[INFO] request_obo: Connection timeout detected. Check connection pool settings and "
                            "database load."))
      << out;
  // A pool time-out carries no server error code, so no code line is printed.
  EXPECT_EQ(out.find("Database error code"), std::string::npos);
  // Releasing the leases lets the pool serve the next request without error.
  held.clear();
  out = capture_stdout([&] { got = request(handle, {{5, "x"}}, "u", "caller"); });
  EXPECT_EQ(out.find("OBO Database error"), std::string::npos) << out;  // free again
}
