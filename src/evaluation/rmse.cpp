// The error index: a TensorFlow tensor for the root-mean-square difference of two blocks,
// returned unevaluated.
#include "module/functions.hpp"

namespace corvane {

py::object rmse(const Namespace& ns, py::handle y_true, py::handle y_pred) {
  py::object sqrt = ns["backend"].attr("sqrt");
  py::object mean = ns["backend"].attr("mean");
  py::object mean_squared_error = ns["tf"].attr("keras").attr("losses").attr("mean_squared_error");
  py::object per_sample = mean_squared_error(y_true, y_pred);
  py::object overall = mean(per_sample, py::arg("axis") = -1);
  return sqrt(overall);
}

}  // namespace corvane
