// The service client against a real local HTTP(S) service (tests/support/fake_service.py).
// api_config_slot() is process-wide: every test that sends requests first points it at its own fake
// service with initialize() and sets the retry settings it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "runtime/block_on.hpp"
#include "runtime/timeout.hpp"
#include "service/zarvo_apis.hpp"

using namespace zarvo::service;
using zarvo::runtime::Task;
using zarvo::testing::closed_port;
using zarvo::testing::FakeService;
using zarvo::testing::ScopedEnv;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(Task<T> task) {
  // Drives the task to completion from the test thread and hands back its result, so a test body
  // can check API results directly.
  return zarvo::runtime::block_on(std::move(task));
}

// One fake service for the whole test program (started on first use, stopped at exit).
FakeService& fake() {
  // The function-local static starts the service on the first call. The unique_ptr destroys it at
  // program exit, which stops the child process.
  static std::unique_ptr<FakeService> service = std::make_unique<FakeService>();
  return *service;
}

// Every request sent by an initialised client is expected to carry the header value Bearer
// followed by this key.
const std::string kKey = "test-key-0123";

// Points the client at `base` with the test key and the given retry settings.
void use_host(const std::string& base, std::size_t max_retries = 10, double initial = 0.01,
              double factor = 1.5, std::uint64_t timeout_secs = 10) {
  ::testing::internal::CaptureStdout();
  // initialize prints progress lines, and capturing then discarding stdout keeps them out of the
  // log and out of later captures. An ASSERT_ inside this void helper only returns from the
  // helper; it does not stop the calling test.
  auto status = initialize(kKey, {base});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error().display();
  ASSERT_TRUE(update_config_parameters(timeout_secs, max_retries, initial, factor).ok());
}

// Counts whole-line matches only. A hit counts at the start of text or right after a newline, and
// the newline in needle rules out longer lines. Example: in "x\nA\nAB\nBA\n" with line "A", only
// the second line counts.
std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  std::size_t pos = 0;
  std::string needle = line + "\n";
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') ++n;
    pos += needle.size();
  }
  return n;
}

// Each fixture test starts with no recorded requests or rules, and with the client pointed at the
// shared fake service using the default retry settings.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    use_host(fake().base_url());
  }
};

}  // namespace

