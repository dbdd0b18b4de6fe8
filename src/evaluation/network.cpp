// Network rebuild and prediction steps shared by the offline test and the evaluation run.
#include "evaluation/network.hpp"

#include <cstddef>

namespace corvane {

void convert_weights(const Namespace& ns, py::handle weight) {
  const std::size_t count = py::len(weight);
  for (std::size_t i = 0; i < count; ++i) {
    py::object array = ns["np"].attr("array");
    py::int_ index(i);
    weight[index] = array(weight[index]);
  }
}

py::object built_model(py::object model) {
  if (py::isinstance<py::str>(model)) {
    PyErr_SetString(PyExc_TypeError,
                    "model_from_json() built no model: the definition decoded to text (a JSON "
                    "string literal, or a class name Keras does not know)");
    throw_python_error();
  }
  return model;
}

void load_weights(py::handle model, py::handle weight) { model.attr("set_weights")(weight); }

py::object predict(py::handle model, py::handle normal_data) {
  // verbose=0: the module writes nothing to the host's stdout (tf-keras would print a bar).
  return model.attr("predict")(normal_data, py::arg("batch_size") = 100, py::arg("verbose") = 0);
}

}  // namespace corvane
