// The activations of stored Keras 2 networks, computed in float32 as TensorFlow's kernels do.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::evaluator {

enum class Activation {
  linear, relu, tanh, sigmoid, elu, selu, softplus, softsign, hard_sigmoid, exponential, swish,
  gelu, mish, softmax, log_softmax, leaky_relu,
};

// The activation that Keras deserialises from `name` (its string form in a layer's config), or
// nothing when the name is not one of the above.
std::optional<Activation> activation_named(std::string_view name);

// The name of `activation` as Keras writes it.
std::string_view activation_name(Activation activation);

// Applies `activation` in place to `rows` rows of `width` values each (row-major); softmax and
// log_softmax act along each row, the others on each value.
void apply_activation(Activation activation, float* values, std::size_t rows, std::size_t width);

}  // namespace corvane::evaluator
