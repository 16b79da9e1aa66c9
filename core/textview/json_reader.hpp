// JsonReader: an incremental reader of JSON text (RFC 8259) for the guard's text view.
//
// Unlike the JSON stage of the pipeline, which keeps the historical reading of a stream (escapes
// kept as spelled), this reader decodes every string as a reader of the JSON would: all escapes,
// \u with surrogate pairs (a lone surrogate becomes U+FFFD), and it says where on its input each
// decoded byte was spelled. It takes its input in pieces split anywhere (inside a character, an
// escape, a number). Several top-level values in a row are read one after the other (a JSON
// sequence: newline-delimited JSON is one too).
//
// Its structure is checked as JSON's grammar says, and the reader stops at the first byte that
// breaks it or nests deeper than its limit. Inside strings and among the words it reads what
// lenient readers accept rather than stop, since what a receiver reads must be decided: control
// characters as they are, bytes that are not UTF-8 and broken \u escapes as U+FFFD, an unknown
// escape as the character after the backslash, and NaN, Infinity and -Infinity (which Python's
// json module takes).
//
//   class Texts : public JsonHandler { ... };
//   Texts texts;
//   JsonReader reader(texts, /*max_depth=*/512);
//   reader.feed(piece, position_of_piece);     // calls the handler as it goes
//   if (reader.failed()) ... reader.error_position();
//   reader.finish();                           // the input is complete; fails on a value cut short
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::textview {

class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  // A container opens or closes; during open() the reader's path ends with the container's own
  // place, and so it does during close().
  virtual void open(bool array) = 0;
  virtual void close(bool array) = 0;
  // A string begins: a member name (key) or a value. For a value the reader's path ends with its
  // place; for a member name, with the object it names a member of.
  virtual void string_start(bool key) = 0;
  // Decoded bytes of the open string: a literal run spelled as it is at input [pos, pos + size),
  // or a unit (an escape, or the two escapes of a surrogate pair) spelled by input [pos, pos + spelled).
  virtual void string_bytes(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal) = 0;
  virtual void string_end() = 0;
  // A number or a literal (true, false, null) was read at input [begin, end).
  virtual void scalar(uint64_t /*begin*/, uint64_t /*end*/) {}
};

class JsonReader {
 public:
  // One level of the reader's path: an array element or an object member.
  struct Place {
    bool array = false;
    uint64_t index = 0;       // array: the element being read
    std::string key;          // object: the name of the member being read (its first kKeyKept bytes)
  };
  static constexpr size_t kKeyKept = 64;

  JsonReader(JsonHandler& handler, size_t max_depth) : handler_(handler), max_depth_(max_depth) {}

  // Reads `input`, whose first byte is at input position `pos` (positions follow on from one
  // piece to the next). Does nothing once failed.
  void feed(std::string_view input, uint64_t pos);
  // The input is complete: a value cut short (an open string, container, number or literal) is a
  // failure at the end.
  void finish();
  // Forgets everything but the position: the next byte is read as the start of a new value.
  void restart();

  bool failed() const { return failed_; }
  // Input position of the first byte that is not JSON (the end, when the input stopped short).
  uint64_t error_position() const { return error_pos_; }
  const char* error_reason() const { return error_reason_; }

  // The containers around the current value, outermost first.
  const std::vector<Place>& path() const { return path_; }
  bool in_string() const { return mode_ == Mode::String; }
  // Input position of string bytes read but not yet handed over (a character or an escape cut by
  // the end of a piece); the position after the last byte read when there are none.
  uint64_t unsettled_position() const;
  // Input position of the next byte.
  uint64_t position() const { return pos_; }

 private:
  enum class Mode : uint8_t { Structure, String, Number, Literal };
  enum class Expect : uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  enum class Num : uint8_t { Start, Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  void fail(uint64_t at, const char* why);
  // Structure mode: one byte at input position `at`; returns false on failure.
  bool structure(char c, uint64_t at);
  void value_done();
  // String mode over input[i, n); returns the index after what it took.
  size_t string_run(std::string_view input, size_t i, uint64_t base);
  // One byte of an escape; false when the byte is not part of it (it is then read on its own).
  bool escape_byte(char c, uint64_t at);
  // String content at input position `pos`, whole characters (or bytes that are not UTF-8).
  void content(std::string_view text, uint64_t pos);
  void emit_unit(std::string_view bytes, uint64_t pos, uint64_t spelled);
  // A high surrogate waiting for its low half that will not come: U+FFFD.
  void flush_high_surrogate();
  void emit_code_point(uint32_t cp, uint64_t pos, uint64_t spelled);
  void end_string();
  size_t number_run(std::string_view input, size_t i, uint64_t base);
  size_t literal_run(std::string_view input, size_t i, uint64_t base);

  JsonHandler& handler_;
  size_t max_depth_;
  std::vector<Place> path_;
  Mode mode_ = Mode::Structure;
  Expect expect_ = Expect::Value;
  bool failed_ = false;
  uint64_t error_pos_ = 0;
  const char* error_reason_ = "";
  uint64_t pos_ = 0;
  // String state.
  bool key_ = false;
  std::string utf8_carry_;       // the start of a character cut by the end of a piece
  uint64_t utf8_carry_pos_ = 0;
  std::string escape_;           // the escape being read, from its backslash
  uint64_t escape_pos_ = 0;
  uint32_t high_surrogate_ = 0;  // a \uD800-\uDBFF waiting for its low half
  uint64_t high_pos_ = 0;
  // Number and literal state.
  Num num_ = Num::Start;
  std::string_view literal_;     // the literal being matched, and how much of it is read
  size_t literal_read_ = 0;
  uint64_t scalar_begin_ = 0;    // input position of the number or literal being read
};

}  // namespace zarvo::textview
