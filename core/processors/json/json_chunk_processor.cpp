#include "processors/json/json_chunk_processor.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "processors/json/json_literals.hpp"
#include "processors/json/utf8_decode.hpp"
#include "util/output.hpp"

namespace zarvo::processors {

JsonChunkProcessor::JsonChunkProcessor(const config::JsonSettings& settings)
    : max_buffer_size_(settings.max_buffer_size), min_object_length_(settings.min_object_length) {}

JsonChunkProcessor JsonChunkProcessor::with_config(const config::JsonSettings& settings) {
  return JsonChunkProcessor(settings);
}

JsonChunkProcessor JsonChunkProcessor::with_config(const config::ProcessorConfig& config) {
  return with_config(config::resolve(config.json));
}

util::Result<std::vector<nlohmann::json>, std::string> JsonChunkProcessor::process_chunk(
    std::span<const uint8_t> chunk) {
  // Step 2: the limit (the buffer is empty between calls).
  const uint64_t pending = buffer_.size();
  if (pending + chunk.size() > max_buffer_size_) {
    return util::Fail(std::string("Buffer size limit exceeded: ") + std::to_string(pending) +
                      " + " + std::to_string(chunk.size()) + " > " +
                      std::to_string(max_buffer_size_));
  }

  // Step 3: decode. Valid text is scanned in place; otherwise warn and replace.
  std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (auto fault = utf8::validate(chunk)) {
    util::print_line("Warning: Invalid UTF-8 sequence in buffer: " + fault->describe());
    utf8::decode_lossy(chunk, buffer_);
    text = buffer_;
  }

  // Steps 4 and 5.
  std::vector<JsonPair> pairs = parser_.process_chunk(text);
  std::vector<nlohmann::json> result;
  if (!pairs.empty()) {
    auto& object = flattened_object_.get_ref<nlohmann::json::object_t&>();
    for (auto& [path, value] : pairs) {
      if (value.size() < min_object_length_) continue;
      object.insert_or_assign(std::move(path), type_value(std::move(value)));
    }
    if (!object.empty()) result.push_back(flattened_object_);
  }

  // Step 6.
  buffer_.clear();
  if (buffer_.capacity() > (size_t{1} << 16)) buffer_.shrink_to_fit();
  ++chunk_counter_;
  return result;
}

std::vector<nlohmann::json> JsonChunkProcessor::finalize() {
  std::vector<nlohmann::json> result;
  if (!buffer_.empty()) {
    util::print_line("json.finalize: Finalizing with " + std::to_string(buffer_.size()) +
                     " bytes remaining in buffer (likely incomplete JSON)");
  }
  if (!flattened_object_.empty()) {
    util::print_line("json.finalize: Final result: Adding flattened object with " +
                     std::to_string(flattened_object_.size()) + " key-value pairs");
    result.push_back(std::move(flattened_object_));
    flattened_object_ = nlohmann::json::object();
  }
  return result;
}

}  // namespace zarvo::processors
