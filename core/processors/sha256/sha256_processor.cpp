/*
 * Keeps one running SHA-256 over every chunk of a stream and answers each chunk with that running
 * digest. The OpenSSL context is created in the constructor, fed by absorb and moved rather than
 * copied, so one object owns it at a time. get_hash finishes a duplicate of the context so that
 * hashing can go on. process_chunk and finalize return a one-entry map keyed by the chunk's own
 * bytes, whose value is the digest, optionally preceded by the chunk length.
 */
#include "processors/sha256/sha256_processor.hpp"

#include <stdexcept>

namespace zarvo::processors {
namespace {

// Fetched once for the process: every fetch takes a lock inside OpenSSL, and a stream starts a
// digest. Never freed, like the other process-wide state the workers use.
const EVP_MD* sha256_method() {
  // The lambda runs once, on the first call, and the language makes that initialization thread
  // safe.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // When the provider fetch fails, the built-in SHA-256 method is used instead.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* new_sha256_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_method(), nullptr) != 1) {
    // EVP_MD_CTX_free does nothing on null, so one path covers both a failed allocation and a
    // failed init.
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

}  // namespace

Sha256ChunkProcessor::Sha256ChunkProcessor(bool include_chunk_size)
    : hash_function_(new_sha256_context()), include_chunk_size_(include_chunk_size) {}

Sha256ChunkProcessor Sha256ChunkProcessor::with_config(const config::Sha256Settings& settings) {
  return Sha256ChunkProcessor(settings.include_chunk_size);
}

Sha256ChunkProcessor Sha256ChunkProcessor::with_config(const config::ProcessorConfig& config) {
  return with_config(config::resolve(config.sha256));
}

Sha256ChunkProcessor::Sha256ChunkProcessor(Sha256ChunkProcessor&& other) noexcept
    : hash_function_(other.hash_function_),
      chunk_counter_(other.chunk_counter_),
      last_chunk_(std::move(other.last_chunk_)),
      include_chunk_size_(other.include_chunk_size_) {
  // The source is left without a context, so its destructor has nothing to free.
  other.hash_function_ = nullptr;
}

Sha256ChunkProcessor& Sha256ChunkProcessor::operator=(Sha256ChunkProcessor&& other) noexcept {
  if (this != &other) {
    // This object's own context is released before it takes the other's.
    EVP_MD_CTX_free(hash_function_);
    hash_function_ = other.hash_function_;
    other.hash_function_ = nullptr;
    chunk_counter_ = other.chunk_counter_;
    last_chunk_ = std::move(other.last_chunk_);
    include_chunk_size_ = other.include_chunk_size_;
  }
  return *this;
}

Sha256ChunkProcessor::~Sha256ChunkProcessor() { EVP_MD_CTX_free(hash_function_); }

void Sha256ChunkProcessor::absorb(ByteView chunk) {
  // An empty chunk adds nothing to the hash but is still counted.
  if (!chunk.empty()) EVP_DigestUpdate(hash_function_, chunk.data(), chunk.size());
  ++chunk_counter_;
}

std::map<Bytes, Bytes> Sha256ChunkProcessor::process_chunk(ByteView chunk) {
  last_chunk_.emplace(chunk.begin(), chunk.end());
  absorb(chunk);
  std::map<Bytes, Bytes> out;
  // The value is the digest over all chunks so far, not over this chunk alone.
  out.emplace(*last_chunk_, digest_value(chunk.size()));
  return out;
}

std::map<Bytes, Bytes> Sha256ChunkProcessor::finalize() const {
  std::map<Bytes, Bytes> out;
  // Repeats the last chunk's entry with the current digest; the map is empty if no chunk was ever
  // processed.
  if (last_chunk_) out.emplace(*last_chunk_, digest_value(last_chunk_->size()));
  return out;
}

Bytes Sha256ChunkProcessor::get_hash() const {
  // Finish a copy so the running state stays usable.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, hash_function_) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  // SHA-256 yields 32 bytes.
  Bytes digest(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, digest.data(), &len);
  EVP_MD_CTX_free(copy);
  return digest;
}

Bytes Sha256ChunkProcessor::digest_value(size_t keyed_length) const {
  Bytes digest = get_hash();
  if (!include_chunk_size_) return digest;
  // The low 32 bits of the chunk length, big-endian, in front of the digest.
  const auto n = static_cast<uint32_t>(keyed_length);
  // A 300-byte chunk is 0x0000012C, giving 00 00 01 2C before the 32 digest bytes, 36 bytes in
  // all.
  Bytes value{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  value.insert(value.end(), digest.begin(), digest.end());
  return value;
}

}  // namespace zarvo::processors
