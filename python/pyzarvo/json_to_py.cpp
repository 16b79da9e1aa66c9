#include "json_to_py.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// Snapshots with members added between earlier ones, from dicts up to this size, are the previous
// dict copied with its members from the first added path on taken out and put back merged with the
// changes. The taken-out members leave holes that later copies carry along (a dict about half as
// large again), so larger dicts are rebuilt member by member instead, which leaves none.
constexpr Py_ssize_t kSpliceLimit = 256;

// The previous members and the changes, both in key order, merged into a new dict.
nb::object rebuild(nb::handle previous, const processors::FlatObjectChanges& changes) {
  const auto& members = changes.members;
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

// The previous dict copied, its members from the first added path on taken out and put back
// merged in key order with the changes from there on; the members before keep their places. (The
// added paths of a growing list, messages.24 between messages.23 and messages.3, come near the
// end, so few members move.)
nb::object splice(nb::handle previous, const processors::FlatObjectChanges& changes) {
  const auto& members = changes.members;
  const auto first_added =
      std::find_if(members.begin(), members.end(), [](const auto& member) { return member.added; });
  const size_t split = static_cast<size_t>(first_added - members.begin());
  nb::object out = nb::steal(PyDict_Copy(previous.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  // The changes before the split replace values of members that keep their places.
  for (size_t i = 0; i < split; ++i) {
    nb::bytes key(members[i].path.data(), members[i].path.size());
    set_item(out.ptr(), key.ptr(), flat_value_to_py(*members[i].value).ptr());
  }
  struct Entry {
    nb::object key;
    nb::object value;
  };
  std::vector<Entry> tail;  // the members after the split, found from the last one back
  if (split < members.size()) {
    static nb::object* reversed_name = new nb::object(nb::str("__reversed__"));
    nb::object keys = nb::steal(PyObject_CallMethodNoArgs(previous.ptr(), reversed_name->ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    while (PyObject* key = PyIter_Next(keys.ptr())) {
      nb::object owned = nb::steal(key);
      if (compare_key(key, members[split].path) < 0) break;
      PyObject* value = PyDict_GetItemWithError(out.ptr(), key);
      if (value == nullptr) throw nb::python_error();
      tail.push_back({owned, nb::borrow(value)});
    }
    if (PyErr_Occurred()) throw nb::python_error();
    std::reverse(tail.begin(), tail.end());
    for (const auto& entry : tail)
      if (PyDict_DelItem(out.ptr(), entry.key.ptr()) != 0) throw nb::python_error();
  }
  size_t t = 0;
  size_t next = split;
  while (t < tail.size() || next < members.size()) {
    const int order =
        t == tail.size() ? 1 : (next == members.size() ? -1 : compare_key(tail[t].key.ptr(), members[next].path));
    if (order < 0) {
      set_item(out.ptr(), tail[t].key.ptr(), tail[t].value.ptr());
      ++t;
    } else if (order == 0) {
      set_item(out.ptr(), tail[t].key.ptr(), flat_value_to_py(*members[next].value).ptr());
      ++t;
      ++next;
    } else {
      const auto& member = members[next];
      nb::bytes name(member.path.data(), member.path.size());
      set_item(out.ptr(), name.ptr(), flat_value_to_py(*member.value).ptr());
      ++next;
    }
  }
  return out;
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
  if (previous.is_valid() && PyDict_GET_SIZE(previous.ptr()) <= kSpliceLimit) return splice(previous, changes);
  return rebuild(previous, changes);
}

}  // namespace zarvo::py
