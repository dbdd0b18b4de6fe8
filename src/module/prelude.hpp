// Common ground that every feature file includes first: the object layer, the module namespace
// and interned attribute names.
//
// The one include of pybind11: its handles are compiled here with drop_reference in place of
// Py_XDECREF, which holds only while no translation unit reads a pybind11 header outside this
// file. The build reads this file first in every translation unit and refuses any other
// `#include <pybind11/...>` (cmake/include_rule.cmake); further pybind11 headers go below, next
// to pybind11.h.
#pragma once

#ifdef PYBIND11_VERSION_MAJOR
#error "module/prelude.hpp must come before any pybind11 header (docs/development/include-rule.md)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane {

// Whether this thread is being ended by the interpreter's shutdown: it then unwinds its stack
// (pthread_exit) without the interpreter lock while the main thread tears the interpreter down,
// so it must touch no interpreter state.
inline bool thread_being_ended() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() && !PyGILState_Check();  // public from 3.13, the private name gone
#else
  return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

// Stops the calling thread for good (it sleeps until the process ends).
[[noreturn]] void stop_thread_for_good();

namespace detail {

// Py_XDECREF, except in a thread being ended: freeing an object there would race with the
// teardown and can crash the process, so its references are left alone, as the interpreter's
// own C frames leave theirs.
inline void drop_reference(PyObject* object) {
  if (object == nullptr || thread_being_ended()) return;
  try {
    Py_DECREF(object);
  } catch (...) {
    // Only the forced unwinding of a thread being ended comes out of a finalizer (the interpreter
    // reports and clears a finalizer's own failures). Here it runs inside a destructor, which it
    // cannot leave without std::terminate, and swallowing it makes glibc abort the process: the
    // thread stops here instead, as later interpreter releases stop such threads themselves.
    stop_thread_for_good();
  }
}

}  // namespace detail
}  // namespace corvane

// pybind11's handles drop every reference through Py_XDECREF: the object layer, and only it, gets
// drop_reference instead.
#pragma push_macro("Py_XDECREF")
#undef Py_XDECREF
#define Py_XDECREF(op) ::corvane::detail::drop_reference(_PyObject_CAST(op))
#include <pybind11/pybind11.h>
#pragma pop_macro("Py_XDECREF")

#include <string>
#include <string_view>

namespace py = pybind11;

namespace corvane {

// The module namespace as the functions see it: every use of a bound name looks it up at that
// moment (module dict first, then the interpreter's builtins), so a host that rebinds a name
// changes what the next use gets. Nothing is cached.
class Namespace {
 public:
  explicit Namespace(py::handle module) : module_(module) {}

  // Raises NameError "name '...' is not defined" when the name is bound nowhere.
  py::object operator[](const char* name) const;

  py::handle module() const { return module_; }

 private:
  py::handle module_;
};

// Raise the Python exception that is currently set as a C++ exception, so it travels to the
// entry point's single catch.
[[noreturn]] inline void throw_python_error() { throw py::error_already_set(); }

// An attribute name interned, as the interpreter's compiled code holds its names. `attr(const
// char*)` makes a new text object per lookup, and some library objects keep every distinct name
// object they are asked for (TensorFlow's tf.compat.v1 module wrapper does), which grows without
// bound over a long-running host's calls; an interned name is one object for the whole process.
inline py::str interned(const char* name) {
  PyObject* text = PyUnicode_InternFromString(name);
  if (text == nullptr) throw_python_error();
  return py::reinterpret_steal<py::str>(text);
}

// The host's truth of `value` (its __bool__ or __len__), its error when that fails.
inline bool is_true(py::handle value) {
  return py::bool_(py::reinterpret_borrow<py::object>(value));
}

}  // namespace corvane
