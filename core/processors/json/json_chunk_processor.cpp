#include "processors/json/json_chunk_processor.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "processors/json/json_literals.hpp"
#include "processors/json/utf8_decode.hpp"
#include "util/output.hpp"

namespace zarvo::processors {

JsonChunkProcessor::JsonChunkProcessor(const config::JsonSettings& settings)
    : parser_(settings.max_depth),
      max_buffer_size_(settings.max_buffer_size),
      min_object_length_(settings.min_object_length),
      members_arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(4096)),
      members_(members_arena_.get()) {}

JsonChunkProcessor JsonChunkProcessor::with_config(const config::JsonSettings& settings) {
  return JsonChunkProcessor(settings);
}

JsonChunkProcessor JsonChunkProcessor::with_config(const config::ProcessorConfig& config) {
  return with_config(config::resolve(config.json));
}

nlohmann::json JsonChunkProcessor::flattened_object() const {
  nlohmann::json object = nlohmann::json::object();
  auto& out = object.get_ref<nlohmann::json::object_t&>();
  for (const auto& [path, value] : members_) out.emplace_hint(out.end(), std::string(path), value->to_json());
  return object;
}

util::Result<bool, std::string> JsonChunkProcessor::absorb(
    std::span<const uint8_t> chunk, std::vector<std::pair<Members::iterator, bool>>* changed) {
  // Step 2: the limit (what the buffer holds between calls: a character cut by the last chunk).
  const uint64_t pending = carry_.size();
  if (pending + chunk.size() > max_buffer_size_) {
    return util::Fail(std::string("Buffer size limit exceeded: ") + std::to_string(pending) +
                      " + " + std::to_string(chunk.size()) + " > " +
                      std::to_string(max_buffer_size_));
  }

  // A character cut by the end of the last chunk is read with the rest of it, and one that this
  // chunk ends inside of waits for the next: the text must not depend on where the reads fall.
  std::span<const uint8_t> input = chunk;
  if (!carry_.empty()) {
    joined_.assign(carry_.begin(), carry_.end());
    joined_.insert(joined_.end(), chunk.begin(), chunk.end());
    carry_.clear();
    input = joined_;
  }
  const size_t cut_character = util::incomplete_utf8_tail(input);
  carry_.assign(input.end() - cut_character, input.end());
  input = input.first(input.size() - cut_character);

  // Step 3: decode. Valid text is scanned in place; otherwise warn and replace.
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  if (auto fault = utf8::validate(input)) {
    util::print_line("Warning: Invalid UTF-8 sequence in buffer: " + fault->describe());
    utf8::decode_lossy(input, buffer_);
    text = buffer_;
  }

  // Steps 4 and 5. The scanner leaves out the values shorter than min_object_length.
  bool snapshot = false;
  if (parser_.process_chunk(text, min_object_length_, pairs_, texts_) > 0) {
    for (const auto& pair : pairs_) {
      const std::string_view path(texts_.data() + pair.path_offset, pair.path_size);
      FlatValue value = type_flat_value(pair.value(texts_));
      if (value.is_string()) {
        // Kept with the members (the flat object keeps every value text it had until it goes,
        // as the stream's snapshots do).
        char* copy = static_cast<char*>(members_arena_->allocate(value.text.size(), 1));
        std::memcpy(copy, value.text.data(), value.text.size());
        value.text = std::string_view(copy, value.text.size());
      }
      auto typed = std::make_shared<const FlatValue>(value);
      auto member = members_.lower_bound(path);
      const bool inserted = member == members_.end() || member->first != path;
      if (inserted) {
        member = members_.emplace_hint(member, path, std::move(typed));
      } else {
        member->second = std::move(typed);
      }
      if (changed != nullptr) changed->emplace_back(member, inserted);
    }
    snapshot = !members_.empty();
  }
  pairs_.clear();
  texts_.clear();
  if (texts_.capacity() > (size_t{1} << 16)) texts_.shrink_to_fit();

  // Step 6.
  buffer_.clear();
  if (buffer_.capacity() > (size_t{1} << 16)) buffer_.shrink_to_fit();
  ++chunk_counter_;
  return snapshot;
}

util::Result<std::vector<nlohmann::json>, std::string> JsonChunkProcessor::process_chunk(
    std::span<const uint8_t> chunk) {
  auto snapshot = absorb(chunk, nullptr);
  if (!snapshot) return util::Fail(std::move(snapshot.error()));
  std::vector<nlohmann::json> result;
  if (*snapshot) result.push_back(flattened_object());
  return result;
}

util::Result<std::optional<FlatObjectChanges>, std::string> JsonChunkProcessor::process_chunk_changes(
    std::span<const uint8_t> chunk) {
  // The object before this chunk is the previous snapshot (a chunk without a snapshot changes
  // nothing). Members are never erased, so this node stays valid while members are added.
  const auto last_before = members_.empty() ? members_.end() : std::prev(members_.end());
  auto& changed = changed_;  // empty between calls, its room kept for the next chunk
  changed.clear();
  auto snapshot = absorb(chunk, &changed);
  if (!snapshot) return util::Fail(std::move(snapshot.error()));
  if (!*snapshot) return std::optional<FlatObjectChanges>();

  // Path order; a path assigned twice in the chunk counts once, as added if it was new.
  std::sort(changed.begin(), changed.end(),
            [](const auto& a, const auto& b) { return a.first->first < b.first->first; });
  FlatObjectChanges changes;
  changes.size = members_.size();
  changes.members.reserve(changed.size());
  for (size_t i = 0; i < changed.size();) {
    const auto member = changed[i].first;
    bool added = false;
    for (; i < changed.size() && changed[i].first == member; ++i) added = added || changed[i].second;
    if (added && last_before != members_.end() && member->first < last_before->first)
      changes.appends_only = false;
    changes.members.push_back({member->first, member->second, added});
  }
  return std::optional<FlatObjectChanges>(std::move(changes));
}

std::vector<nlohmann::json> JsonChunkProcessor::finalize() {
  std::vector<nlohmann::json> result;
  if (!carry_.empty()) {
    util::print_line("json.finalize: Finalizing with " + std::to_string(carry_.size()) +
                     " bytes remaining in buffer (likely incomplete JSON)");
    carry_.clear();
  }
  if (!members_.empty()) {
    util::print_line("json.finalize: Final result: Adding flattened object with " +
                     std::to_string(members_.size()) + " key-value pairs");
    result.push_back(flattened_object());
    members_.clear();
  }
  return result;
}

}  // namespace zarvo::processors
