#include "binding/fingerprint_dict.hpp"

#include <cstring>
#include <utility>

namespace zarvo::py {
namespace {

constexpr size_t kInitialSlots = 64;  // a power of two

inline size_t slot_hash(uint64_t nmer) {
  // nmers are already hash values, but masked ones may share their low bits' patterns: mix anyway.
  nmer ^= nmer >> 33;
  nmer *= 0xff51afd7ed558ccdULL;
  nmer ^= nmer >> 33;
  return static_cast<size_t>(nmer);
}

}  // namespace

FingerprintDict::FingerprintDict(PyRef dict) : dict_(std::move(dict)), slots_(kInitialSlots, Slot{0, nullptr}) {}

FingerprintDict::~FingerprintDict() {
  if (used_ == 0) return;
  PythonLock lock;
  if (lock.acquired()) release();
}

void FingerprintDict::release() {
  for (auto& slot : slots_) {
    Py_XDECREF(slot.value);
    slot.value = nullptr;
  }
  used_ = 0;
}

size_t FingerprintDict::home(uint64_t nmer) const { return slot_hash(nmer) & (slots_.size() - 1); }

FingerprintDict::Slot& FingerprintDict::find(uint64_t nmer) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(nmer);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.value == nullptr || slot.nmer == nmer) return slot;
  }
}

void FingerprintDict::grow() {
  std::vector<Slot> old(slots_.size() * 2, Slot{0, nullptr});
  old.swap(slots_);
  for (const Slot& slot : old)
    if (slot.value != nullptr) find(slot.nmer) = slot;
}

void FingerprintDict::merge(const processors::BlockList& blocks) {
  // On a long stream the table is far larger than the caches: ask for the slot of a block a few
  // places ahead while handling this one. A table that fits the first-level cache (a request's)
  // gains nothing from it.
  constexpr size_t kPrefetchDistance = 8;
  constexpr size_t kCachedSlots = 2048;
  const auto& entries = blocks.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (slots_.size() > kCachedSlots && i + kPrefetchDistance < entries.size())
      __builtin_prefetch(&slots_[home(entries[i + kPrefetchDistance].nmer)]);
    const auto& entry = entries[i];
    const auto bytes = blocks.bytes_of(entry);
    Slot& slot = find(entry.nmer);
    if (slot.value != nullptr && static_cast<size_t>(PyBytes_GET_SIZE(slot.value)) == bytes.size() &&
        std::memcmp(PyBytes_AS_STRING(slot.value), bytes.data(), bytes.size()) == 0)
      continue;  // the dict already holds these bytes under this nmer

    PyObject* value = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<Py_ssize_t>(bytes.size()));
    if (value == nullptr) throw nb::python_error();
    PyObject* key = PyLong_FromUnsignedLongLong(entry.nmer);
    if (key == nullptr) {
      Py_DECREF(value);
      throw nb::python_error();
    }
    const int rc = PyDict_SetItem(dict_.get(), key, value);
    Py_DECREF(key);
    if (rc != 0) {
      Py_DECREF(value);
      throw nb::python_error();
    }
    // The new reference moves into the mirror; the dict holds its own.
    if (slot.value != nullptr) {
      Py_DECREF(slot.value);
      slot.value = value;
    } else {
      slot = Slot{entry.nmer, value};
      if (++used_ * 2 > slots_.size()) grow();
    }
  }
}

}  // namespace zarvo::py
