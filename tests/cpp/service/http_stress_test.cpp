// Many requests at once on a multi-threaded runtime, a third of them answered only after their
// deadline: the late ones time out (the stream's time-out closes the socket while other tasks'
// reads complete on the other threads), the rest get their own answer, and kept-alive
// connections pass between tasks on different strands. Meant to run under the sanitizers too.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "concurrent_tasks.hpp"
#include "fake_service.hpp"
#include "runtime/block_on.hpp"
#include "service/http_client.hpp"

using namespace zarvo;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kRequests = 200;
constexpr auto kDeadline = 3s;
constexpr double kLateAnswerSeconds = 4.5;  // half past the deadline

bool answered_late(std::size_t i) { return i % 3 == 0; }

struct Outcome {
  bool ok = false;
  std::string body;
  service::TransportError::Kind error_kind = service::TransportError::Kind::Other;
};

runtime::Task<Outcome> put_document(std::shared_ptr<service::HttpClient> client, std::string base,
                                    std::size_t i) {
  std::string name = (answered_late(i) ? "late-" : "on-time-") + std::to_string(i);
  service::HttpRequest request{"PUT", base + "/v1/storage/" + name, {}, std::string("document ") + name};
  auto response = co_await client->send(std::move(request));
  Outcome out;
  if (response) {
    out.ok = true;
    out.body = response->body;
  } else {
    out.error_kind = response.error().kind;
  }
  co_return out;
}

}  // namespace

TEST(HttpStress, ConcurrentRequestsWithLateAnswersOnFourThreads) {
  zarvo::testing::FakeService fake;
  fake.add_rules({{"path_prefix", "/v1/storage/late-"}, {"delay", kLateAnswerSeconds}, {"times", nullptr},
                     {"json", {{"stored", "too late"}}}});
  auto client = service::HttpClient::create(kDeadline);
  ASSERT_TRUE(client.ok()) << client.error();
  runtime::TemporaryRuntime rt(3);  // with the calling thread: four
  auto pool = rt.executor();
  const std::string base = fake.base_url();
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = rt.block_on(zarvo::testing::run_concurrently<Outcome>(pool, kRequests, [&](std::size_t i) {
    return put_document(*client, base, i);
  }));
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(outcomes.size(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto& o = outcomes[i];
    if (answered_late(i)) {
      EXPECT_FALSE(o.ok) << i << " answered " << o.body;
      EXPECT_EQ(o.error_kind, service::TransportError::Kind::Timeout) << i;
    } else {
      ASSERT_TRUE(o.ok) << i;
      // Each task reads the answer to its own request, whichever connection carried it.
      EXPECT_EQ(Json::parse(o.body), (Json{{"stored", "on-time-" + std::to_string(i)}})) << i;
    }
  }
  // The late ones gave up at their deadline instead of waiting for the answer.
  EXPECT_LT(took, std::chrono::duration<double>(kLateAnswerSeconds));
  EXPECT_EQ(fake.requests().size(), kRequests);
}

// As many requests at once as a busy gateway has decisions in flight: the connections they opened
// stay kept alive for the next round, instead of all but a few being closed and opened again.
TEST(HttpStress, ConnectionsOfConcurrentRequestsAreKeptForTheNextRound) {
  constexpr std::size_t kAtOnce = 24;
  zarvo::testing::FakeService fake;
  // Slow enough answers that every request of a round needs a connection of its own.
  const Json slow_answers = {{"path_prefix", "/v1/storage/"}, {"delay", 0.2}, {"times", nullptr},
                             {"json", {{"stored", "yes"}}}};
  fake.add_rules(slow_answers);
  auto client = service::HttpClient::create(kDeadline);
  ASSERT_TRUE(client.ok()) << client.error();
  runtime::TemporaryRuntime rt(1);
  const std::string base = fake.base_url();
  std::vector<std::set<int>> ports;
  for (int round = 0; round < 2; ++round) {
    auto outcomes = rt.block_on(zarvo::testing::run_concurrently<Outcome>(rt.executor(), kAtOnce, [&](std::size_t i) {
      return put_document(*client, base, i);
    }));
    for (const auto& o : outcomes) ASSERT_TRUE(o.ok);
    std::set<int> seen;
    for (const auto& request : fake.requests()) seen.insert(request["peer_port"].get<int>());
    ports.push_back(seen);
    fake.reset();  // forgets the requests and the rules
    fake.add_rules(slow_answers);
  }
  EXPECT_EQ(ports[0].size(), kAtOnce);
  for (int port : ports[1]) EXPECT_TRUE(ports[0].count(port)) << "a new connection for port " << port;
}
