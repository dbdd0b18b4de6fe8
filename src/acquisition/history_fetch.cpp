// Placeholder until the acquisition work lands.
#include "module/prelude.hpp"

namespace corvane {

py::object get_history_value(const Namespace&, py::handle, py::handle, py::handle, py::handle) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  throw_python_error();
}

}  // namespace corvane
