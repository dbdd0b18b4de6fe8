// Error restoration and traceback entries for the module's entry points.
#include "module/failure.hpp"

#include <frameobject.h>

namespace corvane {

void restore_as_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in Corvane");
  }
}

void add_traceback_entry(const char* funcname, const char* filename, int line, PyObject* globals) {
  // No Python code may run while an exception is pending: park it while the frame is made.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line);
  PyFrameObject* frame = nullptr;
  if (code != nullptr) {
    frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  }
  // A failure to build the entry must not replace the real exception.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame != nullptr) {
    PyTraceBack_Here(frame);
  }
  Py_XDECREF(reinterpret_cast<PyObject*>(frame));
  Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

}  // namespace corvane

namespace corvane {

void rethrow_as_python_error() {
  restore_as_python_error();
  throw py::error_already_set();
}

HandlingScope::HandlingScope(const py::error_already_set& failure) {
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
  // PyErr_SetExcInfo steals its arguments: hand it new references.
  PyErr_SetExcInfo(failure.type().inc_ref().ptr(), failure.value().inc_ref().ptr(),
                   failure.trace().inc_ref().ptr());
}

HandlingScope::~HandlingScope() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

}  // namespace corvane
