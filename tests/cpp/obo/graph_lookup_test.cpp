// Graph answers, the allow rule, and the lookup step of the decisions over a local transport.
#include <gtest/gtest.h>

#include <algorithm>

#include "obo/graph_lookup.hpp"
#include "obo/obo_postgres.hpp"
#include "graph_fake.hpp"
#include "pg_test_server.hpp"
#include "runtime/block_on.hpp"

using namespace zarvo;
using namespace zarvo::obo;
using nlohmann::json;

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(GraphQuery, BodyKeepsOrderSignAndDuplicates) {
  EXPECT_EQ(graph_query_body({}).dump(), R"({"qlist":[]})");
  EXPECT_EQ(graph_query_body({5, -3, 5}).dump(), R"({"qlist":[5,-3,5]})");
}

TEST(GraphAnswer, EmptyAnswersGiveEmptyMaps) {
  const json full_map = {{"1", {"e1"}}};
  for (const json& answer : {json::array(), json("text"), json::object(),
                             json{{"nmer_map", full_map}},                            // no "edges"
                             json{{"edges", json::array()}, {"nmer_map", full_map}},  // empty "edges"
                             json{{"edges", json::array()}}}) {
    auto maps = parse_graph_answer(answer);
    ASSERT_TRUE(maps.ok()) << answer.dump();
    EXPECT_TRUE(maps->first.empty()) << answer.dump();
    EXPECT_TRUE(maps->second.empty()) << answer.dump();
  }
}

TEST(GraphAnswer, FormatErrors) {
  auto bad_edges = parse_graph_answer(json{{"edges", "e"}, {"nmer_map", json::object()}});
  ASSERT_FALSE(bad_edges.ok());
  EXPECT_EQ(bad_edges.error(), service::ApiError::other("Invalid edges format in response"));

  auto no_map = parse_graph_answer(json{{"edges", json::array({json{{"edge", "e"}, {"auth.allow", {"u"}}}})}});
  ASSERT_FALSE(no_map.ok());
  EXPECT_EQ(graph_error_text(no_map.error()), "Missing nmer_map in response");
}

TEST(GraphAnswer, ParsesAndSkipsMalformedElements) {
  json answer = {
      {"edges", json::array({
                    json{{"edge", "e1"}, {"auth.allow", {"alice", 7, "bob"}}},
                    json{{"edge", "e2"}, {"auth.allow", json::array()}},
                    json{{"edge", "e3"}, {"auth", {{"allow", {"x"}}}}},  // nested, not "auth.allow"
                    json{{"edge", 4}, {"auth.allow", {"x"}}},
                    json{{"edge", "e5"}, {"auth.allow", "x"}},
                    json("e6"),
                    json{{"edge", "e1"}, {"auth.allow", {"carol"}}},  // later element replaces
                })},
      {"nmer_map", {{"10", {"e1", 3, "e2"}}, {"-11", {1, 2}}, {"12", "e1"}, {"13", json::array()}}},
  };
  auto maps = parse_graph_answer(answer);
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ(maps->first.size(), 1u);
  EXPECT_EQ(maps->first.at("10"), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(maps->second.size(), 2u);
  EXPECT_EQ(maps->second.at("e1"), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(maps->second.at("e2"), std::vector<std::string>{});

  // A "nmer_map" that is not an object counts as empty.
  auto odd = parse_graph_answer(json{{"edges", {json{{"edge", "e"}, {"auth.allow", {"u"}}}}}, {"nmer_map", 3}});
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->first.empty());
  EXPECT_EQ(odd->second.size(), 1u);
}

TEST(Authorizer, Rules) {
  using Allow = std::optional<std::vector<std::string>>;
  struct Case {
    Allow allow;
    const char* user;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "u", true},
      {std::vector<std::string>{}, "u", true},
      {std::vector<std::string>{"all"}, "u", true},
      {std::vector<std::string>{"ALL"}, "u", false},
      {std::vector<std::string>{"a", "u"}, "u", true},
      {std::vector<std::string>{"U"}, "u", false},
      {std::vector<std::string>{"a"}, "", false},
  };
  Authorizer authorizer;
  for (const auto& c : cases) EXPECT_EQ(authorizer.evaluate(c.allow, c.user), c.allowed) << c.user;
}

