// Network rebuild and prediction: weight conversion, build from the JSON definition, weight load
// and the batched prediction.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Replaces every entry of `weight` in place by np.array of it.
void convert_weights(const Namespace& ns, py::handle weight);

// Checks what model_from_json returned. Keras 2 releases that pass a JSON string literal
// through undecoded (handing back the text instead of a model) are answered with a TypeError,
// the rejection the evaluation run's second build attempt is there to answer.
py::object built_model(py::object returned);

// set_weights(weight) on the rebuilt model.
void load_weights(py::handle model, py::handle weight);

// predict(normal_data, batch_size=100).
py::object predict(py::handle model, py::handle normal_data);

}  // namespace corvane
