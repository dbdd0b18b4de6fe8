// The module's function table: six builtin function objects bound into the namespace.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Creates the six function objects and binds them, in table order, into `module`.
void bind_function_table(py::handle module);

}  // namespace corvane
