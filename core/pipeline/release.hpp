// Release mode: a stream that hands its content back, redacted, as soon as it is decided.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/stream_types.hpp"
#include "runtime/task.hpp"

namespace zarvo::pipeline {

// A piece of content that may be forwarded, with the decision in force when it was released.
struct ReleasedPart {
  std::string data;                   // empty when `as_read`
  bool as_read = false;               // the next non-empty chunk exactly as the source gave it
  std::vector<std::string> redacted;  // decimal identifiers of the nmers redacted in `data`
  std::optional<std::string> obo_user;  // unset while OBO is off for the stream
  std::optional<std::string> obo_api;
};

// Thrown in release mode with fail-closed on when a decision could not be made; the content it
// concerns is never released. `cause` names the cause without secrets.
struct DecisionUnavailable {
  std::string cause;
};

// Where the driver puts released parts, in order, a batch at a time (the parts of one chunk, or of
// one batch of chunks when OBO is off); put() may suspend (back-pressure).
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual runtime::Task<void> put(std::vector<ReleasedPart> parts) = 0;
};

}  // namespace zarvo::pipeline
