// The rectifier layers, step by step as tf-keras computes them (each operation rounded to
// float32), so that a negative slope, a cap or a threshold gives TensorFlow's values.
#include "evaluator/network.hpp"

#include <cmath>

namespace corvane::evaluator {

namespace {

float relu(float x) { return x < 0.0f ? 0.0f : x; }  // NaN stays NaN

float leaky(float x, float alpha) { return x > 0.0f ? x : x * alpha; }

// tf-keras backend.relu(x, alpha, max_value, threshold).
float general_relu(const RectifierLayer& layer, float x) {
  const float alpha = layer.alpha;
  if (alpha != 0.0f && !layer.has_max && layer.threshold == 0.0f) return leaky(x, alpha);
  float negative_part = 0.0f;
  if (alpha != 0.0f) negative_part = relu(layer.threshold != 0.0f ? -x + layer.threshold : -x);
  bool clip_max = layer.has_max;
  float y;
  if (layer.threshold != 0.0f) {
    y = x * (x > layer.threshold ? 1.0f : 0.0f);
  } else if (layer.has_max && layer.max_value == 6.0f) {
    y = std::isnan(x) ? x : (x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x));  // tf.nn.relu6
    clip_max = false;
  } else {
    y = relu(x);
  }
  if (clip_max && !std::isnan(y)) y = y < 0.0f ? 0.0f : (y > layer.max_value ? layer.max_value : y);
  if (alpha != 0.0f) y -= alpha * negative_part;
  return y;
}

// tf-keras backend.elu(x, alpha): tf.nn.elu, its negative part scaled when alpha is not 1.
float elu(float x, float alpha) {
  const float res = x > 0.0f ? x : std::expm1(x);
  if (alpha == 1.0f) return res;
  return x > 0.0f ? res : alpha * res;
}

}  // namespace

void apply_rectifier(const RectifierLayer& layer, float* values, std::size_t rows,
                     std::size_t width) {
  using Kind = RectifierLayer::Kind;
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = values + i * width;
    for (std::size_t j = 0; j < width; ++j) {
      const float x = row[j];
      switch (layer.kind) {
        case Kind::relu:
          row[j] = general_relu(layer, x);
          break;
        case Kind::leaky_relu:
          row[j] = leaky(x, layer.alpha);
          break;
        case Kind::elu:
          row[j] = elu(x, layer.alpha);
          break;
        case Kind::thresholded_relu:
          row[j] = x * (x > layer.threshold ? 1.0f : 0.0f);
          break;
        case Kind::prelu:
          row[j] = relu(x) + (-layer.slopes[j]) * relu(-x);
          break;
      }
    }
  }
}

}  // namespace corvane::evaluator
