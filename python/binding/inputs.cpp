/*
 * Turns what a streaming entry point was given into an iterator of bytes chunks, then inspects or
 * drains such iterators. An iterator passes through unchanged. A str or path-like object names a
 * regular file, which is read whole into a list of bytes and handed back as that list's iterator.
 * Async sources come back empty so the caller can pull them. Anything else raises an input-type
 * error whose note suits its type.
 */
#include "binding/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <string>

#include "binding/async_source.hpp"
#include "binding/task_errors.hpp"

namespace zarvo::py {
namespace {

constexpr size_t kFileReadSize = 8096;

nb::list read_file_chunks(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_from_errno(path);
  nb::list chunks;
  std::string buffer(kFileReadSize, '\0');
  for (;;) {
    // A read interrupted by a signal is retried rather than treated as a failure.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it before raise_from_errno reads it.
      int saved = errno;
      ::close(fd);
      errno = saved;
      raise_from_errno(path);
    }
    // End of file. A 10000-byte file normally yields chunks of 8096 and 1904 bytes, and an empty
    // file yields an empty list.
    if (n == 0) break;
    chunks.append(nb::bytes(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return chunks;
}

}  // namespace

namespace {

// Content in memory is refused as a whole (bytes, a list, a tuple): the stream takes an iterator
// of chunks, so the refusal's note says how to pass it.
[[noreturn]] void refuse_input(nb::handle input) {
  constexpr const char* kRefused = "Input must be a generator or valid file path";
  PyObject* p = input.ptr();
  if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p))
    raise_error(ErrorClass::input_type, kRefused,
                fmt::format("got {}: pass iter([data]) for content that is in memory", Py_TYPE(p)->tp_name));
  if (PyList_Check(p) || PyTuple_Check(p))
    raise_error(ErrorClass::input_type, kRefused,
                fmt::format("got {}: pass iter(chunks) for chunks that are in memory", Py_TYPE(p)->tp_name));
  raise_error(ErrorClass::input_type, kRefused,
              fmt::format("got {}: pass a path, an iterator or an async iterable of bytes", Py_TYPE(p)->tp_name));
}

// The chunks of the file `path` names (a str object), as an iterator over a list.
nb::object file_chunks(nb::handle path_text) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(path_text.ptr(), &size);
  if (text == nullptr) throw nb::python_error();
  std::string path(text, static_cast<size_t>(size));
  struct stat st {};
  // A NUL would cut the C string that stat sees, so such a path is refused. Directories and
  // devices fail S_ISREG.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    raise_error(ErrorClass::input_not_found, fmt::format("Path does not exist or is not a file: {}", path));
  return read_file_chunks(path).attr("__iter__")();
}

// os.fspath of a path-like object as text (bytes paths decoded as the file system does).
nb::object path_like_text(nb::handle input) {
  nb::object path = nb::steal(PyOS_FSPath(input.ptr()));
  if (!path.is_valid()) throw nb::python_error();
  if (PyBytes_Check(path.ptr())) {
    // Decoding bytes paths here lets file_chunks take a str in every case.
    path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
    if (!path.is_valid()) throw nb::python_error();
  }
  return path;
}

}  // namespace

nb::object normalize_input_to_generator(nb::handle input) {
  auto normalized = normalize_sync_or_async_input(input);
  if (!normalized) refuse_input(input);
  return std::move(*normalized);
}

std::optional<nb::object> normalize_sync_or_async_input(nb::handle input) {
  // The iterator test comes first; a str has __iter__ but no __next__, so it falls through to the
  // path case.
  if (nb::hasattr(input, "__iter__") && nb::hasattr(input, "__next__")) return nb::borrow(input);
  if (PyUnicode_Check(input.ptr())) return file_chunks(input);
  if (nb::hasattr(input, "__fspath__")) return file_chunks(path_like_text(input));
  // No value means an async source, which the caller pulls on its own loop.
  if (is_async_source(input)) return std::nullopt;
  refuse_input(input);
}

bool pulls_may_block(nb::handle iterator) {
  PyTypeObject* type = Py_TYPE(iterator.ptr());
  // Only the exact list and tuple iterator types count as non-blocking.
  return type != &PyListIter_Type && type != &PyTupleIter_Type;
}

bool in_memory_within(nb::handle iterator, size_t limit) {
  if (pulls_may_block(iterator)) return false;
  // (iter, (sequence,), next index), or (iter, ((),)) once exhausted: the sequence without
  // advancing the iterator.
  nb::object state = iterator.attr("__reduce__")();
  if (!nb::isinstance<nb::tuple>(state) || nb::len(state) < 2) return false;
  nb::object args = nb::borrow<nb::tuple>(state)[1];
  if (!nb::isinstance<nb::tuple>(args) || nb::len(args) != 1) return false;
  nb::handle sequence = nb::borrow<nb::tuple>(args)[0];
  if (!PyList_Check(sequence.ptr()) && !PyTuple_Check(sequence.ptr())) return false;
  Py_ssize_t next = 0;
  // An exhausted iterator reduces without an index, so next stays 0 over an empty tuple and the
  // function returns true.
  if (nb::len(state) >= 3 && !nb::try_cast(nb::borrow<nb::tuple>(state)[2], next)) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
  PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
  size_t bytes = 0;
  // Only the items from the iterator's position on are counted. With next 2 on five items, items 2
  // to 4 are summed; sizes 60 then 50 against a limit of 100 fail at the second.
  for (Py_ssize_t i = std::max<Py_ssize_t>(next, 0); i < count; ++i) {
    if (!PyBytes_Check(items[i])) return false;
    bytes += static_cast<size_t>(PyBytes_GET_SIZE(items[i]));
    if (bytes > limit) return false;
  }
  return true;
}

nb::bytes as_plain_bytes(nb::handle item) {
  // Exact bytes objects are shared. A subclass is copied into plain bytes.
  if (PyBytes_CheckExact(item.ptr())) return nb::borrow<nb::bytes>(item);
  if (PyBytes_Check(item.ptr()))
    return nb::bytes(PyBytes_AS_STRING(item.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(item.ptr())));
  raise_error(ErrorClass::input_type, not_bytes_message(item.ptr()));
}

DrainedChunks drain_chunks(nb::handle iterator) {
  DrainedChunks out;
  for (;;) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr) {
      // PyIter_Next returns null both at the end and on an error, so the error indicator tells the
      // two apart.
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    nb::object owned = nb::steal(item);
    nb::bytes chunk = as_plain_bytes(owned);
    // The view points into the chunk's buffer, which stays valid because the chunk is appended to
    // objects.
    out.views.emplace_back(reinterpret_cast<const uint8_t*>(chunk.c_str()), chunk.size());
    out.total_bytes += chunk.size();
    out.objects.append(chunk);
  }
  return out;
}

}  // namespace zarvo::py
