// The two ways a model document can fail to become an evaluator.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::evaluator {

// A network that the evaluator cannot compute exactly as the stored one computes (a layer class,
// an activation, a dtype policy, a graph that is not a chain). The message is one line naming the
// layer and the option; the host evaluates such a document through TensorFlow instead.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document that no route can evaluate (weights that do not fit the network, scaler records that
// do not fit it, a malformed definition). pybind11 raises it as ValueError.
class BadDocument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace corvane::evaluator
