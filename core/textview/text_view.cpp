/*
 * Picks a view from the media type and passes each wire piece to it at its running wire position.
 * A Json view is built with no source map, so its input positions are wire positions. Raw builds
 * no view, and then pending_wire and the JSON failure queries return nothing.
 */
#include "textview/text_view.hpp"

#include "textview/event_stream_view.hpp"
#include "textview/json_view.hpp"
#include "util/media_type.hpp"

namespace zarvo::textview {

TextView::Kind TextView::kind_of(std::string_view media_type) {
  const std::string essence = util::media_type_essence(media_type);
  if (essence == "application/json" || essence == "text/json" || essence == "application/x-ndjson" ||
      essence == "application/jsonl" || essence == "application/json-seq")
    return Kind::Json;
  const size_t slash = essence.find('/');
  // Any subtype with the +json suffix is Json: application/vnd.api+json ends in "+json". An
  // essence with no slash never matches.
  if (slash != std::string::npos && essence.size() > 5 && essence.compare(essence.size() - 5, 5, "+json") == 0)
    return Kind::Json;
  if (essence == "text/event-stream") return Kind::EventStream;
  return Kind::Raw;
}

TextView::TextView(Kind kind, const ViewSettings& settings, uint64_t start)
    : kind_(kind), settings_(settings), read_(start) {
  if (kind_ == Kind::Json) json_ = std::make_unique<JsonView>(settings_, nullptr);
  if (kind_ == Kind::EventStream) events_ = std::make_unique<EventStreamView>(settings_);
}

TextView::~TextView() = default;

void TextView::feed(std::span<const uint8_t> wire, ViewBlocks& out) {
  const std::string_view bytes(reinterpret_cast<const char*>(wire.data()), wire.size());
  if (json_) json_->feed(bytes, read_, out);
  if (events_) events_->feed(bytes, read_, out);
  // read_ advances for every kind, Raw included, so read() is the wire position after the last
  // byte fed.
  read_ += wire.size();
}

void TextView::finish(ViewBlocks& out) {
  if (json_) json_->finish(out);
  if (events_) events_->finish(out);
}

std::optional<uint64_t> TextView::pending_wire() const {
  if (json_) return json_->pending_wire();
  if (events_) return events_->pending_wire();
  return std::nullopt;
}

std::optional<uint64_t> TextView::not_json_at() const { return json_ ? json_->failed_at() : std::nullopt; }

std::string TextView::not_json_reason() const { return json_ ? json_->failure_reason() : ""; }

}  // namespace zarvo::textview
