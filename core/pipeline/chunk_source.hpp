// Where a stream's chunks come from, as the stream driver sees them.
//
// A source holds the chunks of up to three batches: the one the stages work on (current), the one
// read ahead (next), and the one before current, whose chunks may be let go at the next exchange.
// Handing back a batch's output and reading the next batch happen in one exchange, so that a
// source which needs a lock for both takes it once per batch.
#pragma once

#include <cstdint>
#include <span>

#include "pipeline/stream_types.hpp"
#include "runtime/task.hpp"

namespace zarvo::pipeline {

using ChunkView = std::span<const uint8_t>;

class ChunkSource {
 public:
  enum class Reads {
    here,       // exchange() never blocks: it may run on a worker, side by side with the stages
    may_block,  // exchange() may block for long (a generator waiting on a socket)
    suspends,   // only exchange_async() reads
  };

  virtual ~ChunkSource() = default;

  virtual Reads reads() const = 0;

  // Hands back `finished` (the output of earlier batches, in order), lets go of the batch before
  // the current one and reads the next batch, unless the source is exhausted. The driver clears
  // `finished` afterwards. Errors are thrown.
  virtual void exchange(StepOutput& finished) = 0;

  // The same for a source that reads by suspending; by default it calls exchange().
  virtual runtime::Task<void> exchange_async(StepOutput& finished) {
    exchange(finished);
    co_return;
  }

  // Called on the thread of the batch's cut job once `produced` holds all the batch's JSON
  // snapshots, while its texts may be cut on another thread. A source that can hand snapshots
  // back from this thread now may do so, adding their number to produced.json_handed_back; the
  // rest goes through exchange() as usual. Nothing else in `produced` may be touched.
  virtual void snapshots_ready(StepOutput& produced) { (void)produced; }

  // The chunks of the current batch; empty once the stream has ended.
  virtual std::span<const ChunkView> current() const = 0;

  // The next batch becomes the current one.
  virtual void advance() = 0;
};

}  // namespace zarvo::pipeline
