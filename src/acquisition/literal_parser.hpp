// Reads the literal text of historian answers into host objects, as ast.literal_eval would.
#pragma once

#include "module/prelude.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The characters of a plain str of ASCII characters only, the text the native reader takes;
// nothing for any other object. The view lives as long as the str. The reader below takes views
// that are followed by a NUL character, as the characters of a str or a std::string are.
std::optional<std::string_view> ascii_view(py::handle text);

// The value of the literal text `ascii` when it is one of the forms built here: lists, tuples,
// decimal numbers, single-quoted texts without escapes, True, False and None in plain layout
// (LF or CR LF line ends). False, with nothing built, for any other text.
bool read_literal(std::string_view ascii, py::object& out);

// The common historian answer, a list or tuple of rows that are lists or tuples of at least two
// items, in the forms read_literal builds: appends the second item of every row to `samples` and
// answers true. Answers false, leaving `samples` as it was, for any other text.
bool read_row_samples(std::string_view ascii, py::list& samples);

// read_row_samples for an answer whose every sample is a float token: appends the samples, as
// the doubles the host's floats would hold, to `samples`. False, leaving `samples` as it was,
// for any other text (read_row_samples may still take it).
bool read_row_doubles(std::string_view ascii, std::vector<double>& samples);

// ast.literal_eval(text), the host's own reading, every error included.
py::object host_literal(py::handle text);

// The value of the literal `text`: read_literal's forms are built here, any other text goes to
// the host's ast.literal_eval, so unusual literals and every error (SyntaxError, ValueError, ...)
// are exactly the host's.
py::object parse_literal(py::handle text);

// read_row_samples over a str; false for text that is not plain ASCII.
bool read_row_samples(py::handle text, py::list& samples);

}  // namespace corvane
