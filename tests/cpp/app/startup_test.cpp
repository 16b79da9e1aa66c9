/*
 * Tests configure(), the startup sequence: its printed lines, and how defaults, overrides and
 * environment variables combine into the ProcessorConfig. It covers which credential combinations
 * attempt a fetch and what a failed OBO start stores. It also covers publish() of a Startup,
 * poisoned core locks, running configure from inside a runtime, run_on_configuration_thread and
 * how InitError displays. Tests on the CleanEnvTest fixture change environment variables with set
 * and unset. run_configure captures stdout around each configure call so the printed lines can be
 * counted exactly.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/global_state.hpp"
#include "app/startup.hpp"
#include "obo/published_handle.hpp"
#include "service/api_config.hpp"
#include "env_fixture.hpp"
#include "runtime/block_on.hpp"
#include "runtime/worker_runtime.hpp"

using namespace zarvo;
using namespace zarvo::app;
using namespace zarvo::config;
using nlohmann::json;
using zarvo::config::testing::CleanEnvTest;

namespace {

// The exact offline line. The tests count it so that it appears once, or not at all when a fetch
// is attempted.
const std::string kOfflineLine =
    "[INFO] No API credentials provided via parameters or environment variables (DQZ_API_KEY, "
    "DQZ_ZARVO_HOST). Operating in offline mode with default configuration.";
const std::string kSkipLine = "[INFO] OBO initialization skipped (enableOBO=false)";

// Counts non-overlapping matches, because the search resumes after the whole needle. For example,
// "aa" occurs once in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

struct Outcome {
  StartupResult result;
  std::string out;
};

// Wraps configure with stdout capture. All three defaults are nullopt: no key argument, no host
// argument and no overrides.
Outcome run_configure(std::optional<std::string> key = std::nullopt,
                  std::optional<std::string> host = std::nullopt,
                  std::optional<std::map<std::string, json>> overrides = std::nullopt) {
  ::testing::internal::CaptureStdout();
  StartupResult result = configure(std::move(key), std::move(host), std::move(overrides));
  return {std::move(result), ::testing::internal::GetCapturedStdout()};
}

// Reads, under the core slot's mutex, the snapshot that configure stored for the core library.
// This copy can differ from the returned config.
ConfigSnapshot core_config() {
  ConfigSnapshot snapshot;
  core_global_config_slot().mutex.run_locked([&] { snapshot = core_global_config_slot().value.value(); });
  return snapshot;
}

std::optional<obo::OboPostgres> core_obo() {
  std::optional<obo::OboPostgres> p;
  core_global_obo_slot().mutex.run_locked([&] { p = core_global_obo_slot().value; });
  return p;
}

}  // namespace

using StartupSequence = CleanEnvTest;

TEST_F(StartupSequence, OfflineRunGivesDefaultsAndStoresThemInTheCoreSlots) {
  Outcome run = run_configure();
  ASSERT_TRUE(run.result.ok()) << display(run.result.error());
  EXPECT_EQ(count(run.out, kOfflineLine + "\n"), 1u) << run.out;
  EXPECT_EQ(count(run.out, kSkipLine + "\n"), 1u) << run.out;
  EXPECT_EQ(count(run.out, "[INFO] Initializing OBO processor"), 0u);
  // The whole output is exactly these two lines in this order, with nothing about initializing
  // OBO.
  EXPECT_EQ(run.out, kOfflineLine + "\n" + kSkipLine + "\n");

  const ProcessorConfig& c = run.result->config;
  // 16777216 is 2^24, the default buffer size, and it also appears in the core slot.
  EXPECT_EQ(c.buffer_size, 16777216u);
  EXPECT_FALSE(c.obo.postgres_host.has_value());
  EXPECT_EQ(c.cqf.file_path, "/tmp");
  EXPECT_EQ(c.cqf.log2_slots, 12u);
  EXPECT_EQ(c.obo.enable_obo, false);
  EXPECT_EQ(core_config()->buffer_size, 16777216u);
  auto processor = core_obo();
  ASSERT_TRUE(processor.has_value());
  // With OBO off, the core slot still receives a processor, just an unusable one. The returned obo
  // outcome is ok, not an error.
  EXPECT_FALSE(processor->usable());
  ASSERT_TRUE(run.result->obo.ok()) << "OBO off is not a failure";
  EXPECT_FALSE(run.result->obo->usable());
}

// The precedence is environment over override over default. avgChunkSize is 110 from the override,
// but CHUNKER_AVG_BLOCK_SIZE=120 wins. maxChunkSize 300 comes only from the override.
TEST_F(StartupSequence, OverrideThenEnvironmentOverDefaults) {
  set("CHUNKER_AVG_BLOCK_SIZE", "120");
  std::map<std::string, json> overrides{
      {"RKCQF", json::parse(R"({"maxChunkSize": 300, "avgChunkSize": 110, "keyBits": 64})")},
      {"dqz_genai_lib", json::parse(R"({"maxBodyLen": 1024, "processPipeline": {"enableJSON": false}})")},
  };
  Outcome run = run_configure(std::nullopt, std::nullopt, overrides);
  ASSERT_TRUE(run.result.ok());
  const ProcessorConfig& c = run.result->config;
  EXPECT_EQ(c.chunker.max_block_size, 300u);
  EXPECT_EQ(c.chunker.avg_block_size, 120u);
  EXPECT_EQ(c.chunker.min_block_size, 64u);
  EXPECT_EQ(c.chunker.key_bits, 64u);
  // keyBits in the RKCQF override lands on the chunker (64). The cqf key size keeps its value of
  // 32.
  EXPECT_EQ(c.cqf.key_bits, 32u);
  EXPECT_EQ(c.json.max_buffer_size, 1024u);
  EXPECT_EQ(c.json.enable_json, false);
  EXPECT_EQ(core_config()->chunker.max_block_size, 300u);
}

TEST_F(StartupSequence, CredentialSourcesAndTheirFailureLines) {
  struct Case {
    const char* name;
    std::optional<std::string> env_key, env_host, arg_key, arg_host;
    std::string expected_prefix;  // the first line printed
  };
  const std::string from_env = "Failed to retrieve API configuration from environment: API error: ";
  const std::string from_args = "Failed to retrieve API configuration: API error: ";
  // A closed local port and no retries: the credentialed cases fail at once. They come last,
  // because a successful client initialisation cannot be undone within the process.
  const std::string host = "http://127.0.0.1:1";
  ASSERT_TRUE(zarvo::service::update_config_parameters(2, 0, 0.0, 1.0).ok());
  // A fetch is attempted only when both a key and a non-empty host are present. The empty host in
  // the first case counts as missing, so the first three cases run offline. The two fetch cases
  // differ only in the failure prefix, which says where the credentials came from.
  const Case cases[] = {
      {"key without host", "k", "", std::nullopt, std::nullopt, kOfflineLine},
      {"host without key", std::nullopt, host, std::nullopt, std::nullopt, kOfflineLine},
      {"key argument alone", std::nullopt, std::nullopt, "k", std::nullopt, kOfflineLine},
      {"both credential variables", "k", host, std::nullopt, std::nullopt, from_env},
      {"key and host arguments", std::nullopt, std::nullopt, "k", host, from_args},
  };
  for (const auto& c : cases) {
    if (c.env_key) set("DQZ_API_KEY", *c.env_key); else unset("DQZ_API_KEY");
    if (c.env_host) set("DQZ_ZARVO_HOST", *c.env_host); else unset("DQZ_ZARVO_HOST");
    Outcome run = run_configure(c.arg_key, c.arg_host);
    ASSERT_TRUE(run.result.ok()) << c.name;
    if (c.expected_prefix == kOfflineLine) {
      // rfind with position 0 is a prefix test: the offline line must be the very first output.
      EXPECT_EQ(run.out.rfind(c.expected_prefix, 0), 0u) << c.name << "\n" << run.out;
    } else {
      // The client's own success line may come first; then the failure line of the fetch.
      auto at = run.out.find("\n" + c.expected_prefix);
      ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.out;
      auto line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find(". Falling back to default configuration."), std::string::npos) << line;
      EXPECT_EQ(count(run.out, kOfflineLine), 0u) << c.name;
    }
    // Every case, offline or failed fetch, ends with the default buffer size.
    EXPECT_EQ(run.result->config.buffer_size, 16777216u) << c.name;
  }
}

// OBO is enabled but no postgres host is set. The returned config keeps enable_obo true, while the
// core copy is switched off and its processor is left uninitialized. The error is reported in the
// result and printed without the password.
TEST_F(StartupSequence, FailedOboInitialisationSwitchesOboOffOnlyInTheCoreCopy) {
  set("ENABLE_OBO", "1");  // enables OBO after the host check, with no host configured
  set("POSTGRES_PASSWORD", "s3cret-pw");
  Outcome run = run_configure();
  ASSERT_TRUE(run.result.ok()) << display(run.result.error());
  EXPECT_EQ(run.result->config.obo.enable_obo, true);
  EXPECT_EQ(core_config()->obo.enable_obo, false);
  auto processor = core_obo();
  ASSERT_TRUE(processor.has_value());
  EXPECT_FALSE(processor->initialized);
  ASSERT_FALSE(run.result->obo.ok());
  EXPECT_EQ(run.result->obo.error(), "Error building connection URL: Missing postgres_host in config");

  EXPECT_EQ(count(run.out, "[INFO] Initializing OBO processor with configuration\n"), 1u) << run.out;
  auto at = run.out.find("[ERROR] Failed to initialize OBO processor: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  auto line = run.out.substr(at, run.out.find('\n', at) - at);
  const std::string tail = ". OBO functionality will be disabled.";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  EXPECT_EQ(count(run.out, "[INFO] OBO processor initialized successfully"), 0u);
  EXPECT_EQ(count(run.out, kSkipLine), 0u);
  EXPECT_EQ(count(run.out, "s3cret-pw"), 0u) << "a password reached the output";
}

// A failed OBO outcome leaves the previously published handle in place, while a disabled one
// replaces it. The failed case runs first, so it still finds the initialized handle from the setup
// above.
TEST(StartupPublication, TheHandleIsReplacedOnlyWhenItCameUp) {
  obo::OboPostgres earlier;
  earlier.initialized = true;
  runtime::block_on(obo::publish_handle(earlier));
  struct Case {
    const char* name;
    OboOutcome obo;
    bool published_initialized;  // what the slot holds afterwards
  };
  const Case cases[] = {
      {"failed: the earlier handle stays", util::Fail(std::string("no database")), true},
      {"disabled: replaces it", obo::OboPostgres{}, false},
  };
  for (const auto& c : cases) {
    ProcessorConfig config;
    config.buffer_size = 99;
    runtime::block_on(publish(Startup{config, c.obo, {}, {}, {}}));
    auto handle = runtime::block_on(obo::published_handle());
    ASSERT_TRUE(handle.has_value()) << c.name;
    EXPECT_EQ(handle->initialized, c.published_initialized) << c.name;
    auto snapshot = get_config();
    ASSERT_TRUE(snapshot.ok()) << c.name;
    // The configuration snapshot is published in both cases, whatever the OBO outcome.
    EXPECT_EQ((*snapshot)->buffer_size, 99u) << c.name << ": the configuration is published either way";
  }
}

// A poisoned config lock makes configure fail with a Configuration error. A poisoned OBO lock only
// adds a warning after the skip line. Each poison is cleared right after the run, before any
// assertion can return early.
TEST_F(StartupSequence, PoisonedCoreLocks) {
  auto poison = [](PoisonableMutex& m) {
    EXPECT_THROW(m.run_locked([] { throw std::runtime_error("fail"); }), std::runtime_error);
  };

  poison(core_global_config_slot().mutex);
  Outcome config_locked = run_configure();
  core_global_config_slot().mutex.clear_poison();
  ASSERT_FALSE(config_locked.result.ok());
  EXPECT_EQ(display(config_locked.result.error()),
            "Configuration error: Failed to acquire lock on global config: poisoned lock: another "
            "task failed inside");

  // Storing the disabled processor is not essential: warned about, and the call succeeds.
  poison(core_global_obo_slot().mutex);
  Outcome obo_locked = run_configure();
  core_global_obo_slot().mutex.clear_poison();
  ASSERT_TRUE(obo_locked.result.ok());
  EXPECT_EQ(count(obo_locked.out,
                  kSkipLine + "\n[WARNING] Failed to set disabled OBO processor: Failed to acquire "
                              "lock on OBO processor: poisoned lock: another task failed inside\n"),
            1u)
      << obo_locked.out;
}

TEST_F(StartupSequence, InsideARuntimeTheWorkMovesToAThreadOfItsOwn) {
  // On a runtime with a single driving thread, blocking that thread on the configuration's own
  // tasks would hang; the thread path keeps it free of that.
  runtime::TemporaryRuntime rt(0);
  ::testing::internal::CaptureStdout();
  // configure is called synchronously from a task on the temporary runtime and must still finish
  // and print the offline line once.
  auto result = rt.block_on([]() -> runtime::Task<StartupResult> {
    EXPECT_TRUE(runtime::in_runtime_context());
    co_return configure(std::nullopt, std::nullopt,
                        std::map<std::string, json>{{"buffer_size", json(4096)}});
  }());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->config.buffer_size, 4096u);
  EXPECT_EQ(count(out, kOfflineLine), 1u);

  // Same from a worker of the process-wide runtime.
  std::promise<StartupResult> from_worker;
  ::testing::internal::CaptureStdout();
  // The same call made from a worker of the process-wide runtime returns its result through a
  // promise.
  boost::asio::post(runtime::WorkerRuntime::instance().executor(),
                    [&] { from_worker.set_value(configure(std::nullopt, std::nullopt, std::nullopt)); });
  auto worker_result = from_worker.get_future().get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(worker_result.ok());
}

TEST(ConfigurationThread, RunsTheBodyOnAnotherThreadAndReportsAThrow) {
  std::thread::id body_thread;
  // The body must run on a thread other than the caller's, and the calling test thread stays
  // outside any runtime context.
  auto ok = detail::run_on_configuration_thread([&]() -> StartupResult {
    body_thread = std::this_thread::get_id();
    return Startup{};
  });
  EXPECT_TRUE(ok.ok());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_FALSE(runtime::in_runtime_context());

  // A throw from the body becomes the fixed runtime error "Configuration thread panicked". The
  // exception's own message ("boom") is not carried over.
  auto thrown = detail::run_on_configuration_thread([]() -> StartupResult {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(display(thrown.error()), "Runtime error: Configuration thread panicked");
}

TEST(InitErrorDisplay, EveryVariant) {
  struct Case {
    InitError error;
    std::string shown;
  };
  const Case cases[] = {
      {InitError::api_error("Timeout"), "API error: Timeout"},
      {InitError::config_error("Expected a JSON object"), "Configuration error: Expected a JSON object"},
      {InitError::obo_error("x"), "OBO initialization error: x"},
      {InitError::runtime_error("Configuration thread panicked"),
       "Runtime error: Configuration thread panicked"},
      {InitError::serialization_error("bad"), "Serialization error: bad"},
  };
  // Each variant displays as its category, a colon and a space, then the detail text.
  for (const auto& c : cases) EXPECT_EQ(display(c.error), c.shown);
}
