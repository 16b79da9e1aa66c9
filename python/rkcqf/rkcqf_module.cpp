// The rkcqf extension module: class PyCQF over one fingerprint index.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/cqf_binding.hpp"
#include "binding/signatures.hpp"
#include "rkcqf_diagnostics.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using zarvo::py::CqfHolder;

namespace {

// These widths apply when with_config gets None for an argument, and from_hashlist always uses
// them because it takes no widths.
constexpr uint64_t kDefaultKeyBits = 32;
constexpr uint64_t kDefaultValueBits = 12;
constexpr uint64_t kDefaultLog2Slots = 12;  // 4096 slots

// PyCQF adds nothing to CqfHolder, so the shared pb:: helpers that take the holder accept it
// directly.
struct PyCQF : CqfHolder {};

// Each None falls back to its default, so with_config() calls CQF::create(12, 32, 12), with
// log2_slots first and then key and value bits; passing log2_slots=16 gives 65536 slots.
PyCQF with_config(std::optional<uint64_t> key_bits, std::optional<uint64_t> value_bits,
                  std::optional<uint64_t> log2_slots, std::optional<bool> /*auto_resize*/,
                  std::optional<bool> /*debug*/) {
  PyCQF out;
  out.cqf = zarvo::py::take(zarvo::index::CQF::create(log2_slots.value_or(kDefaultLog2Slots),
                                                          key_bits.value_or(kDefaultKeyBits),
                                                          value_bits.value_or(kDefaultValueBits)));
  return out;
}

}  // namespace

NB_MODULE(rkcqf, m) {
  m.doc() =
      "Counting quotient filter index files: PyCQF counts fingerprints in memory and binds to an\n"
      "index file (from_hashlist, read_file). Its errors are ZarvoError subclasses (see zarvo_errors).";
  m.attr("__version__") = ZARVO_VERSION;
  namespace pb = zarvo::py;
  // The error classes are loaded before the diagnostics route and the class are set up.
  pb::load_error_classes(m);
  // The diagnostic mode is read from the environment, and the call passes whether pyzarvo is
  // already loaded.
  zarvo::py::rkcqf::install_diagnostics();
  // The name passed is the other module, just as pyzarvo passes "rkcqf" for its own switch.
  pb::def_set_diagnostics(m, "pyzarvo", &zarvo::py::rkcqf::apply_diagnostic_mode);

  nb::class_<PyCQF> cls(m, "PyCQF", "A counting quotient filter bound to an index file");
  cls.def(nb::init<>())
      .def_static("with_config", &with_config, "key_bits"_a = nb::none(),
                  "value_bits"_a = nb::none(), "log2_slots"_a = nb::none(),
                  "_auto_resize"_a = nb::none(), "_debug"_a = nb::none(),
                  "An in-memory filter of 2**log2_slots slots")
      .def(
          "from_hashlist",
          [](PyCQF& self, const std::string& filename, nb::list hash_list) {
            // The widths used here are always 32 key bits and 12 value bits;
            // from_hashlist_with_config takes them from the caller instead.
            pb::cqf_from_hashlist(self, filename, hash_list, kDefaultKeyBits, kDefaultValueBits);
          },
          "filename"_a, "hash_list"_a, "Build an index file from a list of fingerprints")
      .def(
          "from_hashlist_with_config",
          [](PyCQF& self, const std::string& filename, nb::list hash_list, uint64_t key_bits,
             uint64_t value_bits) {
            pb::cqf_from_hashlist(self, filename, hash_list, key_bits, value_bits);
          },
          "filename"_a, "hash_list"_a, "key_bits"_a, "value_bits"_a,
          "Build an index file with the given key and value widths")
      .def(
          "read_file",
          [](PyCQF& self, const std::string& filename, bool /*read_only*/) {
            pb::cqf_read_file(self, filename);
          },
          "filename"_a, "_read_only"_a, "Bind to an existing index file")
      .def("dump", [](PyCQF& self) { pb::cqf_dump(self); }, "Print the table to standard output");
  // This runs after the class-specific methods; the filename entry looked up below is not defined
  // above, so it has to come from these shared methods.
  pb::def_shared_cqf_methods(cls);
  pb::install_signature_support(m.attr("PyCQF").attr("__dict__")["filename"]);
}
