/*
 * Converts a Python value into a JSON value by testing its kind in a fixed order: None, bool,
 * integer-like, float-convertible, str, dict, then any other sequence, recursing into dict values
 * and sequence items. Values JSON cannot hold become JsonConversionError, with the object's repr
 * where it names one. Errors raised by the interpreter itself propagate as Python errors.
 */
#include "binding/py_to_json.hpp"

#include <cmath>
#include <fmt/format.h>

namespace zarvo::py {
namespace nb = nanobind;

namespace {

// Any failure to get a repr is cleared, so the rejection message can still be built.
std::string repr_text(nb::handle value) {
  PyObject* r = PyObject_Repr(value.ptr());
  if (r == nullptr) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  // Owning the repr keeps its UTF-8 buffer alive until it is copied into the returned string.
  nb::object owned = nb::steal(r);
  const char* text = PyUnicode_AsUTF8(r);
  if (text == nullptr) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  return text;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "inf" : "-inf";
}

}  // namespace

nlohmann::json py_value_to_json(nb::handle value) {
  PyObject* o = value.ptr();
  if (o == Py_None) return nullptr;
  // Tested before the index check because bool is an int subclass and would otherwise turn into 1
  // or 0.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyIndex_Check(o)) {
    nb::object index = nb::steal(PyNumber_Index(o));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0) {
      // Non-negative values are stored unsigned, so 5 becomes uint64_t 5 and -5 becomes int64_t
      // -5.
      if (v >= 0) return static_cast<uint64_t>(v);
      return static_cast<int64_t>(v);
    }
    // Beyond 64 bits: continue as a float below.
  }
  if (!PyUnicode_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      // Only a TypeError means the value is not a number; any other error, such as OverflowError
      // for an int beyond double range, propagates.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();  // not convertible to float: try the other kinds
    } else {
      // NaN and the infinities are rejected because JSON has no literal for them.
      if (!std::isfinite(d)) throw JsonConversionError(fmt::format("Invalid float value: {}", float_text(d)));
      return d;
    }
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) throw nb::python_error();
    return std::string(text, static_cast<size_t>(size));
  }
  if (PyDict_Check(o)) {
    nlohmann::json object = nlohmann::json::object();
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &member)) {
      if (!PyUnicode_Check(key))
        throw JsonConversionError(fmt::format("Dictionary key is not a string: {}", repr_text(key)));
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &size);
      if (name == nullptr) throw nb::python_error();
      object[std::string(name, static_cast<size_t>(size))] = py_value_to_json(member);
    }
    return object;
  }
  if (PySequence_Check(o)) {
    // PySequence_Fast gives a list or tuple, so items are read by index, and the reference keeps
    // it alive through the loop.
    nb::object items = nb::steal(PySequence_Fast(o, "sequence expected"));
    if (!items.is_valid()) throw nb::python_error();
    nlohmann::json array = nlohmann::json::array();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      array.push_back(py_value_to_json(PySequence_Fast_GET_ITEM(items.ptr(), i)));
    return array;
  }
  throw JsonConversionError(fmt::format("Unsupported Python type: {}", repr_text(value)));
}

}  // namespace zarvo::py
