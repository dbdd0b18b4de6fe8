// In float64, as TensorFlow computes mean_squared_error once the float32 prediction is cast to
// the measurement's float64.
#include "evaluator/block_rmse.hpp"

#include <cmath>

namespace corvane::evaluator {

namespace {

double row_mean_square(const double* p, const double* q, std::size_t width) {
  double sum = 0.0;
  for (std::size_t j = 0; j < width; ++j) {
    const double d = p[j] - q[j];
    sum += d * d;
  }
  return sum / static_cast<double>(width);
}

}  // namespace

double block_rmse(const double* p, const double* q, std::size_t rows, std::size_t width) {
  double sum = 0.0;
  for (std::size_t i = 0; i < rows; ++i) sum += row_mean_square(p + i * width, q + i * width, width);
  return std::sqrt(sum / static_cast<double>(rows));
}

void row_rmse(const double* p, const double* q, std::size_t rows, std::size_t width, double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    out[i] = std::sqrt(row_mean_square(p + i * width, q + i * width, width));
  }
}

}  // namespace corvane::evaluator
