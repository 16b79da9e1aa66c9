#include "binding/json_to_py.hpp"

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

// A member of a previous snapshot (borrowed).
struct Entry {
  PyObject* key;
  PyObject* value;
};

// Puts `entries` and the changes from members[next] on, both in key order, into `out` merged in
// key order; a change to an entry's path replaces its value.
void merge_into(PyObject* out, const std::vector<Entry>& entries, const processors::FlatObjectChanges& changes,
                size_t next) {
  const auto& members = changes.members;
  size_t e = 0;
  while (e < entries.size() || next < members.size()) {
    const int order = e == entries.size() ? 1
                      : next == members.size() ? -1
                                               : compare_key(entries[e].key, members[next].path);
    if (order < 0) {
      set_item(out, entries[e].key, entries[e].value);
      ++e;
    } else if (order == 0) {
      set_item(out, entries[e].key, flat_value_to_py(*members[next].value).ptr());
      ++e;
      ++next;
    } else {
      const auto& member = members[next];
      nb::bytes name(member.path.data(), member.path.size());
      set_item(out, name.ptr(), flat_value_to_py(*member.value).ptr());
      ++next;
    }
  }
}

// The previous members and the changes merged into a new dict.
nb::object rebuild(nb::handle previous, const processors::FlatObjectChanges& changes) {
  nb::object out = nb::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(changes.size)));
  if (!out.is_valid()) throw nb::python_error();
  std::vector<Entry> entries;
  if (previous.is_valid()) {
    entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(previous.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(previous.ptr(), &pos, &key, &value)) entries.push_back({key, value});
  }
  merge_into(out.ptr(), entries, changes, 0);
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
  // The members after the split, found from the last one back; held here while out lets go.
  std::vector<nb::object> held;
  std::vector<Entry> tail;
  if (split < members.size()) {
    static nb::object* reversed_name = new nb::object(nb::str("__reversed__"));
    nb::object keys = nb::steal(PyObject_CallMethodNoArgs(previous.ptr(), reversed_name->ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    while (PyObject* key = PyIter_Next(keys.ptr())) {
      held.push_back(nb::steal(key));
      if (compare_key(key, members[split].path) < 0) break;
      PyObject* value = PyDict_GetItemWithError(out.ptr(), key);
      if (value == nullptr) throw nb::python_error();
      held.push_back(nb::borrow(value));
      tail.push_back({key, value});
    }
    if (PyErr_Occurred()) throw nb::python_error();
    std::reverse(tail.begin(), tail.end());
    for (const auto& entry : tail)
      if (PyDict_DelItem(out.ptr(), entry.key) != 0) throw nb::python_error();
  }
  merge_into(out.ptr(), tail, changes, split);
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
