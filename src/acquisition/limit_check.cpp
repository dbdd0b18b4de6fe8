// isnumber: whether every text of a sequence is a whole number in digits, minus signs anywhere.
#include "acquisition/text.hpp"
#include "module/functions.hpp"

namespace corvane {
namespace {

// `item.replace("-", "").isdigit()`. A plain str is read here, code point by code point, with
// the interpreter's own digit table (str.isdigit's, superscripts included); anything else gets
// the host's methods, so a non-text item fails as it would there.
bool digits_once_unsigned(py::handle item) {
  if (PyUnicode_CheckExact(item.ptr())) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(item.ptr());
    const int kind = PyUnicode_KIND(item.ptr());
    const void* data = PyUnicode_DATA(item.ptr());
    bool any_digit = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
      const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
      if (ch == '-') continue;
      if (!Py_UNICODE_ISDIGIT(ch)) return false;
      any_digit = true;
    }
    return any_digit;
  }
  py::object unsigned_text = item.attr("replace")(py::str("-"), py::str(""));
  py::object answer = unsigned_text.attr("isdigit")();
  const int truth = PyObject_IsTrue(answer.ptr());
  if (truth < 0) throw_python_error();
  return truth != 0;
}

}  // namespace

py::object isnumber(const Namespace&, py::handle limits) {
  bool flag = true;
  for (py::handle item : limits) {
    if (!digits_once_unsigned(item)) {
      // Later items are never looked at, so they cannot fail the call.
      flag = false;
      break;
    }
  }
  return py::bool_(flag);
}

}  // namespace corvane
