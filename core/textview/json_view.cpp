/*
 * Sends each decoded JSON string to a text sink while the JsonReader walks the input. JsonView is
 * the reader's handler: feed() and finish() drive reader_, which calls back string_start,
 * string_bytes, string_end and close. string_start picks the sink for the string: a router's
 * claim, a joined sink per message-part array depth, a nested JsonView for `arguments`, or a
 * reusable plain sink of the string's own. When the reader stops on a byte that is not JSON, all
 * input from that byte on also goes to plain_, the open texts are closed, and the reader starts
 * again after that byte. out_ is set only for the length of feed() and finish(), which are the
 * only calls that run the reader.
 */
#include "textview/json_view.hpp"

#include <algorithm>

namespace zarvo::textview {
namespace {

// Keeps in `at` the smaller of the two positions. An empty `other` leaves `at` as it is, and an
// empty `at` takes `other`.
void take_min(std::optional<uint64_t>& at, std::optional<uint64_t> other) {
  if (other && (!at || *other < *at)) at = other;
}

// A value at ...content[k].text or ...parts[k].text: one part of a message's text. Returns the
// depth of the parts' array, or -1.
long message_part_array(const std::vector<JsonReader::Place>& path) {
  const size_t n = path.size();
  if (n < 3) return -1;
  const auto& member = path[n - 1];
  const auto& array = path[n - 2];
  const auto& owner = path[n - 3];
  // The path must end with a member named `text`, inside an array element, inside a named object
  // member. For {"content":[{"text":"hi"}]} the path at "hi" is [content, 0, text], so n = 3 and
  // the result is 1, the place of the array's elements.
  if (member.array || member.key != "text" || !array.array || owner.array) return -1;
  if (owner.key != "content" && owner.key != "parts" && owner.key != "system") return -1;
  return static_cast<long>(n - 2);
}

bool is_arguments(const std::vector<JsonReader::Place>& path) {
  // Only the innermost place counts: any object member named `arguments` matches, whatever object
  // holds it.
  return !path.empty() && !path.back().array && path.back().key == "arguments";
}

}  // namespace

JsonView::JsonView(const ViewSettings& settings, const WireMap* source, StringRouter* router, bool nested)
    : settings_(settings), source_(source), router_(router), nested_(nested), reader_(*this, settings.max_depth) {}

JsonView::~JsonView() = default;

void JsonView::feed(std::string_view input, uint64_t pos, ViewBlocks& out) {
  out_ = &out;
  // Once the input has failed, plain_ gets every later piece whole, and the reader still reads
  // strings out of the same bytes.
  if (plain_) plain_->add(input, pos, input.size(), true, source_, out);
  read(input, pos);
  out_ = nullptr;
}

void JsonView::read(std::string_view input, uint64_t pos) {
  uint64_t at = pos;
  std::string_view rest = input;
  while (!rest.empty()) {
    reader_.feed(rest, at);
    // The reader took the whole piece without a failure.
    if (!reader_.failed()) return;
    const uint64_t failed = reader_.error_position();
    // Only the first failure makes plain_ and sets failed_at_. A later failure adds nothing to it,
    // because plain_ already holds every byte from the first failure on.
    if (!plain_) start_plain(failed, input, pos);
    // The strings that follow are still read as strings: the reader starts again after the byte
    // it stopped at (the joined parts it was reading end there).
    close_texts(*out_);
    reader_.restart();
    // The byte the reader stopped at is skipped, and max keeps the restart from going back before
    // `at`. For example, a 10-byte piece at 100 that fails at 103 is read on from 104 as
    // input.substr(4).
    const uint64_t next = std::max(failed + 1, at);
    // A failure on the piece's last byte leaves nothing to read, and the next piece starts a new
    // value.
    if (next >= pos + input.size()) return;
    rest = input.substr(next - pos);
    at = next;
  }
}

void JsonView::start_plain(uint64_t from, std::string_view input, uint64_t pos) {
  failed_at_ = from;
  plain_ = std::make_unique<PlainSink>(settings_.chunker);
  // A failure in an earlier piece (from < pos) puts in only this piece's bytes. finish() passes an
  // empty input, which adds nothing.
  from = std::max(from, pos);
  if (from < pos + input.size()) {
    const std::string_view rest = input.substr(from - pos);
    plain_->add(rest, from, rest.size(), true, source_, *out_);
  }
}

void JsonView::finish(ViewBlocks& out) {
  out_ = &out;
  reader_.finish();
  // A value cut short fails at the end of the input, so plain_ is made here with no bytes and only
  // records failed_at_.
  if (reader_.failed() && !plain_) start_plain(reader_.error_position(), {}, reader_.position());
  close_texts(out);
  if (plain_) plain_->end(out);
  out_ = nullptr;
}

void JsonView::end_own(ViewBlocks& out) {
  if (!own_) return;
  own_->end(out);
  // At most one spare is kept, and only a plain one, so a JsonTextSink is dropped after its end().
  // The cast relies on own_is_plain_ being set only where own_ holds a PlainSink.
  if (own_is_plain_ && !spare_) {
    spare_.reset(static_cast<PlainSink*>(own_.release()));
    spare_->restart();
  }
  own_.reset();
  own_is_plain_ = false;
}

void JsonView::close_texts(ViewBlocks& out) {
  end_own(out);
  // current_ may point into own_ or joined_, so it is cleared before the sinks go.
  current_ = nullptr;
  for (auto& part : joined_)
    if (part) part->end(out);
  joined_.clear();
}

std::optional<uint64_t> JsonView::pending_wire() const {
  std::optional<uint64_t> at;
  if (current_ != nullptr) take_min(at, current_->pending_wire());
  for (const auto& part : joined_)
    if (part) take_min(at, part->pending_wire());
  if (plain_) take_min(at, plain_->pending_wire());
  // Bytes the reader still holds inside a string (a character or escape cut by a piece's end) have
  // reached no sink yet. Their input position is mapped to the wire through source_ when there is
  // one.
  if (reader_.in_string() && reader_.unsettled_position() < reader_.position()) {
    const uint64_t u = reader_.unsettled_position();
    take_min(at, source_ == nullptr ? u : source_->wire_at(u));
  }
  return at;
}

uint64_t JsonView::settled_input() const {
  // Inside a string, the bytes the reader still holds must stay spelled in source_, so the settled
  // point stops before them.
  return reader_.in_string() ? reader_.unsettled_position() : reader_.position();
}

void JsonView::open(bool) {}

void JsonView::close(bool array) {
  if (!array) return;
  // During close the path ends with the array's own place, so its size equals the depth
  // message_part_array gave for the array's elements. [content, 0, text] gave 1, and closing that
  // array leaves [content], size 1.
  const size_t depth = reader_.path().size();
  if (depth < joined_.size() && joined_[depth]) {
    joined_[depth]->end(*out_);
    joined_[depth].reset();
  }
}

void JsonView::string_start(bool key) {
  const auto& path = reader_.path();
  current_ = nullptr;
  // Sinks are tried in order: a router's claim, the joined text of a message-part array, a nested
  // view for `arguments` (never inside a nested view, so only one level deep), then a plain text
  // of the string's own. Member names go straight to the last.
  if (!key) {
    if (router_ != nullptr) current_ = router_->claim(path);
    if (current_ == nullptr) {
      const long depth = message_part_array(path);
      if (depth >= 0) {
        const auto at = static_cast<size_t>(depth);
        // joined_ grows to the depth of the deepest part array seen. A sink made here stays until
        // its array closes or the texts are closed.
        if (joined_.size() <= at) joined_.resize(at + 1);
        if (!joined_[at]) joined_[at] = std::make_unique<PlainSink>(settings_.chunker);
        current_ = joined_[at].get();
      }
    }
    if (current_ == nullptr && !nested_ && is_arguments(path)) {
      own_ = std::make_unique<JsonTextSink>(settings_);
      own_is_plain_ = false;
      current_ = own_.get();
    }
  }
  if (current_ == nullptr) {
    // Most strings are short texts of their own (member names, ids): one sink serves them in turn.
    own_ = spare_ ? std::move(spare_) : std::make_unique<PlainSink>(settings_.chunker);
    own_is_plain_ = true;
    current_ = own_.get();
  }
}

void JsonView::string_bytes(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal) {
  current_->add(bytes, pos, spelled, literal, source_, *out_);
}

void JsonView::string_end() {
  // Only own_ ends with its string. A joined or claimed sink stays open for the next string it
  // takes.
  end_own(*out_);
  current_ = nullptr;
}

void JsonTextSink::add(std::string_view bytes, uint64_t pos, uint64_t spelled, bool literal, const WireMap* source,
                       ViewBlocks& out) {
  // The nested view's input positions are this map's text positions. spell() first records the
  // bytes' wire spelling from `at` on, so map_, the nested view's source, already covers the bytes
  // when the view reads them.
  const uint64_t at = map_.text_size();
  spell(map_, bytes.size(), pos, spelled, literal, source);
  view_.feed(bytes, at, out);
  // Drops the runs the nested view no longer needs. The min keeps the argument within text_size(),
  // as drop_before requires.
  map_.drop_before(std::min(view_.settled_input(), map_.text_size()));
}

}  // namespace zarvo::textview
