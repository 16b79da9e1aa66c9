// The fingerprints dict a task fills (nmer -> block bytes), with a C++ mirror of its entries.
//
// Most blocks of a long stream repeat earlier ones. With the mirror, a block already stored under
// its nmer costs one table probe and a compare instead of two new Python objects and a dict update;
// the dict ends up exactly as if every block had been set in order (an nmer keeps the position of
// its first insertion and the bytes of its last block).
//
// The mirror holds its own reference to every value it points at, so the dict's values stay alive
// whatever else happens to the dict. Only the owning task uses it, one section at a time.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/gil.hpp"
#include "processors/ae/ae_chunk_processor.hpp"

namespace zarvo::py {

class FingerprintDict {
 public:
  // Lock held: `dict` must be an empty dict.
  explicit FingerprintDict(PyRef dict);
  // Drops the mirror's references (taking the lock, or leaving them to the process's end when the
  // interpreter is gone). Call release() in a section with the lock to skip that.
  ~FingerprintDict();
  FingerprintDict(const FingerprintDict&) = delete;
  FingerprintDict& operator=(const FingerprintDict&) = delete;

  // Lock held: dict[nmer] = bytes(block) for every block in order.
  void merge(const processors::BlockList& blocks);

  // Lock held: drops the mirror's references; the dict is unchanged.
  void release();

  PyObject* dict() const { return dict_.get(); }

 private:
  struct Slot {
    uint64_t nmer;
    PyObject* value;  // owned; nullptr marks a free slot
  };
  // Where the probe for `nmer` starts.
  size_t home(uint64_t nmer) const;
  Slot& find(uint64_t nmer);
  void grow();

  PyRef dict_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace zarvo::py
