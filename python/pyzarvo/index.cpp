// pyzarvo.Index: the fingerprint index with its widths taken from the published configuration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "binding/cqf_binding.hpp"
#include "app/global_state.hpp"
#include "config/settings.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;
namespace pb = zarvo::py;
using namespace nb::literals;

struct Index : pb::CqfHolder {};

struct Widths {
  uint64_t key_bits;
  uint64_t value_bits;
  uint32_t log2_slots;
};

// The index widths of the current configuration; RuntimeError when there is none.
Widths configured_widths() {
  // Without the interpreter lock: on contention this waits for the configuration's locks, which a
  // task waiting for the interpreter lock may hold.
  auto config = [] {
    nb::gil_scoped_release unlocked;
    return app::get_config();
  }();
  if (!config) pb::raise_error(pb::ErrorClass::configuration, config.error());
  const config::CqfSettings cqf = config::resolve((*config)->cqf);
  return {.key_bits = cqf.key_bits, .value_bits = cqf.value_bits, .log2_slots = cqf.log2_slots};
}

void construct(Index* self) {
  Widths w = configured_widths();
  auto cqf = index::CQF::create(w.log2_slots, w.key_bits, w.value_bits);
  if (!cqf) pb::raise_error(pb::ErrorClass::index_file, cqf.error().text);
  new (self) Index();
  self->cqf = std::move(*cqf);
}

}  // namespace

void bind_index(nb::module_& m) {
  nb::class_<Index> cls(m, "Index", "Wrapper for PyCQF that automatically uses global configuration");
  cls.def("__init__", &construct,
          "An in-memory index sized by the configuration's key_bits, value_bits and log2_slots")
      .def(
          "from_hashlist",
          [](Index& self, const std::string& filename, nb::list hash_list) {
            Widths w = configured_widths();
            pb::cqf_from_hashlist(self, filename, hash_list, w.key_bits, w.value_bits);
          },
          "filename"_a, "hash_list"_a, "Build an index file from a list of fingerprints")
      .def(
          "read_file",
          [](Index& self, const std::string& filename, bool /*read_only*/) { pb::cqf_read_file(self, filename); },
          "filename"_a, "read_only"_a = false, "Bind to an existing index file");
  pb::def_shared_cqf_methods(cls);
}

}  // namespace zarvo::py
