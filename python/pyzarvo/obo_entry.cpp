// request_obo, response_obo and original_call_terminated: the OBO operations on the handle that
// configure published.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "bindings.hpp"
#include "binding/bridge.hpp"
#include "binding/task_errors.hpp"
#include "binding/obo_result.hpp"
#include "obo/obo_postgres.hpp"
#include "obo/published_handle.hpp"

namespace zarvo::py {
namespace {

namespace nb = nanobind;

// Converts a Python dict of nmer to bytes into an NmerMap and stops the whole call at the first
// key that is not an int or value that is not bytes.
obo::NmerMap nmer_map(nb::handle chunk_dict) {
  if (!PyDict_Check(chunk_dict.ptr()))
    raise_error(ErrorClass::input_type, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(chunk_dict.ptr())->tp_name));
  obo::NmerMap out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(chunk_dict.ptr(), &pos, &key, &value)) {
    if (!PyLong_Check(key))
      raise_error(ErrorClass::input_type, fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(key)->tp_name));
    long long nmer = PyLong_AsLongLong(key);  // OverflowError outside the signed 64-bit range
    // -1 is also a valid nmer, so the error indicator decides whether the conversion failed.
    if (nmer == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!PyBytes_Check(value))
      raise_error(ErrorClass::input_type, not_bytes_message(value));
    // The value's bytes are copied into a string, so the map holds no Python objects.
    out[nmer] = std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  }
  return out;
}

// The configuration snapshot and a copy of the published handle, or the documented errors.
runtime::Task<std::pair<config::ConfigSnapshot, obo::OboPostgres>> task_setup() {
  // The configuration check runs before the handle lookup, so before configure the configuration
  // error is the one raised.
  auto config = co_await task_config();
  auto handle = co_await obo::published_handle();
  // An absent handle after the configuration check gets its own configuration-class message.
  if (!handle) throw task_error(ErrorClass::configuration, "OBO processor not initialized. Call configure first.");
  co_return std::make_pair(std::move(config), std::move(*handle));
}

// Creates Python objects, so it must run inside scope.python; write_obo_result fills the dict from
// the user name, API id and nmers to redact.
PyRef auth_dict(const obo::OboAuthResult& auth) {
  nb::dict d;
  write_obo_result(d, auth.user_name, auth.api_id, auth.redact_nmers);
  return PyRef::from(d);
}

// Holds only C++ values, converted while the lock is held, so the task body needs no Python
// object.
struct OboArgs {
  std::string chunk;
  obo::NmerMap chunk_dict;
  std::string api_user, api_id, obo_user, obo_api;
};

// Missing user names default to anonymous and missing API ids to default; request_obo passes no
// obo_user or obo_api, so those take the same defaults.
OboArgs convert(nb::bytes chunk, nb::handle chunk_dict, std::optional<std::string> api_user,
                std::optional<std::string> api_id, std::optional<std::string> obo_user = std::nullopt,
                std::optional<std::string> obo_api = std::nullopt) {
  OboArgs a;
  // c_str() with size() copies the full content, embedded zero bytes included.
  a.chunk.assign(chunk.c_str(), chunk.size());
  a.chunk_dict = nmer_map(chunk_dict);
  a.api_user = api_user.value_or("anonymous");
  a.api_id = api_id.value_or("default");
  a.obo_user = obo_user.value_or("anonymous");
  a.obo_api = obo_api.value_or("default");
  return a;
}

// mime_type is part of the Python signature; the decisions do not depend on it.
nb::object request_obo(nb::bytes chunk, nb::handle chunk_dict, std::optional<std::string> /*mime_type*/,
                       std::optional<std::string> api_user, std::optional<std::string> api_id) {
  // Conversion happens before spawning, so a bad chunk_dict raises at call time rather than
  // through the awaitable.
  auto args = std::make_shared<OboArgs>(convert(chunk, chunk_dict, api_user, api_id));
  return spawn_awaitable([args](TaskScope& scope) -> runtime::Task<PyRef> {
    auto [config, handle] = co_await task_setup();
    // The chunk and the map are moved out of the shared args, so each task consumes them once.
    auto [auth, processed] = co_await handle.request_obo(std::move(args->chunk), std::move(args->chunk_dict),
                                                         args->api_user, args->api_id, true);
    // Only the auth part of the result reaches Python.
    co_return scope.python([&] { return auth_dict(auth); });
  });
}

nb::object response_obo(nb::bytes chunk, nb::handle chunk_dict, std::optional<std::string> /*mime_type*/,
                        std::optional<std::string> api_user, std::optional<std::string> api_id,
                        std::optional<std::string> obo_user, std::optional<std::string> obo_api) {
  auto args = std::make_shared<OboArgs>(convert(chunk, chunk_dict, api_user, api_id, obo_user, obo_api));
  return spawn_awaitable([args](TaskScope& scope) -> runtime::Task<PyRef> {
    auto [config, handle] = co_await task_setup();
    auto [auth, processed] = co_await handle.response_obo(std::move(args->chunk), std::move(args->chunk_dict),
                                                          args->api_user, args->api_id, args->obo_user,
                                                          args->obo_api, true);
    co_return scope.python([&] { return auth_dict(auth); });
  });
}

// Takes no chunk, so the defaults are applied here and the two strings are copied into the task.
nb::object original_call_terminated(std::optional<std::string> api_user, std::optional<std::string> api_id) {
  std::string user = api_user.value_or("anonymous");
  std::string id = api_id.value_or("default");
  return spawn_awaitable([user, id](TaskScope& scope) -> runtime::Task<PyRef> {
    auto [config, handle] = co_await task_setup();
    int32_t answer = co_await handle.original_call_terminated(user, id);
    // The int32 answer becomes a Python int; PyRef::steal takes over the new reference from
    // PyLong_FromLong.
    co_return scope.python([&] { return PyRef::steal(PyLong_FromLong(answer)); });
  });
}

}  // namespace

void bind_obo(nb::module_& m) {
  // mime_type stays in the signature for callers but is never converted or passed on.
  m.def("request_obo", &request_obo, nb::arg("chunk"), nb::arg("chunk_dict"), nb::arg("mime_type") = nb::none(),
        nb::arg("api_user") = nb::none(), nb::arg("api_id") = nb::none(),
        nb::sig("def request_obo(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)"),
        "OBO decision for a chunk going towards an API.\n\n"
        "chunk_dict maps nmer (int) to its bytes. Returns an awaitable resolving to a dict with\n"
        "\"obo.user.name\", \"obo.api.id\" and, when some nmers must be hidden, \"obo.redact.nmers\".");
  m.def("response_obo", &response_obo, nb::arg("chunk"), nb::arg("chunk_dict"), nb::arg("mime_type") = nb::none(),
        nb::arg("api_user") = nb::none(), nb::arg("api_id") = nb::none(), nb::arg("obo_user") = nb::none(),
        nb::arg("obo_api") = nb::none(),
        nb::sig("def response_obo(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, "
                "obo_api=None)"),
        "OBO decision for a chunk coming back from an API.\n\n"
        "Returns an awaitable resolving to the same dict as request_obo.");
  // Both parameters default to None, which becomes anonymous and default.
  m.def("original_call_terminated", &original_call_terminated, nb::arg("api_user") = nb::none(),
        nb::arg("api_id") = nb::none(), nb::sig("def original_call_terminated(api_user=None, api_id=None)"),
        "Tells the database that the original call of api_id has ended.\n\n"
        "Returns an awaitable resolving to the database's integer answer (0 when unavailable).");
}

}  // namespace zarvo::py
