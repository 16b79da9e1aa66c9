// post_object: uploads an object through the service and announces it with a storage event.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>

#include "bindings.hpp"
#include "binding/bridge.hpp"
#include "binding/task_errors.hpp"
#include "binding/inputs.hpp"
#include "objectpost/object_post.hpp"
#include "service/api_config.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

constexpr const char* kNotConfigured =
    "API functionality not available. Please call configure() with valid API credentials first.";
constexpr const char* kUnsupportedData = "Unsupported data type, must be bytes or file-like object";

// Copies the buffer into an owned string; the caller must have checked that the object is bytes,
// because the unchecked macros are used.
std::string bytes_content(nb::handle bytes) {
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The content source named by the arguments (lock held): data wins over copy_from.
std::optional<objectpost::DataSource> data_source(nb::handle data, const std::optional<std::string>& copy_from) {
  using objectpost::DataSource;
  // A bytes object is taken as it is; any other object that is not None must have a read
  // attribute, and read() is called once, with its whole result held in memory.
  if (!data.is_none()) {
    if (PyBytes_Check(data.ptr())) return DataSource::bytes(bytes_content(data));
    nb::object read = nb::steal(PyObject_GetAttrString(data.ptr(), "read"));
    // Only a missing attribute becomes the unsupported-type error; any other failure of the lookup
    // propagates as that Python exception.
    if (!read.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      raise_error(ErrorClass::input_type, kUnsupportedData);
    }
    nb::object result = read();
    nb::bytes content = as_plain_bytes(result);  // TypeError unless read() gave bytes
    return DataSource::bytes_io(bytes_content(content));
  }
  // copy_from is used only when data is None; with neither, no source is given and only the event
  // is posted.
  if (copy_from) return DataSource::file_path(*copy_from);
  return std::nullopt;
}

// Shared with the task through the captured shared_ptr, so the arguments outlive this call.
struct PostArgs {
  std::string filename, owner;
  std::optional<objectpost::DataSource> data;
  std::optional<std::string> from_host, bucket, bucket_host;
};

nb::object post_object(std::string filename, std::string owner, nb::handle data,
                       std::optional<std::string> copy_from, std::optional<std::string> from_host,
                       std::optional<std::string> bucket, std::optional<std::string> bucket_host) {
  // Checked before any conversion, so an unconfigured call raises at call time instead of through
  // the awaitable.
  if (!service::is_initialized()) raise_error(ErrorClass::configuration, kNotConfigured);
  auto args = std::make_shared<PostArgs>();
  args->filename = std::move(filename);
  args->owner = std::move(owner);
  // Converted here, with the lock held, because data_source may call read() on a Python object;
  // the task only sees the resulting C++ source.
  args->data = data_source(data, copy_from);
  args->from_host = std::move(from_host);
  args->bucket = std::move(bucket);
  args->bucket_host = std::move(bucket_host);
  return spawn_awaitable([args](TaskScope& scope) -> runtime::Task<PyRef> {
    co_await task_config();  // like every entry point, refuses to run before configure
    // The arguments are moved out of the shared struct, so the task body can use them only once.
    auto posted = co_await objectpost::object_post(std::move(args->filename), std::move(args->owner),
                                                   std::move(args->data), std::move(args->from_host),
                                                   std::move(args->bucket), std::move(args->bucket_host));
    // A failed post becomes a service-class task error that carries the service's message.
    if (!posted) throw task_error(ErrorClass::service, fmt::format("Error posting object: {}", posted.error().message));
    // The Python result is made only inside scope.python, as a new reference to True.
    co_return scope.python([] { return PyRef::borrow(Py_True); });
  });
}

}  // namespace

void bind_object_post(nb::module_& m) {
  // Every optional argument defaults to None, and the explicit signature shows them that way.
  m.def("post_object", &post_object, nb::arg("filename"), nb::arg("owner"), nb::arg("data") = nb::none(),
        nb::arg("copy_from") = nb::none(), nb::arg("from_host") = nb::none(), nb::arg("bucket") = nb::none(),
        nb::arg("bucket_host") = nb::none(),
        nb::sig("def post_object(filename, owner, data=None, copy_from=None, from_host=None, bucket=None, "
                "bucket_host=None)"),
        "Store an object through the service and announce it with a storage event.\n\n"
        "The content is data (bytes, or a file-like object whose read() returns bytes) or, when\n"
        "data is None, the local file copy_from; with neither, only the event is sent. The object\n"
        "is stored under \"<bucket>/<owner>/<filename>\". Returns an awaitable resolving to True;\n"
        "failures raise RuntimeError \"Error posting object: ...\". Needs configure() with an API\n"
        "key and a service host.");
}

}  // namespace zarvo::py
