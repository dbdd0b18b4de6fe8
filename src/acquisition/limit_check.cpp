// Placeholder until the acquisition work lands.
#include "module/prelude.hpp"

namespace corvane {

py::object isnumber(const Namespace&, py::handle) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  throw_python_error();
}

}  // namespace corvane
