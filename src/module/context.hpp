// The `with` statement for C++ code: enter and exit calls in the interpreter's own order.
#pragma once

#include "module/failure.hpp"

namespace corvane {

template <class Body>
void with_context(const py::object& manager, Body&& body) {
  py::object manager_type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
  py::object exit = manager_type.attr("__exit__");
  manager_type.attr("__enter__")(manager);
  try {
    try {
      body();
    } catch (py::error_already_set&) {
      throw;
    } catch (...) {
      rethrow_as_python_error();
    }
  } catch (py::error_already_set& failure) {
    int suppressed;
    {
      HandlingScope handling(failure);
      py::object trace = failure.trace() ? py::object(failure.trace()) : py::object(py::none());
      py::object answer = exit(manager, failure.type(), failure.value(), trace);
      suppressed = PyObject_IsTrue(answer.ptr());
    }
    if (suppressed < 0) throw_python_error();
    if (suppressed) return;
    throw;
  }
  exit(manager, py::none(), py::none(), py::none());
}

}  // namespace corvane