// Each error renders two ways: display() for users, and diagnostic() in a debug-like form. The
// ServerError case shows that diagnostic() quotes and escapes the message, including its quote
// marks and newline.
TEST(ApiErrorText, DisplayAndDiagnosticForms) {
  struct Case {
    ApiError error;
    std::string display;
    std::string diagnostic;
  };
  const Case cases[] = {
      {ApiError::missing_api_key(),
       "Missing API key. Please provide an API key via parameter or DQZ_API_KEY environment variable.",
       "MissingApiKey"},
      {ApiError::invalid_host_url("No valid hosts provided"),
       "Invalid Zarvo host URL: No valid hosts provided", "InvalidHostUrl(\"No valid hosts provided\")"},
      {ApiError::request_error("boom"), "HTTP request error: boom", "RequestError(\"boom\")"},
      {ApiError::invalid_api_key(),
       "Invalid API key. Please check your credentials or generate a new API key.", "InvalidApiKey"},
      {ApiError::server_error(500, "say \"hi\"\n"), "Server returned error 500: say \"hi\"\n",
       "ServerError { status: 500, message: \"say \\\"hi\\\"\\n\" }"},
      {ApiError::serialization_error("Failed to parse response: x"),
       "JSON serialization error: Failed to parse response: x",
       "SerializationError(\"Failed to parse response: x\")"},
      {ApiError::service_unavailable(10, "http://h:1"),
       "Service unavailable after 10 attempts. Check if http://h:1 is running and reachable.",
       "ServiceUnavailable { attempts: 10, host: \"http://h:1\" }"},
      {ApiError::invalid_parameter("Object path cannot be empty"),
       "Missing or invalid parameter: Object path cannot be empty",
       "InvalidParameter(\"Object path cannot be empty\")"},
      {ApiError::other("Zarvo host URL not initialized"), "Zarvo host URL not initialized",
       "Other(\"Zarvo host URL not initialized\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

// Every answer but 200 is final: one request, no retry, and the right error and counter.
TEST_F(ServiceTest, StatusHandlingOfJsonRequests) {
  // Counter names which statistics one request should move. A 200 answer whose body is not JSON
  // moves none of them.
  enum class Counter { Success, Failure, None };
  struct Case {
    Json rule;
    bool ok;
    ApiError::Kind kind;
    std::string display_prefix;
    Counter counter;
  };
  const Case cases[] = {
      {{{"status", 200}, {"json", {{"a", 1}}}}, true, {}, "", Counter::Success},
      {{{"status", 201}, {"json", {{"a", 1}}}}, false, ApiError::Kind::ServerError,
       "Server returned error 201: {\"a\": 1}", Counter::Failure},
      {{{"status", 204}}, false, ApiError::Kind::ServerError, "Server returned error 204: ", Counter::Failure},
      {{{"status", 500}, {"body", "boom"}}, false, ApiError::Kind::ServerError,
       "Server returned error 500: boom", Counter::Failure},
      {{{"status", 404}, {"body", "missing"}}, false, ApiError::Kind::ServerError,
       "Server returned error 404: missing", Counter::Failure},
      {{{"status", 401}, {"body", "no"}}, false, ApiError::Kind::InvalidApiKey,
       "Invalid API key. Please check your credentials or generate a new API key.", Counter::Failure},
      {{{"status", 200}, {"body", "not json"}}, false, ApiError::Kind::SerializationError,
       "JSON serialization error: Failed to parse response: [json.exception.parse_error", Counter::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    fake().reset();
    Json rule = c.rule;
    rule["times"] = nullptr;  // would answer a retry the same way
    fake().add_rules(rule);
    // Stats are process-wide and earlier tests have already moved them, so only the differences
    // between before and after are checked.
    auto before = get_request_stats();
    auto result = run(get_json("/v1/config"));
    auto after = get_request_stats();

    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*result, Json({{"a", 1}}));
    } else {
      EXPECT_EQ(result.error().kind, c.kind);
      // rfind(prefix, 0) == 0 is a starts-with check; for the parse error only the start of the
      // library's message is fixed.
      EXPECT_EQ(result.error().display().rfind(c.display_prefix, 0), 0u) << result.error().display();
    }
    auto requests = fake().requests();
    // The rule answers every attempt the same way, so exactly one recorded request proves that no
    // retry was made.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/v1/config");
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer " + kKey);

    EXPECT_EQ(after.total_retries, before.total_retries);
    switch (c.counter) {
      case Counter::Success:
        EXPECT_EQ(after.total_requests, before.total_requests + 1);
        EXPECT_EQ(after.successful_requests, before.successful_requests + 1);
        EXPECT_EQ(after.failed_requests, before.failed_requests);
        break;
      case Counter::Failure:
        EXPECT_EQ(after.total_requests, before.total_requests + 1);
        EXPECT_EQ(after.failed_requests, before.failed_requests + 1);
        EXPECT_EQ(after.successful_requests, before.successful_requests);
        break;
      case Counter::None:
        EXPECT_EQ(after, before);
        break;
    }
  }
}

// Each row is max_retries, then expected attempts, then expected warning lines. A warning follows
// the 5th and the 10th failed attempt only when another attempt comes after it: 5 attempts print
// none, 10 print one, 11 print two. max_retries 0 still makes one attempt.
TEST(RequestEngine, RetriesUnreachableHostWithBackoff) {
  struct Case {
    std::size_t max_retries;
    std::size_t attempts;
    std::size_t warnings;
  };
  const Case cases[] = {{10, 10, 1}, {11, 11, 2}, {5, 5, 0}, {1, 1, 0}, {0, 1, 0}};
  const double initial = 0.01, factor = 1.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_retries);
    // A fresh closed port for each case, so every attempt fails at connect.
    std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    use_host(base, c.max_retries, initial, factor);
    auto before = get_request_stats();
    ::testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    auto result = run(get_json("/v1/config"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string out = ::testing::internal::GetCapturedStdout();
    auto after = get_request_stats();

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ApiError::Kind::ServiceUnavailable);
    EXPECT_EQ(result.error().attempts, c.attempts);
    EXPECT_EQ(result.error().display(), "Service unavailable after " + std::to_string(c.attempts) +
                                            " attempts. Check if " + base + " is running and reachable.");
    EXPECT_EQ(count_lines(out, "[WARNING] Zarvo host " + base +
                                   " is not responding after 5 attempts. Continuing to retry..."),
              c.warnings >= 1 ? 1u : 0u);
    EXPECT_EQ(count_lines(out, "[WARNING] Zarvo host " + base +
                                   " is not responding after 10 attempts. Continuing to retry..."),
              c.warnings >= 2 ? 1u : 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.warnings)) << out;
    // total_retries counts the attempts after the first. The whole call counts as one request and
    // one failure however many attempts it made.
    EXPECT_EQ(after.total_retries - before.total_retries, c.attempts - 1);
    EXPECT_EQ(after.failed_requests - before.failed_requests, 1u);
    EXPECT_EQ(after.total_requests - before.total_requests, 1u);

    // The waits between attempts: initial * factor^k for k = 0 .. attempts - 2.
    double waited = 0, wait = initial;
    // Example: with 5 attempts, initial 0.01 and factor 1.5, the four waits are 0.01 + 0.015 +
    // 0.0225 + 0.03375 = 0.08125s.
    for (std::size_t k = 0; k + 1 < c.attempts; ++k, wait *= factor) waited += wait;
    // The 5% margin allows for timer rounding; the upper bound only guards against waits far
    // beyond the schedule.
    EXPECT_GE(std::chrono::duration<double>(elapsed).count(), waited * 0.95);
    EXPECT_LT(std::chrono::duration<double>(elapsed).count(), waited + 5.0);
  }
}

