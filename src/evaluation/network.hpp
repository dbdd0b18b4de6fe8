// Network rebuild and prediction: weight conversion, build from the JSON definition, weight load
// and the batched prediction.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Replaces every entry of `weight` in place by np.array of it.
void convert_weights(const Namespace& ns, py::handle weight);

// Checks what model_from_json returned. Recent Keras 2 releases hand back text instead of a
// model for a JSON string literal (and for an unknown class name) where older ones raised; a
// TypeError restores the rejection that the evaluation run's second build attempt answers.
py::object built_model(py::object returned);

// set_weights(weight) on the rebuilt model.
void load_weights(py::handle model, py::handle weight);

// predict(normal_data, batch_size=100, verbose=0).
py::object predict(py::handle model, py::handle normal_data);

}  // namespace corvane
