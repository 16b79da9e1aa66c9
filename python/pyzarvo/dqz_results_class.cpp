/*
 * Binds DqzResults to Python with value semantics: pickling, equality and a summary repr,
 * alongside read-only properties. state_of flattens a result into an 8-item tuple in a fixed
 * order. __getstate__ returns that tuple, __eq__ compares two such tuples, and restore, used as
 * __setstate__, checks every item before building the object. A malformed state raises an
 * input_type error through refuse_state, or an input_value error for the wrong tuple shape.
 * Calling the class raises, and __hash__ is disabled.
 */
#include "binding/dqz_results.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "binding/task_errors.hpp"

#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

namespace zarvo::py {
namespace nb = nanobind;

namespace {

nb::dict edges_dict(const pipeline::NmerToEdges& map) {
  nb::dict out;
  for (const auto& [nmer, edges] : map) {
    nb::list names;
    for (const auto& e : edges) names.append(nb::str(e.data(), e.size()));
    out[nb::str(nmer.data(), nmer.size())] = names;
  }
  return out;
}

// A missing user list becomes None rather than [], and restore maps None back to an empty
// optional.
nb::dict auth_dict(const pipeline::EdgeToAuth& map) {
  nb::dict out;
  for (const auto& [edge, users] : map) {
    nb::object value = nb::none();
    if (users) {
      nb::list names;
      for (const auto& u : *users) names.append(nb::str(u.data(), u.size()));
      value = names;
    }
    out[nb::str(edge.data(), edge.size())] = value;
  }
  return out;
}

// The whole result as plain Python values, in a fixed order: what pickling stores and what equality
// compares.
nb::tuple state_of(const DqzResults& r) {
  // Item positions 0 to 7 must match the indices restore reads. Reordering here without changing
  // restore would make unpickling misread every field.
  return nb::make_tuple(nb::bytes(r.sha256.data(), r.sha256.size()), r.input_blocks,
                        r.json ? nb::object(*r.json) : nb::none(), r.fingerprints,
                        r.obo ? nb::object(*r.obo) : nb::none(),
                        r.index_filename ? nb::object(nb::str(r.index_filename->c_str())) : nb::none(),
                        edges_dict(r.nmer_to_edges), auth_dict(r.edge_to_auth));
}

// Every bad-part failure goes through this function, so each message carries the "DqzResults
// state:" prefix and the input_type class.
[[noreturn]] void refuse_state(const char* what) {
  raise_error(ErrorClass::input_type, fmt::format("DqzResults state: {}", what));
}

// A list of str, as the state holds the edges of an nmer and the users of an edge.
std::vector<std::string> texts(nb::handle list) {
  // A tuple of names is refused; only a list (or list subclass) of str passes.
  if (!PyList_Check(list.ptr())) refuse_state("names must be lists of str");
  std::vector<std::string> out;
  for (nb::handle item : nb::borrow<nb::list>(list)) {
    if (!PyUnicode_Check(item.ptr())) refuse_state("names must be lists of str");
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

// The type is checked with `is`, and then the same object is borrowed as T, taking a new reference
// rather than a copy.
template <class T>
T checked(nb::handle value, bool (*is)(PyObject*), const char* what) {
  if (!is(value.ptr())) refuse_state(what);
  return nb::borrow<T>(value);
}

// These wrappers exist because the CPython check macros cannot be passed as function pointers to
// checked.
bool is_bytes(PyObject* o) { return PyBytes_Check(o); }
bool is_list(PyObject* o) { return PyList_Check(o); }
bool is_dict(PyObject* o) { return PyDict_Check(o); }

// Rebuilds a result from its state; every part is checked, since a state may come from anywhere.
void restore(DqzResults& r, nb::handle state_arg) {
  // A tuple subclass passes, but the length must be exactly 8.
  if (!PyTuple_Check(state_arg.ptr()) || PyTuple_GET_SIZE(state_arg.ptr()) != 8)
    raise_error(ErrorClass::input_value, "DqzResults state must be a tuple of 8 items");
  nb::tuple state = nb::borrow<nb::tuple>(state_arg);
  // The result is built in a local, so a check that fails partway leaves r unconstructed and
  // nothing half-filled.
  DqzResults out;
  nb::bytes digest = checked<nb::bytes>(state[0], &is_bytes, "sha256 must be bytes");
  out.sha256.assign(digest.c_str(), digest.c_str() + digest.size());
  out.input_blocks = checked<nb::list>(state[1], &is_list, "input_blocks must be a list");
  if (!state[2].is_none()) out.json = checked<nb::list>(state[2], &is_list, "json must be a list or None");
  out.fingerprints = checked<nb::dict>(state[3], &is_dict, "fingerprints must be a dict");
  if (!state[4].is_none()) out.obo = checked<nb::dict>(state[4], &is_dict, "obo must be a dict or None");
  if (!state[5].is_none()) {
    if (!PyUnicode_Check(state[5].ptr())) refuse_state("index_filename must be a str or None");
    out.index_filename = nb::cast<std::string>(state[5]);
  }
  for (auto [nmer, edges] : checked<nb::dict>(state[6], &is_dict, "nmer_to_edges must be a dict")) {
    if (!PyUnicode_Check(nmer.ptr())) refuse_state("nmer_to_edges keys must be str");
    out.nmer_to_edges[nb::cast<std::string>(nmer)] = texts(edges);
  }
  for (auto [edge, users] : checked<nb::dict>(state[7], &is_dict, "edge_to_auth must be a dict")) {
    if (!PyUnicode_Check(edge.ptr())) refuse_state("edge_to_auth keys must be str");
    // operator[] first creates the entry with an empty optional, so a None value leaves the edge
    // mapped to None rather than [].
    auto& slot = out.edge_to_auth[nb::cast<std::string>(edge)];
    if (!users.is_none()) slot = texts(users);
  }
  // nanobind passes __setstate__ uninitialised storage, so the object is constructed in place here
  // instead of being assigned.
  new (&r) DqzResults(std::move(out));
}

}  // namespace

void bind_dqz_results(nb::module_& m) {
  nb::class_<DqzResults> cls(m, "DqzResults", "Results of stream_process. Pickled and compared by value.");
  cls
      .def("__init__", [](DqzResults*, nb::args, nb::kwargs) { raise_error(ErrorClass::input_type, "No constructor defined"); })
      .def("__repr__", [](const DqzResults& r) {
        // Only the first 12 hex characters of the digest appear in the repr.
        const std::string digest = nb::cast<std::string>(nb::bytes(r.sha256.data(), r.sha256.size()).attr("hex")());
        // The byte count is the sum of len() over the blocks; for example, blocks of 4 and 6 bytes
        // show bytes=10.
        size_t bytes = 0;
        for (nb::handle block : r.input_blocks) bytes += nb::len(block);
        return nb::str("<DqzResults sha256={}… bytes={} blocks={} fingerprints={} json={} obo={} index={}>")
            .format(digest.substr(0, 12), bytes, nb::len(r.input_blocks), nb::len(r.fingerprints),
                    r.json ? nb::object(nb::int_(nb::len(*r.json))) : nb::none(),
                    r.obo ? nb::object(nb::int_(nb::len(*r.obo))) : nb::none(),
                    r.index_filename ? nb::object(nb::str(r.index_filename->c_str())) : nb::none());
      })
      .def("__getstate__", &state_of)
      .def("__setstate__", &restore)
      .def("__eq__", [](const DqzResults& a, nb::handle b) -> nb::object {
        // Returning NotImplemented lets Python try the other operand, so == against another type
        // ends up False instead of raising.
        if (!nb::isinstance<DqzResults>(b)) return nb::borrow(Py_NotImplemented);
        // Each comparison builds both full states, including fresh mapping dicts, and compares
        // them item by item.
        return nb::bool_(state_of(a).equal(state_of(nb::cast<const DqzResults&>(b))));
      })
      .def_prop_ro("sha256",
                   [](const DqzResults& r) { return nb::bytes(r.sha256.data(), r.sha256.size()); },
                   "Get the SHA256 hash as bytes\n\nReturns:\n    bytes: the 32-byte digest of the whole stream")
      .def_prop_ro("input_blocks", [](const DqzResults& r) { return r.input_blocks; },
                   "Get the input blocks list\n\nReturns:\n    list[bytes]: one entry per input chunk, in order")
      .def_prop_ro("json", [](const DqzResults& r) { return r.json; },
                   "Get the JSON results if available\n\nReturns:\n    list | None: the flattened JSON snapshots, "
                   "or None when the JSON stage is disabled")
      .def_prop_ro("fingerprints", [](const DqzResults& r) { return r.fingerprints; },
                   "Get the fingerprints dictionary\n\nReturns:\n    dict[int, bytes]: nmer to block")
      .def_prop_ro("obo", [](const DqzResults& r) { return r.obo; },
                   "Get the OBO results if available\n\nReturns:\n    dict | None: the stream's OBO identity, or None "
                   "when OBO is off")
      .def_prop_ro("index_filename", [](const DqzResults& r) { return r.index_filename; },
                   "Get the CQF filename if available\n\nReturns:\n    str | None: the index file name when index "
                   "writing is enabled")
      .def_prop_ro("nmer_to_edges", [](const DqzResults& r) { return edges_dict(r.nmer_to_edges); },
                   "Get the nmer to edges mapping\n\nReturns:\n    dict[str, list[str]]: a new dict on every access")
      .def_prop_ro("edge_to_auth", [](const DqzResults& r) { return auth_dict(r.edge_to_auth); },
                   "Get the edge to auth mapping\n\nReturns:\n    dict[str, list[str] | None]: a new dict on every access");
  cls.attr("__hash__") = nb::none();  // compared by value, and its lists can change
}

}  // namespace zarvo::py
