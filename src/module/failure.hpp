// How failures leave the module: C++ failures turned into the interpreter's exceptions, the one
// catch per entry point that adds a traceback entry, and the state of a Python `except` clause.
#pragma once

#include "module/prelude.hpp"

#include <exception>

namespace corvane {

// Inside a catch-all: whether what is being handled is no C++ exception, such as the forced
// unwinding with which pthread_exit ends a thread (the interpreter ends its daemon threads that
// way at shutdown). It has no object to catch by type and must go on: glibc aborts the process
// when a catch swallows it.
inline bool handling_foreign_unwind() { return !std::current_exception(); }

// Turns the C++ exception being handled into a py::error_already_set: a Python failure unchanged,
// any other C++ failure as the matching Python exception. Foreign unwinding goes on unchanged.
[[noreturn]] void rethrow_as_python_error();

// Runs `body` so that whatever C++ failure it throws leaves as a py::error_already_set.
template <class Body>
decltype(auto) python_errors_only(Body&& body) {
  try {
    return body();
  } catch (...) {
    if (handling_foreign_unwind()) throw;
    rethrow_as_python_error();
  }
}

// Adds one traceback entry named `funcname` to the exception that is currently set.
void add_traceback_entry(const char* funcname, const char* filename, int line, PyObject* globals);

// Runs `body` and returns its result as a new reference; on failure leaves the exception set,
// adds the traceback entry and returns nullptr.
template <class Body>
PyObject* guarded(const char* funcname, const char* filename, int line, PyObject* globals,
                  Body&& body) {
  try {
    return python_errors_only(body).release().ptr();
  } catch (py::error_already_set& failure) {
    failure.restore();
  }
  add_traceback_entry(funcname, filename, line, globals);
  return nullptr;
}

// A caught Python failure kept as plain objects once its catch has ended, to be raised again
// later. A py::error_already_set kept alive across further calls would take the interpreter lock
// to die, which a thread being ended at shutdown cannot do.
struct CaughtFailure {
  explicit CaughtFailure(const py::error_already_set& failure);
  // Sets the failure again, unchanged, and throws it.
  [[noreturn]] void raise() const;

  py::object type, value, trace;  // trace is None when there is none
};

// While alive, `exception` is the exception being handled on this thread, as inside a Python
// `except` clause: anything raised meanwhile carries it as its context.
class HandlingScope {
 public:
  explicit HandlingScope(py::handle exception);
  ~HandlingScope();
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  py::object saved_;
};

}  // namespace corvane
