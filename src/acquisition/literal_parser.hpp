// Reads the literal text of historian answers into host objects, as ast.literal_eval would.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// The value of the literal `text`. Lists, tuples, decimal numbers, True, False and None in
// plain ASCII layout are built here; any other text goes to the host's ast.literal_eval, so
// unusual literals and every error (SyntaxError, ValueError, ...) are exactly the host's.
py::object parse_literal(py::handle text);

// The common historian answer, a list or tuple of rows that are lists or tuples of at least two
// items, in the forms parse_literal builds itself: appends the second item of every row to
// `samples` and answers true. Answers false, leaving `samples` as it was, for any other text.
bool read_row_samples(py::handle text, py::list& samples);

}  // namespace corvane
