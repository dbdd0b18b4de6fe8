// Text operations of the acquisition steps, each behaving exactly as the host's own str methods.
#pragma once

#include "module/prelude.hpp"

#include <string>
#include <string_view>

namespace corvane {

// `text.split(sep)`: every field kept, nothing trimmed. A plain str is split here; anything else
// gets the host's own `split` call, so its errors (or overrides) are the host's.
py::object split_text(py::handle text, char sep);

// `text.replace(old, new)`, by the same rule as split_text.
py::object replace_text(py::handle text, const char* old, const char* replacement);

// `value == text`, as the host decides it, then its truth.
bool equals_text(py::handle value, const char* text);

// `format(value, "")`: a str unchanged, a number in its ordinary decimal text.
py::str format_text(py::handle value);

// `list(enumerate(items))`: (position, item) pairs, positions from 0, by the host's iteration.
py::list enumerate_list(py::handle items);

// Appends `utf8` as `urllib.parse.quote(..., safe="")` writes it: letters, digits and "-._~"
// stay, every other byte becomes %XX (upper-case hex).
void append_quoted(std::string& out, std::string_view utf8);

// `urllib.parse.quote(value, safe="")` of any value, as a str.
py::object quoted(py::handle value);

// The UTF-8 bytes of a str; the host's UnicodeEncodeError for text that has none (surrogates).
std::string_view utf8_view(py::handle text);

}  // namespace corvane