TEST_F(ServiceTest, SlowAnswersTimeOutAndAreRetried) {
  // With a 1s time-out, 2 attempts and a 2.5s answer delay, each attempt gives up after about 1s,
  // about 2s in all. The fake records both requests because it receives them before its delayed
  // answer.
  use_host(fake().base_url(), /*max_retries=*/2, 0.01, 1.5, /*timeout_secs=*/1);
  fake().add_rules({{"path", "/v1/config"}, {"delay", 2.5}, {"times", nullptr}, {"json", Json::object()}});
  auto start = std::chrono::steady_clock::now();
  auto result = run(get_json("/v1/config"));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(result.error().attempts, 2u);
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 4.5);
  EXPECT_EQ(fake().requests().size(), 2u);
}

// Unlike get_json, post_text accepts any 2xx status, but the body must still be JSON. A non-JSON
// 2xx is reported as a request error about decoding, not as a serialization error.
TEST_F(ServiceTest, PostTextAcceptsAny2xxAndNeverRetries) {
  struct Case {
    Json rule;
    bool ok;
    std::string display;
  };
  const Case cases[] = {
      {{{"status", 202}, {"json", {{"MessageId", "m-1"}}}}, true, ""},
      {{{"status", 200}, {"json", {{"MessageId", "m-1"}}}}, true, ""},
      {{{"status", 202}, {"body", "accepted"}}, false, "HTTP request error: error decoding response body"},
      {{{"status", 401}}, false, "Invalid API key. Please check your credentials or generate a new API key."},
      {{{"status", 503}, {"body", "busy"}}, false, "Server returned error 503: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    fake().reset();
    Json rule = c.rule;
    rule["times"] = nullptr;
    fake().add_rules(rule);
    auto before = get_request_stats();
    auto result = run(post_text("/v1/queue/q", "hello"));
    EXPECT_EQ(get_request_stats(), before);  // post_text keeps no statistics
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) EXPECT_EQ((*result)["MessageId"], "m-1");
    else EXPECT_EQ(result.error().display().rfind(c.display, 0), 0u) << result.error().display();
    auto requests = fake().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "text/plain");
    EXPECT_EQ(requests[0]["body"], "hello");
  }
}

// The path is escaped segment by segment. '/' is kept, while space, '?' and '#' are escaped, and
// an existing '%' becomes %25 so that %2e stays literal. The data goes base64-encoded in a JSON
// body: "abc" becomes YWJj, and the two bytes 01 FF become Af8=.
TEST_F(ServiceTest, StorageUploadSendsBase64Document) {
  struct Case {
    std::string path;
    std::string data;
    std::string expected_path;
    std::string expected_body;
  };
  const Case cases[] = {
      {"bucket/owner/file.txt", "abc", "/v1/storage/bucket/owner/file.txt",
       R"({"data":"YWJj","encoding":"base64"})"},
      {"u/empty.bin", "", "/v1/storage/u/empty.bin", R"({"data":"","encoding":"base64"})"},
      {"dir/sub dir/a?b#c%2e.txt", "\x01\xff", "/v1/storage/dir/sub%20dir/a%3Fb%23c%252e.txt",
       R"({"data":"Af8=","encoding":"base64"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake().reset();
    auto result = run(put_storage_object(c.path, c.data));
    ASSERT_TRUE(result.ok()) << result.error().display();
    auto requests = fake().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["path"], c.expected_path);
    EXPECT_EQ(requests[0]["query"], "");
    EXPECT_EQ(requests[0]["body"], c.expected_body);
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer " + kKey);
  }
}

