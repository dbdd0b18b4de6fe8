// Runs the chain over a block, a slice of rows at a time so that the intermediate values of a
// slice stay in the cache whatever the block's length.
#include "evaluator/network.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace corvane::evaluator {

namespace {

constexpr std::size_t slice_rows = 256;

// Only a Dense changes the number of values per row; an activation passes `before` through.
std::size_t width_after(const Step& step, std::size_t before) {
  if (const auto* dense = std::get_if<DenseLayer>(&step)) return dense->units;
  return before;
}

}  // namespace

// `outputs_` serves as the running width and ends as the last layer's. `widest_` counts the input
// too, because predict copies it into the same buffers: 7->16->3 gives outputs 3 and widest 16.
Network::Network(std::size_t inputs, std::vector<Step> steps)
    : inputs_(inputs), outputs_(inputs), widest_(inputs), steps_(std::move(steps)) {
  for (const Step& step : steps_) {
    outputs_ = width_after(step, outputs_);
    widest_ = std::max(widest_, outputs_);
  }
}

std::vector<std::string> Network::summary() const {
  std::vector<std::string> lines;
  for (const Step& step : steps_) {
    std::visit([&](const auto& layer) {
      using Layer = std::decay_t<decltype(layer)>;
      // The test must be made at compile time, as ActivationLayer has no inputs, units or bias to
      // name.
      if constexpr (std::is_same_v<Layer, DenseLayer>) {
        lines.push_back("Dense " + std::to_string(layer.inputs) + "->" +
                        std::to_string(layer.units) + " " +
                        std::string(activation_name(layer.activation)) +
                        (layer.bias.empty() ? " (no bias)" : ""));
      } else {
        lines.push_back("Activation " + std::string(activation_name(layer.activation)));
      }
    }, step);
  }
  return lines;
}

void Network::predict(const float* x, std::size_t rows, float* y) const {
  // Both buffers get the widest size because the swap below makes each of them input and output in
  // turn.
  std::vector<float> a(slice_rows * widest_), b(slice_rows * widest_);
  for (std::size_t start = 0; start < rows; start += slice_rows) {
    // The last slice may be shorter: 600 rows run as 256, 256 and 88.
    const std::size_t n = std::min(slice_rows, rows - start);
    std::memcpy(a.data(), x + start * inputs_, n * inputs_ * sizeof(float));
    std::size_t width = inputs_;
    for (const Step& step : steps_) {
      if (const auto* dense = std::get_if<DenseLayer>(&step)) {
        // Needs a second buffer, since dense_forward clears its output row while the input row is
        // still to be read.
        dense_forward(*dense, a.data(), n, b.data());
        apply_activation(dense->activation, b.data(), n, dense->units);
        std::swap(a, b);
        width = dense->units;
      } else {
        apply_activation(std::get<ActivationLayer>(step).activation, a.data(), n, width);
      }
    }
    // After the last step `a` holds the result with exactly `outputs_` values per row.
    std::memcpy(y + start * outputs_, a.data(), n * outputs_ * sizeof(float));
  }
}

}  // namespace corvane::evaluator
