#include "json_to_py.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace zarvo::py {
namespace nb = nanobind;

nb::object json_value_to_py(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return nb::none();
    case T::boolean:
      return nb::bool_(value.get<bool>());
    case T::number_integer:
      return nb::int_(value.get<int64_t>());
    case T::number_unsigned: {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return nb::int_(static_cast<int64_t>(u));
      return nb::float_(static_cast<double>(u));
    }
    case T::number_float:
      return nb::float_(value.get<double>());
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      return nb::bytes(s.data(), s.size());
    }
    case T::binary: {
      const auto& b = value.get_binary();
      return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case T::array: {
      nb::list out;
      for (const auto& element : value) out.append(json_value_to_py(element));
      return out;
    }
    case T::object: {
      nb::dict out;
      for (const auto& [key, member] : value.items())
        out[nb::bytes(key.data(), key.size())] = json_value_to_py(member);
      return out;
    }
  }
  return nb::none();
}

namespace {

// Byte order of a bytes key against a path (the order of the flat object's members).
int compare_key(PyObject* key, std::string_view path) {
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(key));
  const int c = std::memcmp(PyBytes_AS_STRING(key), path.data(), std::min(size, path.size()));
  if (c != 0) return c;
  return size < path.size() ? -1 : (size > path.size() ? 1 : 0);
}

nb::object flat_value_to_py(const processors::FlatValue& value) {
  using K = processors::FlatValue::Kind;
  switch (value.kind) {
    case K::Null:
      return nb::none();
    case K::Boolean:
      return nb::bool_(value.boolean);
    case K::Integer:
      return nb::int_(value.integer);
    case K::Float:
      return nb::float_(value.number);
    case K::String:
      return nb::bytes(value.text.data(), value.text.size());
  }
  return nb::none();
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) != 0) throw nb::python_error();
}

}  // namespace

nb::object flat_snapshot_to_py(nb::handle previous, const processors::FlatObjectChanges& changes) {
  const auto& members = changes.members;
  if (previous.is_valid() && changes.appends_only) {
    // The previous members keep their places (a replaced value takes its member's place), the
    // added ones follow in order.
    nb::object out = nb::steal(PyDict_Copy(previous.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    for (const auto& member : members) {
      nb::bytes key(member.path.data(), member.path.size());
      set_item(out.ptr(), key.ptr(), flat_value_to_py(*member.value).ptr());
    }
    return out;
  }
  // Some member goes between previous ones: merge the previous members with the changes, both
  // in key order, into a dict sized for all of them.
  nb::object out = nb::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(changes.size)));
  if (!out.is_valid()) throw nb::python_error();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  bool more = previous.is_valid() && PyDict_Next(previous.ptr(), &pos, &key, &value);
  size_t next = 0;
  while (more || next < members.size()) {
    const int order = !more ? 1 : (next == members.size() ? -1 : compare_key(key, members[next].path));
    if (order < 0) {
      set_item(out.ptr(), key, value);
      more = PyDict_Next(previous.ptr(), &pos, &key, &value);
    } else if (order == 0) {
      set_item(out.ptr(), key, flat_value_to_py(*members[next].value).ptr());
      ++next;
      more = PyDict_Next(previous.ptr(), &pos, &key, &value);
    } else {
      const auto& member = members[next];
      nb::bytes name(member.path.data(), member.path.size());
      set_item(out.ptr(), name.ptr(), flat_value_to_py(*member.value).ptr());
      ++next;
    }
  }
  return out;
}

}  // namespace zarvo::py
