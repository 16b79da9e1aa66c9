/* The zarvo_guard module that Python imports. The module itself lives in pyzarvo's library, whose
 * worker runtime, bridge and configuration it shares; this loader imports pyzarvo and hands the
 * initialisation over to that library's PyInit_zarvo_guard. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

using init_function = PyObject* (*)();

PyMODINIT_FUNC PyInit_zarvo_guard(void) {
  PyObject* core = PyImport_ImportModule("pyzarvo");
  if (core == nullptr) return NULL;
  PyObject* file = PyObject_GetAttrString(core, "__file__");
  Py_DECREF(core);
  if (file == nullptr) return NULL;
  const char* path = PyUnicode_AsUTF8(file);
  if (path == nullptr) {
    Py_DECREF(file);
    return NULL;
  }
  /* pyzarvo's library is loaded already: this only looks it up. */
  void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  Py_DECREF(file);
  if (library == nullptr) {
    PyErr_Format(PyExc_ImportError, "zarvo_guard: pyzarvo's library is not loaded (%s)", dlerror());
    return NULL;
  }
  init_function init = reinterpret_cast<init_function>(dlsym(library, "PyInit_zarvo_guard"));
  if (init == nullptr) {
    PyErr_SetString(PyExc_ImportError, "zarvo_guard: this pyzarvo build does not contain the guard");
    dlclose(library);
    return NULL;
  }
  /* The library stays loaded through pyzarvo's own reference. */
  dlclose(library);
  return init();
}
