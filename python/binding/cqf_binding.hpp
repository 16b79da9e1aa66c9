// Python-facing operations over one CQF, shared by rkcqf.PyCQF and pyzarvo.Index.
//
// A class that exposes an index holds a CqfHolder, gets the methods both classes share from
// def_shared_cqf_methods and forwards its own ones to the function of the same name here. Every function borrows the holder exclusively for its whole duration (argument
// conversion can run Python code that calls back into the same object; such a nested call fails
// with RuntimeError "Already borrowed"). Wrapper errors become IndexFileError (a RuntimeError) with the wrapper's text.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error_classes.hpp"
#include "index/cqf.hpp"

namespace zarvo::py {

namespace nb = nanobind;

struct CqfHolder {
  index::CQF cqf;
  bool busy = false;
};

// Exclusive use of a holder for the duration of one call.
class CqfBorrow {
 public:
  explicit CqfBorrow(CqfHolder& holder) : holder_(holder) {
    if (holder_.busy) raise_error(ErrorClass::base, "Already borrowed");
    holder_.busy = true;
  }
  ~CqfBorrow() { holder_.busy = false; }
  CqfBorrow(const CqfBorrow&) = delete;
  CqfBorrow& operator=(const CqfBorrow&) = delete;
  index::CQF& operator*() { return holder_.cqf; }
  index::CQF* operator->() { return &holder_.cqf; }

 private:
  CqfHolder& holder_;
};

// The index's text as Python callers read it: the index names its own ways to bind a file, which
// Python spells from_hashlist and read_file.
inline std::string python_text(std::string text) {
  static constexpr std::string_view kIndexHint = ". Open one with new_file, new_from_hashlist, or use_file";
  if (text.ends_with(kIndexHint)) {
    text.resize(text.size() - kIndexHint.size());
    text += ". Bind one with from_hashlist or read_file";
  }
  return text;
}

// A failed index operation as the Python exception of its kind: a filter the caller's values cannot
// make is the caller's value; the rest is the file's.
[[noreturn]] inline void raise_index_error(const index::CqfError& error) {
  raise_error(error.kind == index::CqfError::Kind::value ? ErrorClass::input_value : ErrorClass::index_file,
              python_text(error.text));
}

template <class T>
T take(index::CqfResult<T>&& r) {
  if (!r.ok()) raise_index_error(r.error());
  return std::move(r).value();
}
inline void check(const index::CqfStatus& r) {
  if (!r.ok()) raise_index_error(r.error());
}

// A Python list of ints as unsigned 64-bit fingerprints. The length is re-read at every step, so a
// list that shrinks while being read ends early; conversion errors propagate before anything is
// inserted.
inline std::vector<uint64_t> hashes_from_list(nb::list list) {
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    PyObject* borrowed = PyList_GET_ITEM(list.ptr(), i);
    if (PyLong_CheckExact(borrowed)) {  // the usual case: no __index__ to call, nothing to own
      // Values below 2^63 take CPython's short path; the rest (and the errors) the general one.
      int overflow = 0;
      const long long small = PyLong_AsLongLongAndOverflow(borrowed, &overflow);
      if (overflow == 0 && small >= 0) {
        out.push_back(static_cast<uint64_t>(small));
        continue;
      }
      if (small == -1 && PyErr_Occurred()) throw nb::python_error();
      unsigned long long v = PyLong_AsUnsignedLongLong(borrowed);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
      out.push_back(static_cast<uint64_t>(v));
      continue;
    }
    nb::object item = nb::borrow(borrowed);
    PyObject* as_int = PyNumber_Index(item.ptr());
    if (as_int == nullptr) throw nb::python_error();
    unsigned long long v = PyLong_AsUnsignedLongLong(as_int);
    Py_DECREF(as_int);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

inline std::array<uint8_t, 32> digest_from(const nb::bytes& b) {
  if (b.size() != 32) raise_error(ErrorClass::input_value, "SHA256 must be 32 bytes");
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), b.c_str(), 32);
  return out;
}

inline nb::bytes to_bytes(const std::array<uint8_t, 32>& a) {
  return nb::bytes(reinterpret_cast<const char*>(a.data()), a.size());
}

inline nb::dict metadata_dict(const index::QFMetadataDump& md) {
  nb::dict d;
  d["magic_endian_number"] = md.magic_endian_number;
  d["hash_mode"] = md.hash_mode;
  d["total_size_in_bytes"] = md.total_size_in_bytes;
  d["seed"] = md.seed;
  d["nslots"] = md.nslots;
  d["key_bits"] = md.key_bits;
  d["value_bits"] = md.value_bits;
  d["dqz_record"] = md.dqz_record;
  d["dqz_objname"] = md.dqz_objname;
  d["dqz_nmers_pri"] = md.dqz_nmers_pri;
  d["dqz_nmers_ext"] = md.dqz_nmers_ext;
  d["sha256_pri"] = to_bytes(md.sha256_pri);
  d["sha256_ext"] = to_bytes(md.sha256_ext);
  return d;
}

