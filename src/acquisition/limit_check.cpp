// isnumber: whether every text of a sequence is a whole number in digits, minus signs anywhere.
#include "acquisition/text.hpp"

namespace corvane {

py::object isnumber(const Namespace&, py::handle limits) {
  bool flag = true;
  for (py::handle item : limits) {
    // The host's own methods, so a non-text item fails as it would there and every script's
    // digits (superscripts included) count exactly as str.isdigit counts them.
    py::object unsigned_text = item.attr("replace")(py::str("-"), py::str(""));
    py::object answer = unsigned_text.attr("isdigit")();
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw_python_error();
    if (!truth) {
      // Later items are never looked at, so they cannot fail the call.
      flag = false;
      break;
    }
  }
  return py::bool_(flag);
}

}  // namespace corvane
