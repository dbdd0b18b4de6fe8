// The set-up both evaluating functions begin with: scalers rebuilt, weights converted, inputs
// scaled.
#include "evaluation/evaluation_setup.hpp"

#include "evaluation/network.hpp"

namespace corvane {

EvaluationSetup set_up_evaluation(const Namespace& ns, py::handle mms1, py::handle mms2,
                                  py::handle x_data, py::handle weight, ThirdScaler third) {
  EvaluationSetup setup;
  setup.scalers = rebuild_scalers(ns, mms1, mms2, third);
  convert_weights(ns, weight);
  setup.normal_data = setup.scalers.mms_x.attr("transform")(x_data);
  return setup;
}

}  // namespace corvane