TEST(GraphAnswer, WhichNmersAreHidden) {
  json answer = {
      {"edges", {json{{"edge", "open"}, {"auth.allow", {"all"}}},
                 json{{"edge", "shout"}, {"auth.allow", {"ALL"}}},
                 json{{"edge", "mine"}, {"auth.allow", {"alice"}}},
                 json{{"edge", "empty"}, {"auth.allow", json::array()}}}},
      {"nmer_map", {{"1", {"open"}},
                    {"2", {"shout"}},
                    {"3", {"open", "mine"}},      // first allowed, second refused (for bob)
                    {"4", {"unknown"}},           // edge absent from "edges": unrestricted
                    {"5", {"empty", "open"}},
                    {"6", {"mine", "shout"}}}},
  };
  auto maps = parse_graph_answer(answer);
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ(sorted(nmers_to_redact(*maps, "bob")), (std::vector<std::string>{"2", "3", "6"}));
  EXPECT_EQ(sorted(nmers_to_redact(*maps, "alice")), (std::vector<std::string>{"2", "6"}));
}

TEST(GraphLookup, EdgeAndAuthOverTheTransport) {
  OboPostgres handle;  // not used by the lookup
  OboAuthResult start{"bob", "api", {"stale"}};

  {
    obo_test::FakeGraph fake(json{{"edges", {json{{"edge", "e"}, {"auth.allow", {"alice"}}}}},
                        {"nmer_map", {{"7", {"e"}}, {"-8", {"e"}}, {"9", {"x"}}}}});
    std::string out = obo_test::capture_stdout([&] {
      auto result = runtime::block_on(handle.get_nmer_edge_and_auth({7, -8, 9}, start));
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->user_name, "bob");
      EXPECT_EQ(sorted(result->redact_nmers), (std::vector<std::string>{"-8", "7"}));  // "stale" replaced
    });
    EXPECT_EQ(out,
              "[INFO] OBO: Querying Zarvo API for 3 nmers\n"
              "[INFO] Querying Zarvo API for 3 nmers\n"
              "[INFO] Processed 3 nmer-to-edges mappings and 1 edge-to-auth mappings\n"
              "[INFO] OBO: Processed 3 nmer-to-edges mappings\n");
    ASSERT_EQ(obo_test::FakeGraph::bodies.size(), 1u);
    EXPECT_EQ(obo_test::FakeGraph::bodies[0].dump(), R"({"qlist":[7,-8,9]})");
  }
  {
    obo_test::FakeGraph fake(json{{"edges", {json{{"edge", "e"}, {"auth.allow", {"u"}}}}}});
    auto result = runtime::block_on(handle.get_nmer_edge_and_auth({1}, start));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to lookup nmer data: Missing nmer_map in response");
  }
  {
    obo_test::FakeGraph fake(json(), service::ApiError::server_error(500, "boom"));
    auto result = runtime::block_on(handle.get_nmer_edge_and_auth({1}, start));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to lookup nmer data: Server returned error 500: boom");
  }
  {
    obo_test::FakeGraph fake(json::object());
    std::string out = obo_test::capture_stdout([&] {
      auto result = runtime::block_on(handle.get_nmer_edge_and_auth({}, start));
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, start);  // a plain copy, even of its old redact list
    });
    EXPECT_EQ(out, "[INFO] OBO: No nmers to query\n");
    EXPECT_TRUE(obo_test::FakeGraph::bodies.empty());
  }
}

TEST(GraphLookup, DefaultTransportIsTheServiceClient) {
  // No transport installed and no service client configured in this program: the client's own
  // error comes back through the lookup, nothing is thrown.
  OboPostgres handle;
  std::optional<util::Result<OboAuthResult, std::string>> result;
  obo_test::capture_stdout([&] {
    result.emplace(runtime::block_on(handle.get_nmer_edge_and_auth({1}, OboAuthResult{"u", "a", {}})));
  });
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().rfind("Failed to lookup nmer data: ", 0), 0u) << result->error();
}
