// Name lookup in the module namespace at the moment of use, then among the builtins.
#include "module/prelude.hpp"

namespace corvane {

py::object Namespace::operator[](const char* name) const {
  py::str key(name);
  PyObject* globals = PyModule_GetDict(module_.ptr());
  PyObject* found = PyDict_GetItemWithError(globals, key.ptr());
  if (found == nullptr && !PyErr_Occurred()) {
    found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
  }
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    }
    throw_python_error();
  }
  return py::reinterpret_borrow<py::object>(found);
}

}  // namespace corvane
