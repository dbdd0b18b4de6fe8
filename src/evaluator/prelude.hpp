// Common ground that every file of the native evaluator reads first: pybind11 and its arrays.
//
// The Corvane module's prelude swaps the macro through which pybind11 drops references, for
// threads that the interpreter ends while they wait for its lock. The evaluator never gives the
// lock up (a block is a few microseconds to milliseconds of arithmetic), so no thread can be ended
// inside it and plain pybind11 serves. The build reads this file first in every translation unit
// of the evaluator and refuses any other `#include <pybind11/...>` in src/evaluator/
// (cmake/include_rule.cmake).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

namespace py = pybind11;
