// The dense layer's product and bias, in float32 as TensorFlow's MatMul then BiasAdd compute it:
// the product of each row summed over the inputs in order, the bias added after it.
#include "evaluator/network.hpp"

#include <algorithm>

namespace corvane::evaluator {

void dense_forward(const DenseLayer& layer, const float* in, std::size_t rows, float* out) {
  const std::size_t n_in = layer.inputs;
  const std::size_t n_out = layer.units;
  const float* kernel = layer.kernel.data();
  for (std::size_t i = 0; i < rows; ++i) {
    const float* x = in + i * n_in;
    float* y = out + i * n_out;
    std::fill(y, y + n_out, 0.0f);
    // Kernel rows are contiguous: the inner loop runs along the units and vectorises.
    for (std::size_t k = 0; k < n_in; ++k) {
      const float xk = x[k];
      const float* w = kernel + k * n_out;
      for (std::size_t j = 0; j < n_out; ++j) y[j] += xk * w[j];
    }
    if (!layer.bias.empty()) {
      const float* b = layer.bias.data();
      for (std::size_t j = 0; j < n_out; ++j) y[j] += b[j];
    }
  }
}

}  // namespace corvane::evaluator
