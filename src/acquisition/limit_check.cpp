// isnumber: whether every text of a sequence is a whole number in digits, minus signs anywhere.
#include "module/functions.hpp"
#include "module/signal_poll.hpp"

namespace corvane {

py::object isnumber(const Namespace&, py::handle limits) {
  py::str minus("-"), nothing("");
  SignalPoll poll;
  for (py::handle item : limits) {
    // The item's own methods, so a non-text item fails (and a subclass answers) as it would there.
    py::object unsigned_text = item.attr("replace")(minus, nothing);
    // Later items are never looked at, so they cannot fail the call.
    if (!is_true(unsigned_text.attr("isdigit")())) return py::bool_(false);
    // An endless iterable is the host's to stop, with Ctrl-C.
    poll.step();
  }
  return py::bool_(true);
}

}  // namespace corvane
