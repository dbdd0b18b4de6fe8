// What a failed TensorFlow import is told beside its own message.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Adds a note (PEP 678, shown under the traceback) to the failure of `import tensorflow`: the
// installed NumPy, TensorFlow and tf-keras releases, Corvane's own ranges for them and the fix.
// The failure keeps its type and message; a note that cannot be made is left out.
void add_tensorflow_import_note(const py::error_already_set& failure);

}  // namespace corvane