// --- the methods ---------------------------------------------------------------------------------

inline std::string cqf_filename(CqfHolder& h) {
  CqfBorrow c(h);
  return c->file_path().value_or(std::string());
}

// Builds `filename` from the list and makes it the holder's CQF. The previous content is written
// back first, so it can never overwrite the new file when both name the same path.
inline void cqf_from_hashlist(CqfHolder& h, const std::string& filename, nb::list hash_list,
                              uint64_t key_bits, uint64_t value_bits) {
  CqfBorrow c(h);
  std::vector<uint64_t> hashes = hashes_from_list(hash_list);
  c->write_back();
  *c = take(index::CQF::new_from_hashlist(filename, key_bits, value_bits, hashes));
}

inline void cqf_read_file(CqfHolder& h, const std::string& filename) {
  CqfBorrow c(h);
  check(c->use_file(filename));
}

inline nb::dict cqf_dump_hashdict(CqfHolder& h) {
  CqfBorrow c(h);
  std::vector<index::qf_tuple> tuples = take(c->dump_as_tuples());
  nb::dict out;
  for (const auto& t : tuples) {
    nb::dict entry;
    entry["value"] = t.value;
    entry["count"] = t.count;
    out[nb::int_(t.key)] = entry;
  }
  return out;
}

inline nb::dict cqf_metadata(CqfHolder& h, const std::optional<std::string>& record_id,
                             const std::optional<std::string>& obj_name,
                             const std::optional<nb::bytes>& sha256_pri,
                             const std::optional<nb::bytes>& sha256_ext) {
  CqfBorrow c(h);
  // Both digests are checked before any field changes.
  std::optional<std::array<uint8_t, 32>> pri, ext;
  if (sha256_pri) pri = digest_from(*sha256_pri);
  if (sha256_ext) ext = digest_from(*sha256_ext);
  if (record_id) check(c->set_dqz_record(*record_id));
  if (obj_name) check(c->set_dqz_objname(*obj_name));
  if (pri) check(c->set_sha256_pri(*pri));
  if (ext) check(c->set_sha256_ext(*ext));
  if (record_id || obj_name || pri || ext) {
    if (auto r = c->serialize(); !r) {
      raise_error(ErrorClass::index_file, "Failed to save metadata changes to disk: " + r.error().text);
    }
  }
  return metadata_dict(take(c->dump_metadata()));
}

inline uint64_t cqf_append_hashlist(CqfHolder& h, nb::list hash_list) {
  CqfBorrow c(h);
  std::vector<uint64_t> hashes = hashes_from_list(hash_list);
  return take(c->append_hashlist(hashes));
}

inline uint64_t cqf_count_key_value(CqfHolder& h, uint64_t key, uint64_t value) {
  CqfBorrow c(h);
  return take(c->count_key(key, value));
}

inline void cqf_dump(CqfHolder& h) {
  CqfBorrow c(h);
  check(c->qf_dump());
}

inline bool cqf_close_file(CqfHolder& h) {
  CqfBorrow c(h);
  return c->close_file();
}

// --- the method table both classes share ------------------------------------------------------

template <class Holder>
void def_shared_cqf_methods(nb::class_<Holder>& cls) {
  using namespace nb::literals;
  cls.def("filename", [](Holder& self) { return cqf_filename(self); }, "The bound file path, '' when unbound")
      .def("dump_hashdict", [](Holder& self) { return cqf_dump_hashdict(self); },
           "{fingerprint: {'value': int, 'count': int}} in walk order")
      .def(
          "metadata",
          [](Holder& self, std::optional<std::string> record_id, std::optional<std::string> obj_name,
             std::optional<nb::bytes> sha256_pri, std::optional<nb::bytes> sha256_ext) {
            return cqf_metadata(self, record_id, obj_name, sha256_pri, sha256_ext);
          },
          "record_id"_a = nb::none(), "obj_name"_a = nb::none(), "sha256_pri"_a = nb::none(),
          "sha256_ext"_a = nb::none(), "Set the given fields, save, and return the metadata")
      .def("append_hashlist", [](Holder& self, nb::list hash_list) { return cqf_append_hashlist(self, hash_list); },
           "hash_list"_a, "Append fingerprints; returns how many")
      .def("count_key_value",
           [](Holder& self, uint64_t key, uint64_t value) { return cqf_count_key_value(self, key, value); },
           "key"_a, "value"_a, "The stored count of (key, value), 0 when absent")
      .def("close_file", [](Holder& self) { return cqf_close_file(self); },
           "Write pending changes and unbind the file");
}

}  // namespace zarvo::py
