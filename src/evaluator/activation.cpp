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

// Eigen's float exp, which TensorFlow's Exp evaluates: range reduction to [-ln 2 / 2, ln 2 / 2],
// a degree-6 polynomial, scaled by 2^m; 0 below -104. Without fused multiply-add.
float exp_polynomial(float x) {
  if (std::isnan(x)) return x;
  if (x < -104.0f) return 0.0f;
  const float capped = x > 88.723f ? 88.723f : x;
  const float m = std::floor(capped * 1.44269504088896341f + 0.5f);
  float r = m * -0.693359375f + capped;
  r = m * 2.12194440e-4f + r;
  const float r2 = r * r;
  float p_even = r2 * 1.37449637986719608306884765625e-3f + 4.166965186595916748046875e-2f;
  const float p_odd = r2 * 8.36894474923610687255859375e-3f + 0.16666518151760101318359375f;
  p_even = r2 * p_even + 0.49999988079071044921875f;
  const float p_low = r + 1.0f;
  float y = r * p_odd + p_even;
  y = r2 * y + p_low;
  y = std::ldexp(y, static_cast<int>(m));
  return y > x ? y : x;
}

// Eigen's packet logistic, which TensorFlow's Sigmoid evaluates over a block: exp(x/2) by range
// reduction and a degree-5 polynomial, squared, then e / (1 + e); 0 below -104, x capped where
// the result is exactly 1. Without fused multiply-add, as TensorFlow's element-wise kernels are.
float sigmoid(float x) {
  if (std::isnan(x)) return x;
  if (x < -104.0f) return 0.0f;
  float h = (x > 16.6355324f ? 16.6355324f : x) * 0.5f;
  const float m = std::floor(h * 1.44269504088896341f + 0.5f);
  float r = m * -0.693359375f + h;
  r = m * 2.12194440e-4f + r;
  const float r2 = r * r;
  const float p_even = r2 * 4.1898667812347412109375e-2f + 0.49999141693115234375f;
  const float p_odd = r2 * 8.33471305668354034423828125e-3f + 0.16666877269744873046875f;
  const float p_low = r + 1.0f;
  float p = r * p_odd + p_even;
  p = r2 * p + p_low;
  float e = std::ldexp(p, static_cast<int>(m));
  e = e * e;
  return e / (1.0f + e);
}

// Eigen's float tanh, which TensorFlow's Tanh evaluates: a [9/8] rational function of the input
// clamped where it reaches 1 exactly, built without fused multiply-add as TensorFlow's element-wise
// kernels are. Branch-free, so the loop over a block vectorises.
float tanh_rational(float a) {
  constexpr float clamp = 7.90738964080810547f;
  const float x = a > clamp ? clamp : (a < -clamp ? -clamp : a);  // NaN passes
  const float x2 = x * x;
  const float x3 = x2 * x;
  float p = 1.394553628e-8f;
  p = p * x2 + 2.102733560e-5f;
  p = p * x2 + 3.520756727e-3f;
  p = p * x2 + 1.340216100e-1f;
  float q = 8.015776984e-7f;
  q = q * x2 + 3.326951409e-4f;
  q = q * x2 + 2.597254514e-2f;
  q = q * x2 + 4.673548340e-1f;
  q = q * x2 + 1.0f;
  p = x3 * p + x;
  return p / q;
}

// tf.math.softplus: the identity above -threshold and exp below threshold, where log1p(exp(x))
// equals them in float32.
float softplus(float x) {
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
    case Activation::relu:
      return x < 0.0f ? 0.0f : x;  // NaN stays NaN, as in tf.nn.relu
    case Activation::tanh:
      return tanh_rational(x);
    case Activation::sigmoid:
      return sigmoid(x);
    case Activation::elu:
      return x > 0.0f ? x : std::expm1(x);
    case Activation::selu:
      return x > 0.0f ? selu_scale * x : (selu_scale * selu_alpha) * std::expm1(x);
    case Activation::softplus:
      return softplus(x);
    case Activation::softsign:
      return x / (1.0f + std::fabs(x));
    case Activation::hard_sigmoid: {
      // tf-keras' backend.hard_sigmoid: multiply, add, then clip_by_value (NaN passes).
      const float y = x * 0.2f + 0.5f;
      return y < 0.0f ? 0.0f : (y > 1.0f ? 1.0f : y);
    }
    case Activation::exponential:
      return exp_polynomial(x);
    case Activation::swish:
      return x * sigmoid(x);
    case Activation::gelu:
      return 0.5f * x * std::erfc(-x * 0.7071067811865476f);
    case Activation::mish:
      return x * tanh_rational(softplus(x));
    case Activation::leaky_relu:
      return x > 0.0f ? x : x * 0.2f;  // tf.nn.leaky_relu's alpha
    case Activation::linear:
    case Activation::softmax:
    case Activation::log_softmax:
      break;
  }
  return x;
}

// tf.nn.softmax and tf.nn.log_softmax along one row: shifted by the row's maximum.
void on_row(Activation activation, float* row, std::size_t width) {
  float top = -std::numeric_limits<float>::infinity();
  bool nan = false;
  for (std::size_t j = 0; j < width; ++j) {
    nan = nan || std::isnan(row[j]);
    top = std::max(top, row[j]);
  }
  if (nan) {
    std::fill(row, row + width, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  float sum = 0.0f;
  for (std::size_t j = 0; j < width; ++j) sum += std::exp(row[j] - top);
  if (activation == Activation::softmax) {
    for (std::size_t j = 0; j < width; ++j) row[j] = std::exp(row[j] - top) / sum;
  } else {
    const float log_sum = std::log(sum);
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
  if (activation == Activation::tanh) {
    // The networks' usual hidden activation: a loop of its own, which the compiler vectorises.
    for (std::size_t i = 0; i < count; ++i) values[i] = tanh_rational(values[i]);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) values[i] = on_value(activation, values[i]);
}

}  // namespace corvane::evaluator
