// The set-up both evaluating functions begin with: scalers rebuilt, weights converted, inputs
// scaled.
#pragma once

#include "evaluation/scaler_rebuild.hpp"

namespace corvane {

struct EvaluationSetup {
  Scalers scalers;
  py::object normal_data;  // the inputs in the network's scaled units
};

// In this order: the scalers rebuilt (rebuild_scalers), every entry of `weight` replaced in place
// by np.array of it, and `normal_data`, the input scaler's transform of `x_data` as passed.
EvaluationSetup set_up_evaluation(const Namespace& ns, py::handle mms1, py::handle mms2,
                                  py::handle x_data, py::handle weight, ThirdScaler third);

}  // namespace corvane