// Values are escaped so they stay inside their segment. A storage path keeps its '/' separators
// and even allows an empty segment, but refuses empty input and '.' or '..' segments. A queue name
// is a single segment: its '/' becomes %2F, and only the exact names '.' and '..' are refused.
TEST_F(ServiceTest, PathValuesCannotLeaveTheirSegments) {
  struct Case {
    bool storage;  // else queue
    std::string value;
    std::string expected;  // the endpoint, or the error's display text
  };
  const Case cases[] = {
      {true, "a/b/c", "/v1/storage/a/b/c"},
      {true, "a//b", "/v1/storage/a//b"},
      {true, "a?x=1#frag", "/v1/storage/a%3Fx=1%23frag"},
      {true, "%2e%2e/x", "/v1/storage/%252e%252e/x"},
      {true, "../etc/passwd", "Missing or invalid parameter: Object path cannot contain '.' or '..' segments"},
      {true, "a/./b", "Missing or invalid parameter: Object path cannot contain '.' or '..' segments"},
      {true, "a/..", "Missing or invalid parameter: Object path cannot contain '.' or '..' segments"},
      {true, "", "Missing or invalid parameter: Object path cannot be empty"},
      {false, "S3eventQueue", "/v1/queue/S3eventQueue"},
      {false, "q/../x?y", "/v1/queue/q%2F..%2Fx%3Fy"},
      {false, "..", "Missing or invalid parameter: Queue name cannot be '.' or '..'"},
      {false, "", "Missing or invalid parameter: Queue name cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto endpoint = c.storage ? storage_endpoint(c.value) : queue_endpoint(c.value);
    // An expectation that starts with '/' is an endpoint; anything else is the expected error
    // text.
    if (c.expected.front() == '/') {
      ASSERT_TRUE(endpoint.ok()) << endpoint.error().display();
      EXPECT_EQ(*endpoint, c.expected);
      continue;
    }
    ASSERT_FALSE(endpoint.ok());
    EXPECT_EQ(endpoint.error().kind, ApiError::Kind::InvalidParameter);
    EXPECT_EQ(endpoint.error().display(), c.expected);
    // The operations refuse the same values without sending anything.
    fake().reset();
    // The full operations must refuse the same values with an equal error, before any request
    // reaches the fake.
    auto result = c.storage ? run(put_storage_object(c.value, "x")) : run(post_to_queue(c.value, "x"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), endpoint.error());
    EXPECT_TRUE(fake().requests().empty());
  }
}

// No rule is set for the queue or graph paths, so the MessageId and the empty edges and nmer_map
// replies come from the fake's own answers. The recorded requests show a text/plain queue body, a
// GET with no Content-Type, and a compact JSON body for post_json.
TEST_F(ServiceTest, QueueConfigAndGraphEndpoints) {
  auto queued = run(post_to_queue("S3eventQueue", R"({"eventName":"PutObject"})"));
  ASSERT_TRUE(queued.ok()) << queued.error().display();
  EXPECT_TRUE((*queued)["MessageId"].is_string());

  fake().add_rules({{"path", "/v1/config"}, {"json", {{"RKCQF", {{"keyBits", 40}}}}}});
  auto config = run(get_config());
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(*config, Json({{"RKCQF", {{"keyBits", 40}}}}));

  auto graph = run(post_json("/v1/graph/query", Json{{"qlist", {1, -2, 1}}}));
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(*graph, Json({{"edges", Json::array()}, {"nmer_map", Json::object()}}));

  auto requests = fake().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/queue/S3eventQueue");
  EXPECT_EQ(requests[0]["body"], R"({"eventName":"PutObject"})");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_FALSE(requests[1]["headers"].contains("Content-Type"));
  EXPECT_EQ(requests[2]["path"], "/v1/graph/query");
  EXPECT_EQ(requests[2]["body"], R"({"qlist":[1,-2,1]})");
  EXPECT_EQ(requests[2]["headers"]["Content-Type"], "application/json");
}

TEST(Endpoints, UnreachableQueueFailsAtOnceWhileStorageRetries) {
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  // A factor of 1.0 keeps every wait at 0.01s. Against the closed port, the queue post fails at
  // once as a plain request error, while the storage upload goes through retries and ends as
  // ServiceUnavailable after 3 attempts.
  use_host(base, /*max_retries=*/3, 0.01, 1.0);
  auto queued = run(post_to_queue("S3eventQueue", "m"));
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().kind, ApiError::Kind::RequestError);
  EXPECT_EQ(queued.error().display().rfind("HTTP request error: ", 0), 0u);

  ::testing::internal::CaptureStdout();
  auto stored = run(put_storage_object("a/b", "x"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, ApiError::Kind::ServiceUnavailable);
  EXPECT_EQ(stored.error().attempts, 3u);
}

TEST_F(ServiceTest, KeptAliveConnectionsAreReused) {
  // Idle connections belong to the runtime they were opened on: all three requests on one.
  auto ok = run([]() -> Task<bool> {
    bool all = true;
    for (int i = 0; i < 3; ++i) all = (co_await get_config()).ok() && all;
    co_return all;
  }());
  ASSERT_TRUE(ok);
  auto requests = fake().requests();
  ASSERT_EQ(requests.size(), 3u);
  // The fake sees the same peer_port only when the same client socket is used, so matching ports
  // mean the connection was reused.
  EXPECT_EQ(requests[0]["peer_port"], requests[1]["peer_port"]);
  EXPECT_EQ(requests[1]["peer_port"], requests[2]["peer_port"]);
}

TEST(HttpClientTest, IdleConnectionClosedByTheServerIsReplaced) {
  // The server drops idle connections after 0.2s and the test waits 600ms, so the kept connection
  // is dead by the second call. With max_retries 1 there is a single attempt, so the second call
  // must succeed on a fresh connection; the differing peer ports confirm that.
  FakeService quick({"--keepalive-timeout", "0.2"});
  use_host(quick.base_url(), /*max_retries=*/1);
  auto ok = run([]() -> Task<bool> {
    bool first = (co_await get_config()).ok();
    co_await zarvo::runtime::sleep_for(600ms);  // the server drops the idle connection meanwhile
    bool second = (co_await get_config()).ok();
    co_return first && second;
  }());
  EXPECT_TRUE(ok);
  auto requests = quick.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["peer_port"], requests[1]["peer_port"]);
}

