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

// Tests how nmer ids become a graph query body, and how a graph answer is parsed into two maps:
// nmer id text to edge names, and edge name to allow list. It also tests how the Authorizer
// decides per user, which nmers are hidden, and how OboPostgres::get_nmer_edge_and_auth runs these
// steps over the transport that FakeGraph installs. Each lookup block constructs its own
// FakeGraph, so each block has its own answer and its own record of sent bodies, and the transport
// is removed when the block ends. sorted orders a copy so that comparisons don't rely on the order
// in which ids come back.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// The body is {"qlist": ids}, with the ids in call order, signs kept and duplicates not merged.
TEST(GraphQuery, BodyKeepsOrderSignAndDuplicates) {
  EXPECT_EQ(graph_query_body({}).dump(), R"({"qlist":[]})");
  EXPECT_EQ(graph_query_body({5, -3, 5}).dump(), R"({"qlist":[5,-3,5]})");
}

TEST(GraphAnswer, NothingKnownGivesEmptyMaps) {
  // None of the three answers decides anything. An nmer listed with no edges is left out of the
  // nmer map, so even the third answer gives two empty maps. Compare the "no nmer_map" failure
  // below, where edges are present.
  for (const json& answer : {json{{"edges", json::array()}, {"nmer_map", json::object()}},
                             json{{"edges", json::array()}},  // the map may go when no edge is described
                             json{{"edges", json::array()}, {"nmer_map", {{"1", json::array()}}}}}) {
    auto maps = parse_graph_answer(answer);
    ASSERT_TRUE(maps.ok()) << answer.dump();
    EXPECT_TRUE(maps->first.empty()) << answer.dump();
    EXPECT_TRUE(maps->second.empty()) << answer.dump();
  }
}

// An answer that is not the documented shape decides nothing: the lookup fails (and a guard that
// fails closed refuses), instead of the answer counting as "nothing is restricted".
TEST(GraphAnswer, AnswersOfAnotherShapeFailTheLookup) {
  // One valid edge and one valid nmer map are shared by the cases, so each case breaks a single
  // part of the shape.
  const json edge = {{"edge", "e"}, {"auth.allow", {"alice"}}};
  const json map = {{"1", {"e"}}};
  struct Case {
    const char* name;
    json answer;
    const char* error;
  };
  // Each case names one fault and its exact error text. A missing "edges" and an "edges" of the
  // wrong type give different messages, and so do a missing "nmer_map" and one that is not an
  // object.
  const std::vector<Case> cases = {
      {"null", json(), "Unreadable graph answer: not an object"},
      {"array", json::array({edge}), "Unreadable graph answer: not an object"},
      {"error object", json{{"error", "overloaded"}}, "Unreadable graph answer: no \"edges\""},
      {"renamed edges", json{{"edge_list", {edge}}, {"nmer_map", map}}, "Unreadable graph answer: no \"edges\""},
      {"edges not a list", json{{"edges", "e"}, {"nmer_map", map}}, "Invalid edges format in response"},
      {"no nmer_map", json{{"edges", {edge}}}, "Missing nmer_map in response"},
      {"nmer_map not an object", json{{"edges", {edge}}, {"nmer_map", 3}},
       "Unreadable graph answer: \"nmer_map\" is not an object"},
      {"edge names as a string", json{{"edges", {edge}}, {"nmer_map", {{"1", "e"}}}},
       "Unreadable graph answer: an \"nmer_map\" value is not a list of edge names"},
      {"edge names not text", json{{"edges", {edge}}, {"nmer_map", {{"1", {"e", 3}}}}},
       "Unreadable graph answer: an \"nmer_map\" value is not a list of edge names"},
      {"allow as a string", json{{"edges", {json{{"edge", "e"}, {"auth.allow", "alice"}}}}, {"nmer_map", map}},
       "Unreadable graph answer: an \"auth.allow\" is not a list of user names"},
      {"allow renamed", json{{"edges", {json{{"edge", "e"}, {"auth", {{"allow", {"alice"}}}}}}}, {"nmer_map", map}},
       "Unreadable graph answer: an \"edges\" element is not {\"edge\": name, \"auth.allow\": list}"},
      {"edge name not text", json{{"edges", {json{{"edge", 4}, {"auth.allow", {"x"}}}}}, {"nmer_map", map}},
       "Unreadable graph answer: an \"edges\" element is not {\"edge\": name, \"auth.allow\": list}"},
      {"edge not an object", json{{"edges", {json("e")}}, {"nmer_map", map}},
       "Unreadable graph answer: an \"edges\" element is not {\"edge\": name, \"auth.allow\": list}"},
  };
  for (const Case& c : cases) {
    auto maps = parse_graph_answer(c.answer);
    ASSERT_FALSE(maps.ok()) << c.name;
    // graph_error_text turns the error value into the message that later appears inside the
    // lookup's own error.
    EXPECT_EQ(graph_error_text(maps.error()), c.error) << c.name;
  }
}

