// Error conversion, traceback entries and the handled-exception state for the module's entry
// points.
#include "module/failure.hpp"

#include <frameobject.h>
#include <unistd.h>

#include <exception>
#include <new>

namespace corvane {

void rethrow_as_python_error() {
  if (handling_foreign_unwind()) throw;
  try {
    throw;
  } catch (py::error_already_set&) {
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in Corvane");
  }
  throw py::error_already_set();
}

void add_traceback_entry(const char* funcname, const char* filename, int line, PyObject* globals) {
  py::object frame;
  {
    // No Python code may run while an exception is pending: the failure is parked while the
    // frame is made, and put back at the end of the block, replacing any failure of making it.
    py::error_scope pending;
    auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line)));
    if (code) {
      frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals, nullptr)));
    }
  }
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

CaughtFailure::CaughtFailure(const py::error_already_set& failure)
    : type(failure.type()),
      value(failure.value()),
      trace(failure.trace() ? failure.trace() : py::none()) {}

void CaughtFailure::raise() const {
  // PyErr_Restore steals its arguments.
  PyErr_Restore(py::object(type).release().ptr(), py::object(value).release().ptr(),
                trace.is_none() ? nullptr : py::object(trace).release().ptr());
  throw py::error_already_set();
}

void stop_thread_for_good() {
  for (;;) pause();
}

HandlingScope::HandlingScope(py::handle exception)
    : saved_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
  PyErr_SetHandledException(exception.ptr());
}

HandlingScope::~HandlingScope() {
  if (!thread_being_ended()) PyErr_SetHandledException(saved_.ptr());
}

}  // namespace corvane
