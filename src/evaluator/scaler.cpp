// Min-max scaling with the same operations, order and precisions as scikit-learn's transforms.
#include "evaluator/scaler.hpp"

#include "evaluator/failures.hpp"

namespace corvane::evaluator {

namespace {

// Reads one list of the record into doubles of its own, so the scaler keeps no reference to Python
// objects.
std::vector<double> entry(py::handle record, const std::string& which, const char* key) {
  if (!py::isinstance<py::dict>(record)) throw BadDocument(which + ": not a JSON object");
  py::dict mapping = py::reinterpret_borrow<py::dict>(record);
  if (!mapping.contains(key)) throw BadDocument(which + ": no \"" + key + "\"");
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(mapping[key]);
  if (!values) throw py::error_already_set();
  // A single number has no dimensions and a nested list has two, so both are refused here.
  if (values.ndim() != 1) throw BadDocument(which + ": \"" + key + "\" is not a list of numbers");
  return std::vector<double>(values.data(), values.data() + values.size());
}

}  // namespace

Scaler read_scaler(py::handle record, const std::string& which) {
  Scaler scaler{entry(record, which, "min_"), entry(record, which, "scale_")};
  // width() looks at `scale` alone and the loops below index `min` with it, so unequal lengths
  // would read past the end of the shorter list.
  if (scaler.min.size() != scaler.scale.size()) {
    throw BadDocument(which + ": \"min_\" has " + std::to_string(scaler.min.size()) +
                      " values, \"scale_\" " + std::to_string(scaler.scale.size()));
  }
  return scaler;
}

void scale(const Scaler& scaler, const double* x, std::size_t rows, double* out) {
  const std::size_t width = scaler.width();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      // With scale 0.5 and min -1, a value of 3 becomes 1.5 and then 0.5.
      double v = x[i * width + j] * scaler.scale[j];
      v += scaler.min[j];
      out[i * width + j] = v;
    }
  }
}

void scale_to_network(const Scaler& scaler, const double* x, std::size_t rows, float* out) {
  const std::size_t width = scaler.width();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      double v = x[i * width + j] * scaler.scale[j];
      v += scaler.min[j];
      // The only rounding to float32 comes after both steps; rounding the product first could
      // change the last digit.
      out[i * width + j] = static_cast<float>(v);
    }
  }
}

void unscale_network_output(const Scaler& scaler, const float* y, std::size_t rows, double* out) {
  const std::size_t width = scaler.width();
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      // NumPy subtracts a float64 from a float32 array in place by computing in double and storing
      // a float, which the casts repeat. With min -1 and scale 0.5, 0.5 becomes 1.5 here and 3
      // after the division.
      const float shifted = static_cast<float>(static_cast<double>(y[i * width + j]) - scaler.min[j]);
      // The output is typed double but holds values already rounded to float32.
      out[i * width + j] = static_cast<float>(static_cast<double>(shifted) / scaler.scale[j]);
    }
  }
}

}  // namespace corvane::evaluator
