// inspect.signature() for the modules' functions and methods.
//
// nanobind's function objects carry their text signature in `__nb_signature__` but nothing that
// inspect.signature() reads, so it raises ValueError for every one of them. This adds a read-only
// `__signature__` attribute to nanobind's function, method and bound-method types that builds an
// inspect.Signature from the first overload's text signature (its `\N` placeholders name entries of
// the overload's defaults tuple). The modules are built in their own nanobind domain, so other
// nanobind extensions in the process keep their types untouched. Nothing is added to the modules.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::py {

namespace nb = nanobind;

namespace signature_detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Position of the first `stop` character outside brackets and quotes at or after `from`, or npos.
inline size_t find_top_level(std::string_view s, std::string_view stops, size_t from = 0) {
  int depth = 0;
  char quote = 0;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
      --depth;
    } else if (depth == 0 && stops.find(c) != std::string_view::npos) {
      return i;
    }
  }
  return std::string_view::npos;
}

// A default as written in the text signature: `\N` names defaults[N], anything else is a literal.
inline nb::object default_value(std::string_view text, nb::handle defaults) {
  if (text.size() > 1 && text[0] == '\\' && defaults.is_valid() && !defaults.is_none())
    return nb::borrow(defaults[nb::int_(std::stoi(std::string(text.substr(1))))]);
  try {
    return nb::module_::import_("ast").attr("literal_eval")(nb::str(text.data(), text.size()));
  } catch (nb::python_error&) {
    return nb::str(text.data(), text.size());
  }
}

// inspect.Signature of a nanobind function; `bound` drops the first parameter (self).
inline nb::object signature_of(nb::handle func, bool bound) {
  nb::object inspect = nb::module_::import_("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object overload = func.attr("__nb_signature__")[0];
  std::string text = nb::cast<std::string>(overload[0]);
  nb::object defaults = overload[2];

  std::string_view sig(text);
  size_t open = sig.find('(');
  if (open == std::string_view::npos) return nb::none();
  size_t close = find_top_level(sig, ")", open + 1);
  if (close == std::string_view::npos) return nb::none();
  std::string_view params = sig.substr(open + 1, close - open - 1);
  std::string_view rest = sig.substr(close + 1);

  nb::list out;
  nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  bool skip = bound;
  while (!trim(params).empty()) {
    size_t comma = find_top_level(params, ",");
    std::string_view item = trim(params.substr(0, comma));
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    if (item == "/") {
      nb::list positional;
      for (nb::handle p : out) positional.append(p.attr("replace")(nb::arg("kind") = parameter.attr("POSITIONAL_ONLY")));
      out = positional;
      continue;
    }
    if (item == "*") {
      kind = parameter.attr("KEYWORD_ONLY");
      continue;
    }
    nb::object this_kind = kind;
    if (item.substr(0, 2) == "**") {
      this_kind = parameter.attr("VAR_KEYWORD");
      item.remove_prefix(2);
    } else if (item.substr(0, 1) == "*") {
      this_kind = parameter.attr("VAR_POSITIONAL");
      kind = parameter.attr("KEYWORD_ONLY");
      item.remove_prefix(1);
    }
    size_t eq = find_top_level(item, "=");
    std::string_view head = trim(item.substr(0, eq));
    size_t colon = find_top_level(head, ":");
    std::string_view name = trim(head.substr(0, colon));
    if (skip) {
      skip = false;
      continue;
    }
    nb::dict options;
    options["kind"] = this_kind;
    if (colon != std::string_view::npos) {
      std::string_view annotation = trim(head.substr(colon + 1));
      options["annotation"] = nb::str(annotation.data(), annotation.size());
    }
    if (eq != std::string_view::npos) options["default"] = default_value(trim(item.substr(eq + 1)), defaults);
    out.append(parameter(nb::str(name.data(), name.size()), **options));
  }
  nb::dict options;
  size_t arrow = rest.find("->");
  if (arrow != std::string_view::npos) {
    std::string_view annotation = trim(rest.substr(arrow + 2));
    options["return_annotation"] = nb::str(annotation.data(), annotation.size());
  }
  return inspect.attr("Signature")(out, **options);
}

inline void add_property(nb::handle type, nb::handle getter) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict;
  if (PyDict_GetItemString(dict, "__signature__") != nullptr) return;  // the other module did it
  nb::object property = nb::module_::import_("builtins").attr("property")(getter);
  if (PyDict_SetItemString(dict, "__signature__", property.ptr()) != 0) throw nb::python_error();
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// A signature that cannot be built reads as None, which inspect treats as absent.
template <bool Bound>
nb::object signature_or_none(nb::handle self) {
  try {
    return Bound ? signature_of(self.attr("__func__"), true) : signature_of(self, false);
  } catch (nb::python_error&) {
    return nb::none();
  }
}

}  // namespace signature_detail

// `method`: any method found in a class's __dict__. Interpreter lock held.
inline void install_signature_support(nb::handle method) {
  namespace sd = signature_detail;
  nb::object function = nb::cpp_function([] {});
  nb::object bound = method.attr("__get__")(nb::int_(0));  // any object will do to bind
  sd::add_property(Py_TYPE(function.ptr()), nb::cpp_function(&sd::signature_or_none<false>));
  sd::add_property(Py_TYPE(method.ptr()), nb::cpp_function(&sd::signature_or_none<false>));
  sd::add_property(Py_TYPE(bound.ptr()), nb::cpp_function(&sd::signature_or_none<true>));
}

}  // namespace zarvo::py
