// The error figures of a block in the output scaler's units, as the module's rmse and main's
// per-sample figure define them.
#pragma once

#include <cstddef>

namespace corvane::evaluator {

// Root of the mean over all cells of (p - q)², computed as mean over rows of the mean over the
// row's values (rmse's order); NaN when any cell is NaN.
double block_rmse(const double* p, const double* q, std::size_t rows, std::size_t width);

// Per row: root of the mean over the row's values of (p - q)² (main's "mse").
void row_rmse(const double* p, const double* q, std::size_t rows, std::size_t width, double* out);

}  // namespace corvane::evaluator
