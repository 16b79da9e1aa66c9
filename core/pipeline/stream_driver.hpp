// Runs one stream's chunks from a ChunkSource through a StreamPipeline.
//
//   StreamDriver driver(pipeline, source);
//   co_await driver.run();                  // every batch; output handed back batch by batch
//   auto end = co_await driver.finish();    // digest and tail output
//   apply(driver.unapplied()); apply(end.tail);
//
// Batches are read ahead: the exchange for batch N+1 (which also hands back batch N-1's output)
// follows the stages' work on batch N, or, when no stage can suspend (OBO off), runs side by side
// with the stages' two halves on the workers. A source that may block is read on a blocking
// thread; an asynchronous one is awaited. With a sink, a read that may take long never runs
// before the parts it would hold back have gone to the sink.
//
// Errors: a failure of the stages on a batch comes before a failure of reading the next one.
// Every batch ends with a yield, so a cancelled stream stops pulling within one batch.
//
// With a PartSink, the pipeline's released parts (release mode) go to the sink after each batch
// (whose chunks, read together, are decided together when OBO is on), and at the end.
#pragma once

#include <exception>

#include "pipeline/chunk_source.hpp"
#include "pipeline/release.hpp"
#include "pipeline/stream_pipeline.hpp"

namespace zarvo::pipeline {

class StreamDriver {
 public:
  StreamDriver(StreamPipeline& pipeline, ChunkSource& source, PartSink* sink = nullptr)
      : pipeline_(pipeline), source_(source), sink_(sink) {}
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;

  // Throws StreamError for content the stages refuse, or what the source throws.
  runtime::Task<void> run();

  // Ends the stream: digest, tail block, original call.
  runtime::Task<StreamEnd> finish();

  // Output not yet handed back to the source.
  StepOutput& unapplied() { return finished_; }

 private:
  runtime::Task<std::exception_ptr> exchange();
  runtime::Task<void> cpu_only_batch();
  runtime::Task<void> chunk_by_chunk();
  runtime::Task<void> flush_released();

  StreamPipeline& pipeline_;
  ChunkSource& source_;
  PartSink* sink_;
  StepOutput produced_, finished_;
};

}  // namespace zarvo::pipeline
