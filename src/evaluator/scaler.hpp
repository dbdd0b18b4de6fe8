// The stored min-max scalers, applied as scikit-learn's MinMaxScaler applies its fitted state.
#pragma once

#include "evaluator/prelude.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::evaluator {

struct Scaler {
  std::vector<double> min;    // "min_"
  std::vector<double> scale;  // "scale_"

  std::size_t width() const { return scale.size(); }
};

// The record's "min_" and "scale_" (the other three entries take no part in the transforms).
// `which` names the record in messages ("mms1", "mms2").
Scaler read_scaler(py::handle record, const std::string& which);

// transform of a float64 block (x * scale_ + min_, in float64), then rounded to float32: what
// predict hands the network.
void scale_to_network(const Scaler& scaler, const double* x, std::size_t rows, float* out);

// transform of a float64 block, kept in float64.
void scale(const Scaler& scaler, const double* x, std::size_t rows, double* out);

// inverse_transform of the network's float32 output: scikit-learn keeps the float32 array and
// subtracts min_ then divides by scale_ in place, so each of the two steps rounds to float32.
void unscale_network_output(const Scaler& scaler, const float* y, std::size_t rows, double* out);

}  // namespace corvane::evaluator
