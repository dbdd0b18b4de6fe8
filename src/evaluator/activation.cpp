// Each activation in the form of TensorFlow's float32 kernel (the same operations in the same
// order, so that a value differs from TensorFlow's by the rounding of the library functions only).
#include "evaluator/activation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane::evaluator {

namespace {

// Turns activation names into enum values and back through one table, and applies a chosen
// activation in place to a row-major float block. apply_activation leaves a linear block
// untouched, hands softmax and log_softmax row by row to on_row, and sends the values of the
// others one at a time through on_value. The table is searched from the top in both directions, so
// its order matters where two names share one value. No result is kept between calls.
constexpr std::array<std::pair<std::string_view, Activation>, 17> names{{
    {"linear", Activation::linear},
    {"relu", Activation::relu},
    {"tanh", Activation::tanh},
    {"sigmoid", Activation::sigmoid},
    {"elu", Activation::elu},
    {"selu", Activation::selu},
    {"softplus", Activation::softplus},
    {"softsign", Activation::softsign},
    {"hard_sigmoid", Activation::hard_sigmoid},
    {"exponential", Activation::exponential},
    {"swish", Activation::swish},
    {"silu", Activation::swish},
    {"gelu", Activation::gelu},
    {"mish", Activation::mish},
    {"softmax", Activation::softmax},
    {"log_softmax", Activation::log_softmax},
    {"leaky_relu", Activation::leaky_relu},
}};

// For very negative x the exponential overflows to infinity and the quotient becomes 0: x = -100
// gives 1 / (1 + inf) = 0.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// tf.math.softplus: the identity above -threshold and exp below threshold, where log1p(exp(x))
// equals them in float32.
float softplus(float x) {
  // Float epsilon is about 1.19e-7, so threshold is about -15.94 + 2 = -13.94: x = 20 returns 20
  // and x = -20 returns exp(-20). NaN fails both comparisons and comes out of log1p as NaN.
  static const float threshold = std::log(std::numeric_limits<float>::epsilon()) + 2.0f;
  if (x > -threshold) return x;
  if (x < threshold) return std::exp(x);
  return std::log1p(std::exp(x));
}

// tf.nn.selu's constants, as float32.
constexpr float selu_alpha = 1.6732632423543772848170429916717f;
constexpr float selu_scale = 1.0507009873554804934193349852946f;

float on_value(Activation activation, float x) {
  switch (activation) {
    case Activation::relu: return x < 0.0f ? 0.0f : x;  // NaN stays NaN, as in tf.nn.relu
    case Activation::tanh: return std::tanh(x);
    case Activation::sigmoid: return sigmoid(x);
    case Activation::elu: return x > 0.0f ? x : std::expm1(x);
    case Activation::selu:
      return x > 0.0f ? selu_scale * x : (selu_scale * selu_alpha) * std::expm1(x);
    case Activation::softplus: return softplus(x);
    case Activation::softsign: return x / (1.0f + std::fabs(x));
    case Activation::hard_sigmoid: {
      // tf-keras' backend.hard_sigmoid: multiply, add, then clip_by_value (NaN passes).
      const float y = x * 0.2f + 0.5f;
      return y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
    }
    case Activation::exponential: return std::exp(x);
    case Activation::swish: return x * sigmoid(x);
    // erfc(-x / sqrt 2) equals 1 + erf(x / sqrt 2), but keeps its digits for very negative x,
    // where that sum would cancel to 0.
    case Activation::gelu: return 0.5f * x * std::erfc(-x * 0.7071067811865476f);
    case Activation::mish: return x * std::tanh(softplus(x));
    case Activation::leaky_relu: return x > 0.0f ? x : x * 0.2f;  // tf.nn.leaky_relu's alpha
    // apply_activation deals with these three before it calls on_value; here they would return x
    // unchanged.
    case Activation::linear:
    case Activation::softmax:
    case Activation::log_softmax: break;
  }
  return x;
}

// tf.nn.softmax and tf.nn.log_softmax along one row: shifted by the row's maximum.
void on_row(Activation activation, float* row, std::size_t width) {
  float top = -std::numeric_limits<float>::infinity();
  bool nan = false;
  for (std::size_t j = 0; j < width; ++j) {
    // std::max(top, NaN) keeps top, so a NaN has to be remembered separately.
    nan = nan || std::isnan(row[j]);
    top = std::max(top, row[j]);
  }
  if (nan) {
    std::fill(row, row + width, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  float sum = 0.0f;
  // After the shift the largest exponent in a finite row is 0, so exp cannot overflow and sum is
  // at least 1: {1000, 1000} gives sum 2 and a softmax of 0.5 each.
  for (std::size_t j = 0; j < width; ++j) sum += std::exp(row[j] - top);
  if (activation == Activation::softmax) {
    for (std::size_t j = 0; j < width; ++j) row[j] = std::exp(row[j] - top) / sum;
  } else {
    const float log_sum = std::log(sum);
    // Subtracting logarithms avoids the log of an underflowed quotient: for {0, -200}, exp(-200)
    // is 0 in float32, yet the second result is -200.
    for (std::size_t j = 0; j < width; ++j) row[j] = (row[j] - top) - log_sum;
  }
}

}  // namespace

std::optional<Activation> activation_named(std::string_view name) {
  for (const auto& [text, activation] : names) {
    if (text == name) return activation;
  }
  return std::nullopt;
}

// The first match wins, so a value looked up as "silu" is named "swish".
std::string_view activation_name(Activation activation) {
  for (const auto& [text, value] : names) {
    if (value == activation) return text;
  }
  return "linear";
}

void apply_activation(Activation activation, float* values, std::size_t rows, std::size_t width) {
  if (activation == Activation::linear) return;
  if (activation == Activation::softmax || activation == Activation::log_softmax) {
    for (std::size_t i = 0; i < rows; ++i) on_row(activation, values + i * width, width);
    return;
  }
  const std::size_t count = rows * width;
  for (std::size_t i = 0; i < count; ++i) values[i] = on_value(activation, values[i]);
}

}  // namespace corvane::evaluator
