// Text operations of the acquisition steps, each behaving exactly as the host's own str methods.
#include "acquisition/text.hpp"

#include "module/signal_poll.hpp"

namespace corvane {
namespace {

// Takes over the new reference a C API call returns, so the wrapper releases it exactly once. Null
// means the call failed with the Python error already set, and that error is rethrown as a C++
// exception.
template <class T = py::object>
T steal_or_throw(PyObject* created) {
  if (created == nullptr) throw_python_error();
  return py::reinterpret_steal<T>(created);
}

}  // namespace

py::object split_text(py::handle text, char sep) {
  py::str separator(std::string(1, sep));
  // The check is for exact str: a subclass may override the method, so it takes the attribute call
  // along with every other type. In the direct call below, -1 sets no limit on the number of
  // splits.
  if (!PyUnicode_CheckExact(text.ptr())) return text.attr("split")(separator);
  return steal_or_throw(PyUnicode_Split(text.ptr(), separator.ptr(), -1));
}

py::object replace_text(py::handle text, const char* old, const char* replacement) {
  py::str from(old), to(replacement);
  if (!PyUnicode_CheckExact(text.ptr())) return text.attr("replace")(from, to);
  return steal_or_throw(PyUnicode_Replace(text.ptr(), from.ptr(), to.ptr(), -1));
}

bool equals_text(py::handle value, const char* text) {
  py::str other(text);
  return is_true(steal_or_throw(PyObject_RichCompare(value.ptr(), other.ptr(), Py_EQ)));
}

py::str format_text(py::handle value) {
  py::str empty("");
  return steal_or_throw<py::str>(PyObject_Format(value.ptr(), empty.ptr()));
}

py::list enumerate_list(py::handle items) {
  py::list pairs;
  Py_ssize_t position = 0;
  SignalPoll poll;
  for (py::handle item : items) {
    poll.step();
    pairs.append(py::make_tuple(py::int_(position), item));
    ++position;
  }
  return pairs;
}

// Works byte by byte, so a character of several UTF-8 bytes gives one escape per byte: "é" is C3
// A9 and becomes "%C3%A9". Existing content of `out` is kept.
void append_quoted(std::string& out, std::string_view utf8) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : utf8) {
    // Plain char may be signed. Without this cast a byte such as 0xC3 would be negative, and the
    // shift below would index outside `hex`.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble first: "/" is 0x2F, so hex[2] and hex[15] give "%2F".
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
}

py::object quoted(py::handle value) {
  if (!PyUnicode_CheckExact(value.ptr())) {
    // Only plain text is encoded here; anything else keeps the library's own rules.
    py::object quote = py::module_::import("urllib.parse").attr("quote");
    return quote(value, py::arg("safe") = "");
  }
  std::string out;
  append_quoted(out, utf8_view(value));
  return py::str(out);
}

// The view borrows the UTF-8 buffer cached inside the str, so it must not outlive `text`. The
// explicit size keeps embedded NUL characters.
std::string_view utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) throw_python_error();
  return {bytes, static_cast<std::size_t>(size)};
}

}  // namespace corvane
