// The network definition (Keras 2 JSON, decoded) and the weight list read into a Network, or
// refused: Unsupported for what the evaluator cannot compute exactly, BadDocument for what no
// route can (failures.hpp).
#pragma once

#include "evaluator/prelude.hpp"

#include "evaluator/network.hpp"

namespace corvane::evaluator {

// `definition`: the decoded JSON object that model_from_json reads (Sequential, or a functional
// Model whose layers form one chain). `weights`: the list set_weights takes, each entry an array
// or nested lists of numbers, rounded to float32 as Keras' variables hold them.
Network read_network(py::handle definition, py::handle weights);

}  // namespace corvane::evaluator
