// SHA-256 stage: one running digest over every byte of a stream, chunk after chunk.
//
//   auto p = Sha256ChunkProcessor::with_config(config);
//   for (auto& chunk : chunks) p.process_chunk(chunk);   // chunk -> digest so far
//   auto digest = p.get_hash();                          // 32 bytes
//
// Reporting a digest copies the hasher state and finishes the copy, so the content itself is hashed
// once. Callers that never read the per-chunk digests use absorb(), which skips that work.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "config/processor_config.hpp"
#include "config/settings.hpp"

namespace zarvo::processors {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Sha256ChunkProcessor {
 public:
  static Sha256ChunkProcessor with_config(const config::Sha256Settings& settings);
  static Sha256ChunkProcessor with_config(const config::ProcessorConfig& config);  // resolved first

  Sha256ChunkProcessor(Sha256ChunkProcessor&& other) noexcept;
  Sha256ChunkProcessor& operator=(Sha256ChunkProcessor&& other) noexcept;
  Sha256ChunkProcessor(const Sha256ChunkProcessor&) = delete;
  Sha256ChunkProcessor& operator=(const Sha256ChunkProcessor&) = delete;
  ~Sha256ChunkProcessor();

  // Absorbs the chunk and returns {chunk bytes -> digest value of everything so far}.
  std::map<Bytes, Bytes> process_chunk(ByteView chunk);

  // Absorbs the chunk like process_chunk but reports nothing and keeps no copy of it.
  void absorb(ByteView chunk);

  // {last chunk -> digest value of all content}, or empty when no chunk was processed.
  std::map<Bytes, Bytes> finalize() const;

  // The plain 32-byte digest of all content so far.
  Bytes get_hash() const;

  uint64_t chunk_counter() const { return chunk_counter_; }

 private:
  explicit Sha256ChunkProcessor(bool include_chunk_size);
  Bytes digest_value(size_t keyed_length) const;

  EVP_MD_CTX* hash_function_;
  uint64_t chunk_counter_ = 0;
  std::optional<Bytes> last_chunk_;
  bool include_chunk_size_;
};

}  // namespace zarvo::processors
