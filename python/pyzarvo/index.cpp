// pyzarvo.Index: the fingerprint index with its widths taken from the published configuration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "common/cqf_binding.hpp"
#include "app/global_state.hpp"
#include "config/settings.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;
namespace pb = zarvo::pybind;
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
  if (!config) throw std::runtime_error(config.error());
  const config::CqfSettings cqf = config::resolve((*config)->cqf);
  return {.key_bits = cqf.key_bits, .value_bits = cqf.value_bits, .log2_slots = cqf.log2_slots};
}

void construct(Index* self) {
  Widths w = configured_widths();
  auto cqf = index::CQF::create(w.log2_slots, w.key_bits, w.value_bits);
  if (!cqf) throw std::runtime_error(cqf.error());
  new (self) Index();
  self->cqf = std::move(*cqf);
}

}  // namespace

void bind_index(nb::module_& m) {
  nb::class_<Index>(m, "Index", "Wrapper for PyCQF that automatically uses global configuration")
      .def("__init__", &construct,
           "An in-memory index sized by the configuration's key_bits, value_bits and log2_slots")
      .def("filename", [](Index& self) { return pb::cqf_filename(self); }, "The bound file path, '' when unbound")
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
          "filename"_a, "read_only"_a = false, "Bind to an existing index file")
      .def("dump_hashdict", [](Index& self) { return pb::cqf_dump_hashdict(self); },
           "{fingerprint: {'value': int, 'count': int}} in walk order")
      .def(
          "metadata",
          [](Index& self, std::optional<std::string> record_id, std::optional<std::string> obj_name,
             std::optional<nb::bytes> sha256_pri, std::optional<nb::bytes> sha256_ext) {
            return pb::cqf_metadata(self, record_id, obj_name, sha256_pri, sha256_ext);
          },
          "record_id"_a = nb::none(), "obj_name"_a = nb::none(), "sha256_pri"_a = nb::none(),
          "sha256_ext"_a = nb::none(), "Set the given fields, save, and return the metadata")
      .def("append_hashlist", [](Index& self, nb::list hash_list) { return pb::cqf_append_hashlist(self, hash_list); },
           "hash_list"_a, "Append fingerprints; returns how many")
      .def("count_key_value",
           [](Index& self, uint64_t key, uint64_t value) { return pb::cqf_count_key_value(self, key, value); },
           "key"_a, "value"_a, "The stored count of (key, value), 0 when absent")
      .def("close_file", [](Index& self) { return pb::cqf_close_file(self); },
           "Write pending changes and unbind the file");
}

}  // namespace zarvo::py