TEST(GraphAnswer, ParsesEdgesAndMaps) {
  // Edges are read in order, so a repeated edge name keeps its last allow list. A null list stores
  // no entry, and an empty list is stored as empty.
  json answer = {
      {"edges", json::array({
                    json{{"edge", "e1"}, {"auth.allow", {"alice", "bob"}}},
                    json{{"edge", "e2"}, {"auth.allow", json::array()}},
                    json{{"edge", "e3"}, {"auth.allow", nullptr}},      // no list: no restriction
                    json{{"edge", "e1"}, {"auth.allow", {"carol"}}},  // later element replaces
                })},
      {"nmer_map", {{"10", {"e1", "e2"}}, {"13", json::array()}}},
  };
  auto maps = parse_graph_answer(answer);
  ASSERT_TRUE(maps.ok());
  // Only "10" counts: "13" has no edges and is left out, as in the empty answers above.
  EXPECT_EQ(maps->first.size(), 1u);
  EXPECT_EQ(maps->first.at("10"), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(maps->second.size(), 2u);  // e3 stored as no list at all
  EXPECT_EQ(maps->second.at("e1"), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(maps->second.at("e2"), std::vector<std::string>{});
}

// A user is allowed when there is no list or an empty list, when the list holds "all" in exactly
// that case, or when it holds the user name in the same case. An empty user matches nothing else.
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

// An nmer is hidden when any of its edges refuses the user. For bob: 1 passes on "all"; 2 fails
// because "ALL" is no wildcard; 3 fails on "mine"; 4's edge has no entry and so no restriction; 5
// passes because an empty list is open; 6 fails. For alice, 3 passes because "mine" lists her,
// while 2 and 6 still fail on "shout".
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
  // sorted makes the comparison independent of the order in which ids come back.
  EXPECT_EQ(sorted(nmers_to_redact(*maps, "bob")), (std::vector<std::string>{"2", "3", "6"}));
  EXPECT_EQ(sorted(nmers_to_redact(*maps, "alice")), (std::vector<std::string>{"2", "6"}));
}

TEST(GraphLookup, EdgeAndAuthOverTheTransport) {
  OboPostgres handle;  // not used by the lookup
  // The starting result holds a user name, an API and a redact list; the lookup keeps the first
  // two and rebuilds the list.
  OboAuthResult start{"bob", "api", {"stale"}};

  {
    // Keys of nmer_map are the ids in decimal text, sign included. 7 and -8 lead to edge "e",
    // which is open only to alice, so bob loses both; 9 leads to an edge with no entry and stays
    // visible.
    obo_test::FakeGraph fake(json{{"edges", {json{{"edge", "e"}, {"auth.allow", {"alice"}}}}},
                        {"nmer_map", {{"7", {"e"}}, {"-8", {"e"}}, {"9", {"x"}}}}});
    std::string out = obo_test::capture_stdout([&] {
      auto result = runtime::block_on(handle.get_nmer_edge_and_auth({7, -8, 9}, start));
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->user_name, "bob");
      EXPECT_EQ(sorted(result->redact_nmers), (std::vector<std::string>{"-8", "7"}));  // "stale" replaced
    });
    // The counts come from the answer: three nmer_map entries and one edge with an allow list.
    EXPECT_EQ(out,
              "[INFO] OBO: Querying Zarvo API for 3 nmers\n"
              "[INFO] Querying Zarvo API for 3 nmers\n"
              "[INFO] Processed 3 nmer-to-edges mappings and 1 edge-to-auth mappings\n"
              "[INFO] OBO: Processed 3 nmer-to-edges mappings\n");
    // All ids go out in one request, in the order given.
    ASSERT_EQ(obo_test::FakeGraph::bodies.size(), 1u);
    EXPECT_EQ(obo_test::FakeGraph::bodies[0].dump(), R"({"qlist":[7,-8,9]})");
  }
  {
    // Edges are present but nmer_map is missing: the parse error comes back under the lookup's own
    // prefix rather than as an empty decision.
    obo_test::FakeGraph fake(json{{"edges", {json{{"edge", "e"}, {"auth.allow", {"u"}}}}}});
    auto result = runtime::block_on(handle.get_nmer_edge_and_auth({1}, start));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to lookup nmer data: Missing nmer_map in response");
  }
  {
    // A transport failure is passed on as text in the same prefixed form.
    obo_test::FakeGraph fake(json(), service::ApiError::server_error(500, "boom"));
    auto result = runtime::block_on(handle.get_nmer_edge_and_auth({1}, start));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to lookup nmer data: Server returned error 500: boom");
  }
  {
    // With no ids the lookup returns before any transport call, so the answer set here is never
    // read.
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
  // Held in an optional so that the lambda given to capture_stdout can fill it.
  std::optional<util::Result<OboAuthResult, std::string>> result;
  obo_test::capture_stdout([&] {
    result.emplace(runtime::block_on(handle.get_nmer_edge_and_auth({1}, OboAuthResult{"u", "a", {}})));
  });
  ASSERT_FALSE(result->ok());
  // rfind(prefix, 0) == 0 checks only the prefix; the rest is the client's own message.
  EXPECT_EQ(result->error().rfind("Failed to lookup nmer data: ", 0), 0u) << result->error();
}
