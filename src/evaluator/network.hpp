// A rebuilt network: a chain of dense layers and activations, evaluated in float32.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "evaluator/activation.hpp"

namespace corvane::evaluator {

// Keras' Dense: y = activation(x · kernel + bias), the product summed in input order.
struct DenseLayer {
  std::size_t inputs = 0;
  std::size_t units = 0;
  std::vector<float> kernel;  // inputs × units, row-major (Keras' kernel layout)
  std::vector<float> bias;    // units values, or empty without use_bias
  Activation activation = Activation::linear;
};

// Keras' Activation layer (and the activation part of nothing else).
struct ActivationLayer {
  Activation activation = Activation::linear;
};

using Step = std::variant<DenseLayer, ActivationLayer>;

// rows × inputs → rows × units for one dense layer (row-major, float32 throughout).
void dense_forward(const DenseLayer& layer, const float* in, std::size_t rows, float* out);

class Network {
 public:
  Network(std::size_t inputs, std::vector<Step> steps);

  std::size_t inputs() const { return inputs_; }
  std::size_t outputs() const { return outputs_; }
  // One line per step, e.g. "Dense 7->16 tanh".
  std::vector<std::string> summary() const;

  // Predicts `rows` rows of outputs() values from `rows` rows of inputs() values (row-major).
  void predict(const float* x, std::size_t rows, float* y) const;

 private:
  std::size_t inputs_;
  std::size_t outputs_;
  std::size_t widest_;
  std::vector<Step> steps_;
};

}  // namespace corvane::evaluator
