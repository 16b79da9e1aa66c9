/*
 * Exposes DqzResults to Python as a read-only class that Python code cannot construct, so
 * instances come only from the C++ side. Most properties return the stored fields directly. The
 * two string mappings are turned into fresh dicts by edges_dict and auth_dict on every access, so
 * a caller that mutates the returned dict leaves the result unchanged.
 */
#include "dqz_results.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "errors.hpp"

namespace zarvo::py {
namespace nb = nanobind;

namespace {

// Each nmer becomes a str key mapped to a new list of its edge names, in the order the map yields
// them.
nb::dict edges_dict(const pipeline::NmerToEdges& map) {
  nb::dict out;
  for (const auto& [nmer, edges] : map) {
    nb::list names;
    for (const auto& e : edges) names.append(nb::str(e.data(), e.size()));
    out[nb::str(nmer.data(), nmer.size())] = names;
  }
  return out;
}

// An edge whose optional user list is empty maps to None, which keeps "no auth information"
// distinct from an empty list [].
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

}  // namespace

void bind_dqz_results(nb::module_& m) {
  // The __init__ that always raises TypeError through raise_type blocks construction from Python.
  nb::class_<DqzResults>(m, "DqzResults", "Results of stream_process.")
      .def("__init__", [](DqzResults*, nb::args, nb::kwargs) { raise_type("No constructor defined"); })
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
}

}  // namespace zarvo::py