// initialize accepts the key, but building the Authorization header refuses the line break. Every
// operation then fails with the same Other error before sending anything. The stdout and
// diagnostic() checks make sure the key text never shows up in output or errors.
TEST_F(ServiceTest, ApiKeyWithLineBreakIsRefusedAndNeverShown) {
  const std::string key = "secret-key\nX-Injected: 1";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initialize(key, {fake().base_url()}).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("secret-key"), std::string::npos);

  auto headers = create_auth_header();
  ASSERT_FALSE(headers.ok());
  std::vector<JsonResult> results;
  results.push_back(run(get_config()));
  results.push_back(run(put_storage_object("a", "b")));
  results.push_back(run(post_to_queue("q", "m")));
  for (const auto& result : results) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ApiError::Kind::Other);
    EXPECT_EQ(result.error().display(), "Invalid authorization header value");
    EXPECT_EQ(result.error().diagnostic().find("secret-key"), std::string::npos);
  }
  EXPECT_TRUE(fake().requests().empty());
}

TEST(ClientConfig, UninitialisedAndParameterDefaults) {
  // The engine reads the key and host at the time of each request.
  ScopedEnv key("DQZ_API_KEY", nullptr);
  ScopedEnv host("DQZ_ZARVO_HOST", nullptr);
  auto before = snapshot_api_config();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initialize("", {}).ok());
  ASSERT_TRUE(initialize("k", {}).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[INFO] No API key provided via parameter or DQZ_API_KEY environment variable. API "
            "functionality will be disabled.\n"
            "[INFO] No Zarvo host provided via parameter or DQZ_ZARVO_HOST environment variable. API "
            "functionality will be disabled.\n");
  auto after = snapshot_api_config();
  EXPECT_EQ(after.api_key, before.api_key);
  EXPECT_EQ(after.zarvo_host, before.zarvo_host);
  if (!before.zarvo_host) {
    EXPECT_FALSE(is_initialized());
    EXPECT_EQ(get_base_url().error().display(), "Zarvo host URL not initialized");
    EXPECT_EQ(run(get_config()).error().display(), "Zarvo host URL not initialized");
  }

  // Only the values given change, and nullopt keeps the current one, so max_retries is still 7
  // after the second call. The new time-out also reaches the shared client, as the last check
  // shows.
  ASSERT_TRUE(update_config_parameters(std::nullopt, 7, std::nullopt, 3.0).ok());
  auto p = get_config_params();
  EXPECT_EQ(p.max_retries, 7u);
  EXPECT_EQ(p.backoff_factor, 3.0);
  ASSERT_TRUE(update_config_parameters(4, std::nullopt, 0.25, std::nullopt).ok());
  p = get_config_params();
  EXPECT_EQ(p.max_retries, 7u);
  EXPECT_EQ(p.initial_backoff, 0.25);
  EXPECT_EQ(snapshot_api_config().timeout_secs, 4u);
  EXPECT_EQ(snapshot_api_config().client->timeout(), std::chrono::seconds(4));
}

