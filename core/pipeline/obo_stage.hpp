// The OBO stage of a stream: decides on whose behalf the stream's content is handled, batch by
// batch of nmers, and closes the original call at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/processor_config.hpp"
#include "config/settings.hpp"
#include "obo/obo_postgres.hpp"
#include "pipeline/stream_types.hpp"
#include "runtime/task.hpp"

namespace zarvo::pipeline {

// Nmers of one batch as the OBO calls see them: signed identifier -> block bytes.
using NmerBatch = std::map<int64_t, std::string>;

class OboStage {
 public:
  // `args` must outlive the stage (the stream's own arguments).
  OboStage(config::ConfigSnapshot config, const config::OboSettings& settings, const StreamArgs& args);
  OboStage(const OboStage&) = delete;
  OboStage& operator=(const OboStage&) = delete;

  // Takes the handle that configure published (sharing its connection pool with every other
  // stream and entry point), or switches OBO off for this stream with a warning when there is no
  // initialised handle for the stream's database settings.
  runtime::Task<void> setup();

  bool enabled() const { return enabled_; }
  // Why the stage is off (empty while it is on).
  const std::string& off_reason() const { return off_reason_; }

  // The decision in force: the identity recorded after the latest call.
  const std::string& best_user() const { return best_user_; }
  const std::string& best_api() const { return best_api_; }

  // The cause of the first fallback since the last take (a database or graph failure), if any.
  std::optional<std::string> take_fault() { return std::exchange(faults_.cause, std::nullopt); }

  // Asks the database about one batch; returns the identity to record, or nothing when no call
  // was made (OBO off or an empty batch).
  runtime::Task<std::optional<OboUpdate>> call(std::string chunk, NmerBatch batch, bool is_final_chunk);

  // The same decision for the nmers alone (no chunk to redact), its statement and graph lookup
  // side by side (OboPostgres::decide).
  runtime::Task<std::optional<OboUpdate>> decide(std::vector<int64_t> nmers, bool is_final_chunk,
                                                 std::optional<std::chrono::milliseconds> budget);

  // The original-call check at the end of the stream.
  runtime::Task<void> finish();

 private:
  // Records the identity a call decided (the first one that differs from the stream's own stays).
  OboUpdate record(obo::OboAuthResult auth);

  config::ConfigSnapshot config_;
  const StreamArgs& args_;
  obo::OboPostgres handle_;
  bool enabled_;
  std::string best_user_;
  std::string best_api_;
  bool override_found_ = false;
  std::string off_reason_;
  obo::DecisionFaults faults_;
};

}  // namespace zarvo::pipeline
