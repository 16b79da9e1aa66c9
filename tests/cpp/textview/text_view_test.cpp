// The text view on the traffic a gateway sees: JSON bodies and streamed answers in each dialect.
// The property that matters: a document indexed as plain text gives, wherever it is sent whole,
// its own blocks, each mapped back to the wire bytes that spell it; and no block is handed out
// for bytes the view had already called decided.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "textview/text_view.hpp"
#include "util/utf8.hpp"
#include "view_test_support.hpp"

namespace zarvo::textview {
namespace {

using nlohmann::json;
using testing::document;
using testing::plain_nmers;

struct Viewed {
  std::vector<uint64_t> nmers;
  std::vector<std::string> texts;     // each block's bytes
  std::vector<std::string> decoded;   // what each block's spans spell, JSON-decoded span by span
  std::optional<uint64_t> not_json_at;
};

// A span as its reader gets it: JSON string content decoded (the spans of the plain text that
// follows content that stopped being JSON are taken as they are).
std::string decode_span(std::string_view spelled, bool json_string) {
  if (!json_string) return std::string(spelled);
  const json parsed = json::parse("\"" + std::string(spelled) + "\"", nullptr, false);
  return parsed.is_discarded() ? std::string(spelled) : parsed.get<std::string>();
}

// Feeds `wire` in `parts`; checks after each piece that no block cut later lies before the
// position the view called decided.
// `levels`: how often the spelling is JSON-escaped (0: plain text, 2: JSON inside a JSON string).
Viewed view(TextView::Kind kind, const std::string& wire, const std::vector<std::string_view>& parts,
            int levels = 1) {
  const ViewSettings settings = testing::view_settings();
  TextView v(kind, settings);
  ViewBlocks all;
  Viewed out;
  uint64_t decided = 0;  // everything before this was called decided
  auto take = [&](ViewBlocks& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::string spelled_decoded;
      for (const WireSpan& s : blocks.spans_of(i)) {
        EXPECT_GE(s.begin, decided) << "a block of bytes already called decided";
        EXPECT_LE(s.end, v.read());
        spelled_decoded += decode_span(std::string_view(wire).substr(s.begin, s.end - s.begin), levels > 0);
      }
      if (levels == 2) spelled_decoded = decode_span(spelled_decoded, true);
      out.nmers.push_back(blocks.blocks().entries()[i].nmer);
      out.texts.push_back(testing::block_text(blocks, i));
      out.decoded.push_back(spelled_decoded);
    }
    blocks.clear();
  };
  for (auto p : parts) {
    ViewBlocks blocks;
    v.feed({reinterpret_cast<const uint8_t*>(p.data()), p.size()}, blocks);
    take(blocks);
    const uint64_t now = v.pending_wire().value_or(v.read());
    EXPECT_GE(now, decided) << "the decided part shrank";
    decided = now;
  }
  ViewBlocks blocks;
  v.finish(blocks);
  take(blocks);
  out.not_json_at = v.not_json_at();
  return out;
}

// Every block of `doc` is among the view's, spelled on the wire by what the view says.
void expect_document_found(const Viewed& v, const std::string& doc, size_t copies = 1) {
  const std::set<uint64_t> want = plain_nmers(doc);
  ASSERT_FALSE(want.empty());
  for (uint64_t nmer : want) EXPECT_GE(std::count(v.nmers.begin(), v.nmers.end(), nmer), static_cast<long>(copies));
  for (size_t i = 0; i < v.nmers.size(); ++i) {
    if (want.count(v.nmers[i])) {
      // The spans spell the block's own characters: a character cut between two blocks is
      // spelled with the block that holds its first byte.
      const std::string& text = v.texts[i];
      const auto edges = char_edges({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      const size_t tail = util::incomplete_utf8_tail({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      const std::string whole_chars = text.substr(edges.skip, text.size() - edges.skip - tail);
      EXPECT_EQ(v.decoded[i].substr(0, whole_chars.size()), whole_chars);
      EXPECT_EQ(v.decoded[i].size(), text.size() - edges.skip + edges.extend);
      EXPECT_TRUE(util::is_valid_utf8(v.decoded[i]));
    }
  }
}

std::string chat_request(const std::string& content_json) {
  return R"({"model": "gpt-4o", "messages": [{"role": "system", "content": "Be brief."}, )"
         R"({"role": "user", "content": )" + content_json + "}], \"stream\": true}";
}

TEST(TextView, JsonBodiesGiveTheDocumentsOwnBlocksWhereverTheReadsFall) {
  const std::string doc = document(1, 2800);
  // json.dumps' default (escapes and \u for non-ASCII), and UTF-8 as it is.
  for (bool ascii : {true, false}) {
    const std::string body = chat_request("\"" + testing::json_escaped(doc, ascii) + "\"");
    for (unsigned seed : {0u, 1u, 2u}) {
      const Viewed v = view(TextView::Kind::Json, body, seed == 0 ? std::vector<std::string_view>{body}
                                                                  : testing::pieces(body, seed, seed == 1 ? 7 : 8192));
      expect_document_found(v, doc);
      EXPECT_FALSE(v.not_json_at);
    }
  }
}

TEST(TextView, RepeatsPartsAndArgumentsAreFound) {
  const std::string doc = document(2, 2000);
  // Twice in one conversation.
  const std::string twice = R"({"messages": [{"role": "user", "content": )" + json(doc).dump() +
                            R"(}, {"role": "assistant", "content": "ok"}, {"role": "user", "content": )" +
                            json(doc).dump() + "}]}";
  expect_document_found(view(TextView::Kind::Json, twice, testing::pieces(twice, 4, 300)), doc, 2);
  // As content parts of 50 characters (chat parts; Messages-style blocks have the same shape).
  json parts = json::array();
  for (size_t at = 0; at < doc.size();) {
    size_t n = std::min<size_t>(50, doc.size() - at);
    while (at + n < doc.size() && (static_cast<unsigned char>(doc[at + n]) & 0xC0) == 0x80) ++n;
    parts.push_back({{"type", "text"}, {"text", doc.substr(at, n)}});
    at += n;
  }
  const std::string in_parts = chat_request(parts.dump());
  expect_document_found(view(TextView::Kind::Json, in_parts, testing::pieces(in_parts, 5, 64)), doc);
  // Tool-call arguments: JSON inside a string.
  const std::string arguments = json({{"query", doc}, {"limit", 3}}).dump();
  const std::string call = R"({"choices": [{"message": {"role": "assistant", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "search", "arguments": )" +
                           json(arguments).dump() + "}}]}}]}";
  expect_document_found(view(TextView::Kind::Json, call, testing::pieces(call, 6, 50), 2), doc);
}

TEST(TextView, ContentThatIsNotJsonIsCutAsPlainTextFromWhereItStops) {
  const std::string doc = document(3, 1500);
  // Labelled JSON, never JSON: the whole body is plain text.
  const Viewed plain = view(TextView::Kind::Json, doc, testing::pieces(doc, 7, 100), 0);
  EXPECT_EQ(plain.not_json_at, 0u);
  expect_document_found(plain, doc);
  EXPECT_EQ(std::set<uint64_t>(plain.nmers.begin(), plain.nmers.end()), plain_nmers(doc));
  // JSON first, then something else: the rest is plain text from the first byte that is not JSON.
  const std::string mixed = R"({"a": "short"} )" + std::string("x") + doc;
  const Viewed v = view(TextView::Kind::Json, mixed, testing::pieces(mixed, 8, 100), 0);
  EXPECT_EQ(v.not_json_at, 15u);
  for (uint64_t n : plain_nmers("x" + doc)) EXPECT_GE(std::count(v.nmers.begin(), v.nmers.end(), n), 1);
  // A stray byte before a string does not stop the string from being read as one: an upstream
  // may take what this reader does not.
  const std::string stray = R"({"a": tru, "content": ")" + testing::json_escaped(doc) + "\"}";
  const Viewed after = view(TextView::Kind::Json, stray, testing::pieces(stray, 9, 64));
  EXPECT_EQ(after.not_json_at, 9u);
  expect_document_found(after, doc);
}

// The document as a streamed answer: deltas of 1 to 12 characters, an event each.
std::vector<std::string> deltas_of(const std::string& text, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t chars = 1 + rng() % 12, n = 0;
    while (at + n < text.size() && chars > 0) {
      ++n;
      while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
      --chars;
    }
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

std::string event(const json& data, const char* name = nullptr) {
  std::string out = name ? std::string("event: ") + name + "\n" : std::string();
  return out + "data: " + data.dump(-1, ' ', true) + "\n\n";
}

std::string chat_stream(const std::vector<std::string>& deltas) {
  std::string out = event({{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
                           {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", ""}}}}}}});
  for (const auto& d : deltas)
    out += event({{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1},
                  {"choices", {{{"index", 0}, {"delta", {{"content", d}}}, {"finish_reason", nullptr}}}}});
  out += event({{"id", "chatcmpl-1"}, {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}});
  return out + "data: [DONE]\n\n";
}

std::string responses_stream(const std::vector<std::string>& deltas) {
  std::string out = event({{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"output", json::array()}}}},
                          "response.created");
  for (const auto& d : deltas)
    out += event({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0},
                  {"content_index", 0}, {"delta", d}}, "response.output_text.delta");
  return out + event({{"type", "response.completed"}}, "response.completed");
}

std::string messages_stream(const std::vector<std::string>& deltas, bool tool) {
  std::string out = event({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"content", json::array()}}}},
                          "message_start");
  for (const auto& d : deltas) {
    json delta = tool ? json{{"type", "input_json_delta"}, {"partial_json", d}} : json{{"type", "text_delta"}, {"text", d}};
    out += event({{"type", "content_block_delta"}, {"index", 1}, {"delta", delta}}, "content_block_delta");
  }
  return out + event({{"type", "message_stop"}}, "message_stop");
}

std::string gemini_stream(const std::vector<std::string>& deltas) {
  std::string out;
  for (const auto& d : deltas)
    out += event({{"candidates", {{{"content", {{"parts", {{{"text", d}}}}, {"role", "model"}}}, {"index", 0}}}}});
  return out;
}

std::string chat_tool_stream(const std::vector<std::string>& deltas) {
  std::string out;
  for (const auto& d : deltas)
    out += event({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", d}}}}}}}}}}}});
  return out + "data: [DONE]\n\n";
}

TEST(TextView, StreamedAnswersInEachDialectGiveTheDocumentsOwnBlocks) {
  const std::string doc = document(4, 2800);
  const auto deltas = deltas_of(doc, 9);
  const auto tool_deltas = deltas_of(json({{"query", doc}}).dump(), 10);
  struct Stream {
    const char* name;
    std::string wire;
    int levels;  // tool-call arguments are JSON inside the events' JSON
  };
  for (const Stream& s : {Stream{"chat", chat_stream(deltas), 1}, Stream{"responses", responses_stream(deltas), 1},
                          Stream{"messages", messages_stream(deltas, false), 1}, Stream{"gemini", gemini_stream(deltas), 1},
                          Stream{"chat tool call", chat_tool_stream(tool_deltas), 2},
                          Stream{"messages tool call", messages_stream(tool_deltas, true), 2}}) {
    SCOPED_TRACE(s.name);
    // An event a read, and reads cut anywhere (inside events, lines and characters).
    std::vector<std::string_view> by_event;
    for (size_t at = 0; at < s.wire.size();) {
      const size_t end = s.wire.find("\n\n", at) + 2;
      by_event.push_back(std::string_view(s.wire).substr(at, end - at));
      at = end;
    }
    expect_document_found(view(TextView::Kind::EventStream, s.wire, by_event, s.levels), doc);
    expect_document_found(view(TextView::Kind::EventStream, s.wire, testing::pieces(s.wire, 11, 37), s.levels), doc);
  }
}

// With n > 1 each event carries one choice, always first in its list, named by its "index": the
// choices' deltas must not be joined into one text.
TEST(TextView, ChoicesInterleavedAcrossEventsStayApart) {
  const std::string first = document(6, 1500), second = document(7, 1500);
  const auto a = deltas_of(first, 13), b = deltas_of(second, 14);
  std::string wire;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) wire += event({{"choices", {{{"index", 0}, {"delta", {{"content", a[i]}}}}}}});
    if (i < b.size()) wire += event({{"choices", {{{"index", 1}, {"delta", {{"content", b[i]}}}}}}});
  }
  const Viewed v = view(TextView::Kind::EventStream, wire, testing::pieces(wire, 15, 200));
  expect_document_found(v, first);
  expect_document_found(v, second);
}

TEST(TextView, EventDataThatIsNotJsonIsPlainText) {
  std::string doc = document(5, 1200);
  std::replace(doc.begin(), doc.end(), '\n', ' ');  // a data line holds no line break
  std::string wire = "data: " + doc.substr(0, 600);
  // Data lines join with a line break that the wire spells as framing.
  wire += "\ndata: " + doc.substr(600) + "\n\n";
  const Viewed v = view(TextView::Kind::EventStream, wire, testing::pieces(wire, 12, 50), 0);
  // The two lines are one text joined with LF, which the document does not have there: its
  // first blocks are found, those after the join once the cuts line up again.
  size_t found = 0;
  for (uint64_t n : plain_nmers(doc.substr(0, 600))) found += std::count(v.nmers.begin(), v.nmers.end(), n) > 0;
  EXPECT_GE(found, 3u);
}

// The view hands one text's sink to the next string once restarted: a restarted CutText, whatever
// it held (a pending tail, half a character, dropped spellings), cuts and maps a text exactly as
// a new one does.
TEST(CutText, RestartedCutsAsNew) {
  const std::string text = testing::document(7, 900);
  auto cut = [&](CutText& c, uint64_t wire_at) {
    ViewBlocks out;
    size_t at = 0;
    for (std::string_view piece : testing::pieces(text, 3)) {
      c.map().literal(wire_at + at, piece.size());
      c.append(piece, out);
      at += piece.size();
    }
    c.close(out);
    std::vector<std::pair<uint64_t, std::vector<WireSpan>>> got;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto spans = out.spans_of(i);
      got.emplace_back(out.blocks().entries()[i].nmer, std::vector<WireSpan>(spans.begin(), spans.end()));
    }
    return got;
  };
  CutText fresh(config::ChunkerSettings{});
  const auto expected = cut(fresh, 40);
  ASSERT_GT(expected.size(), 3u);

  CutText reused(config::ChunkerSettings{});
  ViewBlocks ignored;
  const std::string earlier = testing::document(9, 333) + "\xC3";  // ends inside a character
  reused.map().literal(5000, earlier.size());
  reused.append(earlier, ignored);  // left open: a pending tail and half a character
  reused.restart();
  EXPECT_EQ(cut(reused, 40), expected);
}

}  // namespace
}  // namespace zarvo::textview