TEST(ClientConfig, KeyAndHostFromEnvironment) {
  FakeService& service = fake();
  service.reset();
  ScopedEnv key("DQZ_API_KEY", "env-key");
  ScopedEnv host("DQZ_ZARVO_HOST", (" localhost:" + std::to_string(service.port()) + "/").c_str());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initialize("", {}).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "initialize: Zarvo API configuration initialized successfully.\n");
  EXPECT_TRUE(is_initialized());
  EXPECT_EQ(*get_base_url(), "http://localhost:" + std::to_string(service.port()));
  ASSERT_TRUE(run(get_config()).ok());
  EXPECT_EQ(service.requests()[0]["headers"]["Authorization"], "Bearer env-key");
}

TEST(HostChoice, Cases) {
  FakeService& service = fake();
  const std::string live = service.base_url();
  const int dead1 = closed_port(), dead2 = closed_port();
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    bool from_runtime;
    std::string chosen;               // expected base URL afterwards
    std::vector<std::string> lines;   // expected output, in order
  };
  const std::string bare1 = "127.0.0.2:" + std::to_string(dead1);
  const std::string bare2 = "127.0.0.3:" + std::to_string(dead2);
  const std::string https1 = "https://" + bare1, https2 = "https://" + bare2;
  const Case cases[] = {
      {"white space inside the first host",
       {"exa mple.com", live},
       false,
       live,
       {"[WARNING] Skipping invalid host 'exa mple.com': Invalid Zarvo host URL: Invalid URL: invalid domain character",
        "[INFO] Testing connectivity to 1 hosts...", "initialize: Testing connectivity to " + live + "...",
        "initialize: Successfully connected to " + live,
        "initialize: Zarvo API configuration initialized successfully."}},
      {"two bare names that do not answer",
       {bare1, bare2},
       false,
       https1,
       {"[INFO] Testing connectivity to 2 hosts...", "initialize: Testing connectivity to " + https1 + "...",
        "[WARNING] Could not connect to " + https1, "initialize: Testing connectivity to " + https2 + "...",
        "[WARNING] Could not connect to " + https2,
        "[WARNING] No hosts responded to connectivity test, using first host: " + https1,
        "initialize: Zarvo API configuration initialized successfully."}},
      {"single bare host taken without a test",
       {"  Zarvo.Example.INVALID  "},
       false,
       "https://zarvo.example.invalid",
       {"initialize: Zarvo API configuration initialized successfully."}},
      {"from inside a runtime, the second host answers",
       {"http://127.0.0.1:" + std::to_string(dead1), live},
       true,
       live,
       {"[INFO] Testing connectivity to 2 hosts...",
        "initialize: Already in async context, using spawn_blocking for connectivity testing",
        "initialize: Testing connectivity to http://127.0.0.1:" + std::to_string(dead1) + "...",
        "[WARNING] Could not connect to http://127.0.0.1:" + std::to_string(dead1),
        "initialize: Testing connectivity to " + live + "...", "initialize: Successfully connected to " + live,
        "initialize: Zarvo API configuration initialized successfully."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    service.add_rules({{"path", "/v1/config"}, {"status", 404}, {"times", nullptr}});  // still reachable
    ::testing::internal::CaptureStdout();
    // The runtime case calls initialize inside a coroutine driven by block_on, so initialize sees
    // a runtime context and prints the extra line about spawn_blocking.
    auto status = c.from_runtime
                      ? run([](std::vector<std::string> hosts) -> Task<zarvo::util::Status<ApiError>> {
                          co_return initialize("k", hosts);
                        }(c.hosts))
                      : initialize("k", c.hosts);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << status.error().display();
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(*get_base_url(), c.chosen);
    // The connectivity test carries no credentials.
    for (const auto& request : service.requests()) {
      EXPECT_EQ(request["path"], "/v1/config");
      EXPECT_FALSE(request["headers"].contains("Authorization"));
    }
  }
}

// A lone invalid host is its own error. A list in which every host is invalid warns for each
// skipped host and fails with No valid hosts provided. Neither failure changes the stored key or
// host.
TEST(HostChoice, InvalidHostsAreReported) {
  auto before = snapshot_api_config();
  ::testing::internal::CaptureStdout();
  auto single = initialize("k", {"exa mple.com"});
  auto none = initialize("k", {"a b", "c d"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().display(), "Invalid Zarvo host URL: Invalid URL: invalid domain character");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "Invalid Zarvo host URL: No valid hosts provided");
  EXPECT_EQ(count_lines(out, "[WARNING] Skipping invalid host 'a b': Invalid Zarvo host URL: Invalid URL: "
                             "invalid domain character"),
            1u);
  auto after = snapshot_api_config();
  EXPECT_EQ(after.zarvo_host, before.zarvo_host);
  EXPECT_EQ(after.api_key, before.api_key);
}

// Any HTTP answer counts as reachable, even 404 or 500; only a failed connection makes the test
// return false.
TEST(HostChoice, ConnectivityTest) {
  FakeService& service = fake();
  service.reset();
  service.add_rules({{"path", "/v1/config"}, {"status", 404}});
  EXPECT_TRUE(run(test_host_connectivity(service.base_url())));
  service.add_rules({{"path", "/v1/config"}, {"status", 500}});
  EXPECT_TRUE(run(test_host_connectivity(service.base_url())));
  EXPECT_FALSE(run(test_host_connectivity("http://127.0.0.1:" + std::to_string(closed_port()))));
}

// HTTPS against a server whose certificate comes from a throwaway CA.
TEST(Tls, CertificatesAndHostNamesAreVerified) {
  // The pid in the directory name keeps concurrent runs of the test program from sharing
  // certificate files.
  std::string dir = ::testing::TempDir() + "zarvo_tls_" + std::to_string(::getpid());
  FakeService secure({"--tls-dir", dir, "--tls-names", "localhost"});
  const std::string by_name = "https://localhost:" + std::to_string(secure.port());
  const std::string by_address = "https://127.0.0.1:" + std::to_string(secure.port());
  // With SSL_CERT_DIR unset, SSL_CERT_FILE alone decides what is trusted. Pointing it at a missing
  // file leaves the throwaway CA untrusted.
  ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);

  struct Case {
    std::string name;
    std::optional<std::string> trust_file;  // SSL_CERT_FILE
    std::string host;
    bool ok;
    std::string reason;  // part of the error text
  };
  const Case cases[] = {
      {"trusted CA, matching name", dir + "/ca.pem", by_name, true, ""},
      {"trusted CA, address not in the certificate", dir + "/ca.pem", by_address, false,
       "IP address mismatch"},
      {"CA not trusted", dir + "/missing.pem", by_name, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trust_file ? c.trust_file->c_str() : nullptr);
    use_host(c.host, /*max_retries=*/3, 0.01, 1.5);  // builds a client that reads the trust store
    auto before = get_request_stats();
    auto result = run(get_config());
    auto after = get_request_stats();
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? std::string() : result.error().display());
    if (!c.ok) {
      EXPECT_EQ(result.error().kind, ApiError::Kind::RequestError);
      EXPECT_NE(result.error().display().find(c.reason), std::string::npos) << result.error().display();
      EXPECT_EQ(after.total_retries, before.total_retries);  // a refused certificate is not retried
    }
  }
}
