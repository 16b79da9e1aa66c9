// The guard's text view on a streamed chat answer, without Python, a database or a service: how
// many events per second (and MB/s) the view reads, cuts into blocks and maps back to the wire,
// against the AE chunker cutting the same bytes raw (what the pipeline does when there is no view).
//
//   bench_textview [events]      (default 200000; OpenAI-style chunk events, deltas of 1 to 12
//                                 characters, about 150 bytes each, an event a read)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "processors/ae/ae_chunk_processor.hpp"
#include "textview/text_view.hpp"

using namespace zarvo;

namespace {

std::vector<std::string> chat_events(size_t count) {
  static const char* words[] = {"the", "river", "ran", "past", "a", "town", "of", "stone", "and", "people",
                                "caf\xC3\xA9", "\\\"quoted\\\"", "line\\n", "north", "evening", "market"};
  std::mt19937 rng(3);
  std::string text;
  while (text.size() < count * 13) {
    text += words[rng() % (sizeof words / sizeof *words)];
    text += ' ';
  }
  std::vector<std::string> events;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = 1 + rng() % 12;
    // Never split an escape or a character between two deltas.
    while (at + n < text.size() && (text[at + n - 1] == '\\' || (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80))
      ++n;
    events.push_back(fmt::format(
        "data: {{\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":{},\"model\":\"bench\","
        "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},\"finish_reason\":null}}]}}\n\n",
        1700000000 + i, text.substr(at, n)));
    at += n;
  }
  events.push_back("data: [DONE]\n\n");
  return events;
}

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <class Fn>
double best_seconds(int rounds, Fn fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const auto events = chat_events(count);
  size_t total = 0;
  for (const auto& e : events) total += e.size();
  const textview::ViewSettings settings{config::ChunkerSettings{}, 512};

  size_t blocks = 0;
  const double view = best_seconds(3, [&] {
    textview::TextView tv(textview::TextView::Kind::EventStream, settings);
    textview::ViewBlocks out;
    blocks = 0;
    for (const auto& e : events) {
      tv.feed(bytes_of(e), out);
      blocks += out.size();
      out.clear();
    }
    tv.finish(out);
    blocks += out.size();
  });
  size_t raw_blocks = 0;
  const double raw = best_seconds(3, [&] {
    auto chunker = processors::AeChunkProcessor::with_config(config::ChunkerSettings{});
    processors::BlockList out;
    for (const auto& e : events) {
      chunker.cut_blocks(bytes_of(e), out);
      raw_blocks += out.size();
      out.clear();
    }
  });
  std::printf("%zu chat-chunk events, %.1f MB, an event a read, best of 3\n", events.size(), total / 1e6);
  std::printf("  raw chunker      %10.0f events/s %8.1f MB/s\n", events.size() / raw, total / raw / 1e6);
  std::printf("  event-stream view%10.0f events/s %8.1f MB/s  (%zu blocks of the answer's text)\n",
              events.size() / view, total / view / 1e6, blocks);
  std::printf("  ratio view / raw chunker: %.3f\n", raw / view);
  return 0;
}
