// Argument binding for the function table: positional-or-keyword parameters, all required, with
// the module's own argument-error messages.
#pragma once

#include "module/prelude.hpp"

#include <array>
#include <cstddef>

namespace corvane {

// Binds `args`/`kwargs` to `count` required parameters named `names`; fills `values` with
// borrowed references. Raises TypeError (as py::error_already_set) on any mismatch.
void bind_parameters(const char* funcname, const char* const* names, std::size_t count,
                     PyObject* args, PyObject* kwargs, py::handle* values);

// Binds exactly one positional argument and no keywords; returns it borrowed.
PyObject* bind_single(const char* funcname, PyObject* args, PyObject* kwargs);

template <std::size_t N>
std::array<py::handle, N> bind(const char* funcname, const std::array<const char*, N>& names,
                               PyObject* args, PyObject* kwargs) {
  std::array<py::handle, N> bound;
  bind_parameters(funcname, names.data(), N, args, kwargs, bound.data());
  return bound;
}

}  // namespace corvane
