// The `with` statement for C++ code: enter and exit calls in the interpreter's own order.
#pragma once

#include "module/failure.hpp"

#include <optional>

namespace corvane {

// The `with` statement over a context manager: exit looked up first, then enter (its value is
// discarded); exit receives the failure of the body, and a true answer suppresses it.
template <class Body>
void with_context(const py::object& manager, Body&& body) {
  py::object manager_type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
  py::object exit = manager_type.attr("__exit__");
  manager_type.attr("__enter__")(manager);
  std::optional<CaughtFailure> failure;
  try {
    python_errors_only(body);
  } catch (py::error_already_set& caught) {
    failure.emplace(caught);
  }
  if (!failure) {
    exit(manager, py::none(), py::none(), py::none());
    return;
  }
  bool suppressed;
  {
    HandlingScope handling(failure->value);
    suppressed = py::bool_(exit(manager, failure->type, failure->value, failure->trace));
  }
  if (!suppressed) failure->raise();
}

}  // namespace corvane
