// Input handling shared by the streaming entry points.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <vector>

namespace zarvo::py {

namespace nb = nanobind;

// An iterator is used as it is; a str or an os.PathLike names a file that is read whole, in
// 8096-byte pieces, and iterated as a list of bytes. Anything else is refused. Lock held.
nb::object normalize_input_to_generator(nb::handle input);

// The same, with async iterators and async iterables also accepted: those come back as none, to be
// pulled on the caller's loop (see async_source.hpp). Lock held.
std::optional<nb::object> normalize_sync_or_async_input(nb::handle input);

// True when pulling `iterator` may block for an unknown time (a generator, or any iterator other
// than the list and tuple iterators that file and in-memory inputs come as). Lock held.
bool pulls_may_block(nb::handle iterator);

// True when `iterator` is a list or tuple iterator whose remaining items are all bytes, at most
// `limit` of them in all (reading them cannot block). Consumes nothing. Lock held.
bool in_memory_within(nb::handle iterator, size_t limit);

// Chunks drained from an iterator at call time. The bytes objects are kept alive (plain bytes are
// shared, subclasses copied), so their buffers can be read later without the interpreter lock.
struct DrainedChunks {
  nb::list objects;                              // one bytes per chunk, in order
  std::vector<std::span<const uint8_t>> views;   // their contents
  size_t total_bytes = 0;
};

// Drains `iterator` completely (lock held). A non-bytes item raises the TypeError of the bridge;
// an exception of the iterator propagates unchanged.
DrainedChunks drain_chunks(nb::handle iterator);

// Returns `item` as plain bytes (a new reference): itself when it is exactly bytes, a copy for a
// subclass. Raises TypeError for anything else. Lock held.
nb::bytes as_plain_bytes(nb::handle item);

}  // namespace zarvo::py
