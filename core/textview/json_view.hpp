// JsonView: the texts of a JSON text, as a reader gets them.
//
// Every string (member names included) is decoded and cut as a text of its own, except:
//   - the text parts of one message (`content`, `parts` or `system` arrays of objects with a
//     `text` member: chat content parts, Messages-style content and system blocks, Gemini parts)
//     are joined into one text, so that a text sent in short parts is cut as if sent whole;
//   - a string named `arguments` (tool-call arguments) is JSON itself: its strings are read on
//     (one level deep);
//   - a router may claim a string for a text that spans several JSON texts (the deltas of a
//     streamed answer).
// Input that is not JSON, from the first byte that is not, is cut as one plain text: nothing
// passes undecided. The strings that follow are still read as strings (the reader starts again
// after each byte it cannot read), so a text is not let through undecoded by a stray byte before
// it. Texts still open at such a byte, or at the end, are closed (their tails decided).
//
//   JsonView view(settings, /*source=*/nullptr);   // input positions are wire positions
//   view.feed(piece, position, out);                // blocks cut so far go to out
//   view.finish(out);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "textview/cut_text.hpp"
#include "textview/json_reader.hpp"
#include "textview/text_sink.hpp"
#include "textview/wire_map.hpp"

namespace zarvo::textview {

class StringRouter {
 public:
  virtual ~StringRouter() = default;
  // The sink that takes the string value at `path` (the reader's path), or nullptr.
  virtual TextSink* claim(const std::vector<JsonReader::Place>& path) = 0;
};

class JsonView final : private JsonHandler {
 public:
  // `source`: where input positions are spelled on the wire (nullptr: they are wire positions);
  // it must hold the spelling of every input byte from settled_input() on. `nested`: a view of a
  // JSON text inside a string, which reads no further level of JSON text.
  JsonView(const ViewSettings& settings, const WireMap* source, StringRouter* router = nullptr, bool nested = false);
  ~JsonView() override;
  JsonView(const JsonView&) = delete;
  JsonView& operator=(const JsonView&) = delete;

  void feed(std::string_view input, uint64_t pos, ViewBlocks& out);
  void finish(ViewBlocks& out);

  std::optional<uint64_t> pending_wire() const;
  // The input position from which the input was not JSON (and was cut as plain text), with why.
  std::optional<uint64_t> failed_at() const { return failed_at_; }
  const char* failure_reason() const { return reader_.error_reason(); }
  // Input bytes before this position are not needed any more.
  uint64_t settled_input() const;

 private:
  void open(bool array) override;
  void close(bool array) override;
  void string_start(bool key) override;
  void string_bytes(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal) override;
  void string_end() override;

  // Reads `input` (at `pos`), starting the reader again after every byte that is not JSON.
  void read(std::string_view input, uint64_t pos);
  // The input stops being JSON at `from`: from there on it is a plain text as well.
  void start_plain(uint64_t from, std::string_view input, uint64_t pos);
  void close_texts(ViewBlocks& out);
  // Ends own_ (if any) and keeps a plain one, restarted, for the next string.
  void end_own(ViewBlocks& out);

  const ViewSettings& settings_;
  const WireMap* source_;
  StringRouter* router_;
  bool nested_;
  JsonReader reader_;
  ViewBlocks* out_ = nullptr;
  TextSink* current_ = nullptr;                        // where the open string's bytes go
  std::unique_ptr<TextSink> own_;                       // the open string's own text, if it has one
  bool own_is_plain_ = false;                           // own_ is a PlainSink
  std::unique_ptr<PlainSink> spare_;                    // an ended own text, restarted for the next
  std::vector<std::unique_ptr<PlainSink>> joined_;      // by depth of their array: message parts joined
  std::unique_ptr<PlainSink> plain_;                    // the input after a failure
  std::optional<uint64_t> failed_at_;
};

// A string whose text is JSON: its strings are read on by a nested view.
class JsonTextSink final : public TextSink {
 public:
  explicit JsonTextSink(const ViewSettings& settings) : view_(settings, &map_, nullptr, /*nested=*/true) {}
  void add(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal, const WireMap* source,
           ViewBlocks& out) override;
  void end(ViewBlocks& out) override { view_.finish(out); }
  std::optional<uint64_t> pending_wire() const override { return view_.pending_wire(); }

 private:
  WireMap map_;  // the JSON text's own bytes on the wire
  JsonView view_;
};

}  // namespace zarvo::textview
