/*
 * Sets up one stream's OBO stage, asks the published database handle for a decision per batch, and
 * closes the original call at the end. setup() takes a copy of the published handle only when it
 * serves this snapshot's OBO settings; otherwise it turns the stage off and keeps the reason.
 * call() and decide() both pass the answer through record(), which keeps the current identity in
 * best_user_ and best_api_, while faults_ gathers fallback causes for take_fault().
 */
#include "pipeline/obo_stage.hpp"

#include <fmt/format.h>

#include "obo/published_handle.hpp"
#include "util/output.hpp"

namespace zarvo::pipeline {

OboStage::OboStage(config::ConfigSnapshot config, const config::OboSettings& settings, const StreamArgs& args)
    : config_(std::move(config)), args_(args), enabled_(settings.enable_obo) {}

runtime::Task<void> OboStage::setup() {
  if (!enabled_) off_reason_ = "OBO is disabled in the configuration";
  // The later calls dereference args_.api_user and args_.api_id, and they run only while enabled_
  // holds.
  if (enabled_ && !args_.named()) {
    enabled_ = false;
    off_reason_ = "the stream names no api_user and api_id";
  }
  if (enabled_) {
    auto published = co_await obo::published_handle();
    std::optional<std::string> problem;
    // Settings that cannot form connection parameters switch the stage off even when a handle is
    // published.
    if (auto params = obo::build_connection_params(config_->obo); !params) {
      problem = fmt::format("Error building connection URL: {}", params.error());
    } else if (!published || !published->serves(config_->obo)) {
      // OBO was off or failed at the configure that published this stream's settings.
      problem = "OBO processor not initialized. Call configure first.";
    } else {
      handle_ = std::move(*published);
    }
    if (problem) {
      util::print_line(fmt::format(
          "[WARNING] Failed to initialize OBO processor: {}. Disabling OBO functionality for this pipeline.",
          *problem));
      enabled_ = false;
      off_reason_ = *problem;
    }
  }
  // The starting decision is the stream's given obo_user and obo_api; a request stream with OBO on
  // starts from its own api_user and api_id instead.
  best_user_ = args_.obo_user;
  best_api_ = args_.obo_api;
  if (enabled_ && args_.direction == Direction::request) {
    best_user_ = *args_.api_user;
    best_api_ = *args_.api_id;
  }
}

runtime::Task<std::optional<OboUpdate>> OboStage::call(std::string chunk, NmerBatch batch, bool is_final_chunk) {
  // No database call is made when the stage is off or the batch is empty.
  if (!enabled_ || batch.empty()) co_return std::nullopt;
  const bool request = args_.direction == Direction::request;
  // One plain statement per direction: g++ 12 destroys the temporaries of a co_await inside a
  // conditional expression twice.
  std::pair<obo::OboAuthResult, obo::Bytes> answer;
  if (request) {
    answer = co_await handle_.request_obo(std::move(chunk), std::move(batch), *args_.api_user, *args_.api_id,
                                          is_final_chunk, &faults_);
  } else {
    answer = co_await handle_.response_obo(std::move(chunk), std::move(batch), *args_.api_user, *args_.api_id,
                                           best_user_, best_api_, is_final_chunk, &faults_);
  }
  co_return record(std::move(answer.first));  // the processed chunk is not used: the stream keeps its content
}

runtime::Task<std::optional<OboUpdate>> OboStage::decide(std::vector<int64_t> nmers, bool is_final_chunk,
                                                         std::optional<std::chrono::milliseconds> budget) {
  if (!enabled_ || nmers.empty()) co_return std::nullopt;
  const bool request = args_.direction == Direction::request;
  auto auth = co_await handle_.decide(request, std::move(nmers), *args_.api_user, *args_.api_id, best_user_,
                                      best_api_, is_final_chunk, &faults_, budget);
  co_return record(std::move(auth));
}

OboUpdate OboStage::record(obo::OboAuthResult auth) {
  // Once an identity differs from the stream's own, it sticks: later answers still return it.
  // Example: a request from alice/api1 answered bob/api2 records bob/api2; a later answer
  // carol/api3 leaves bob/api2, though its redact_nmers still go out.
  if (!override_found_) {
    const bool request = args_.direction == Direction::request;
    // For a response stream, the comparison is against the best identity so far, which starts from
    // obo_user and obo_api.
    const std::string& own_user = request ? *args_.api_user : best_user_;
    const std::string& own_api = request ? *args_.api_id : best_api_;
    if (auth.user_name != own_user || auth.api_id != own_api) {
      best_user_ = auth.user_name;
      best_api_ = auth.api_id;
      override_found_ = true;
    }
  }
  return OboUpdate{best_user_, best_api_, std::move(auth.redact_nmers)};
}

runtime::Task<void> OboStage::finish() {
  // A stage that is off makes no closing call.
  if (!enabled_) co_return;
  co_await handle_.check_and_terminate_original_call(std::string(direction_name(args_.direction)), *args_.api_user,
                                                     *args_.api_id, best_api_);
}

}  // namespace zarvo::pipeline
