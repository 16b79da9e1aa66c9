// Entry points whose subsystems are not wired in yet: registered with their final signatures.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace zarvo::py {
namespace nb = nanobind;
namespace {
nb::object pending(nb::args, nb::kwargs) {
  throw nb::builtin_exception(nb::exception_type::runtime_error, "not available in this build");
}
}  // namespace

void bind_object_post(nb::module_& m) {
  m.def("post_object", &pending,
        nb::sig("def post_object(filename, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)"),
        "Store an object and announce it with a storage event.");
}
struct PendingIndex {};
void bind_index(nb::module_& m) { nb::class_<PendingIndex>(m, "Index"); }

}  // namespace zarvo::py
