// How failures leave the module: one catch per entry point that hands the exception back to the
// interpreter unchanged and adds a traceback entry with the function's name.
#pragma once

#include "module/prelude.hpp"

#include <exception>
#include <new>

namespace corvane {

// Adds one traceback entry named `funcname` to the exception that is currently set.
void add_traceback_entry(const char* funcname, const char* filename, int line, PyObject* globals);

// Turns the C++ exception being handled into the interpreter's pending exception.
void restore_as_python_error();

// Runs `body` and returns its result as a new reference; on failure leaves the exception set,
// adds the traceback entry and returns nullptr.
template <class Body>
PyObject* guarded(const char* funcname, const char* filename, int line, PyObject* globals,
                  Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (...) {
    restore_as_python_error();
  }
  add_traceback_entry(funcname, filename, line, globals);
  return nullptr;
}

}  // namespace corvane

namespace corvane {

// Converts whatever C++ exception is being handled into a py::error_already_set.
[[noreturn]] void rethrow_as_python_error();

// While alive, `failure` is the exception being handled on this thread, as inside a Python
// `except` clause: anything raised meanwhile carries it as its context.
class HandlingScope {
 public:
  explicit HandlingScope(const py::error_already_set& failure);
  ~HandlingScope();
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  PyObject *saved_type_, *saved_value_, *saved_tb_;
};

// The `with` statement over a context manager: exit looked up first, then enter (its value is
// discarded); exit receives the failure of the body, and a true answer suppresses it.
template <class Body>
void with_context(const py::object& manager, Body&& body);

}  // namespace corvane

#include "module/context.hpp"
