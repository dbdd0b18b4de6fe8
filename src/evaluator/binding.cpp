// The module corvane_kit._evaluator: one class, Network, built once from the four pieces of a
// model document and evaluating blocks of rows. The Python side (corvane_kit/evaluator.py)
// decodes the document and shapes the result.
#include "evaluator/prelude.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "evaluator/block_rmse.hpp"
#include "evaluator/definition.hpp"
#include "evaluator/failures.hpp"
#include "evaluator/network.hpp"
#include "evaluator/scaler.hpp"

namespace corvane::evaluator {

namespace {

using Block = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Binds one Python class that holds a network with its input and output scalers and evaluates
// blocks of rows. The constructor reads all three and rejects scalers whose widths do not fit the
// network, so evaluate can size its buffers from the network alone. evaluate checks both blocks,
// scales the inputs, predicts in float, computes the error indices in double in scaled units, and
// returns predictions and errors in measurement units. It works in buffers of its own, so the
// members stay as the constructor left them.
std::string shape_text(const Block& block) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < block.ndim(); ++d) {
    text += (d ? ", " : "") + std::to_string(block.shape(d));
  }
  return text + (block.ndim() == 1 ? ",)" : ")");
}

// The checks scikit-learn's transform makes of a block, in its order, with its kind of error
// (ValueError): two dimensions, at least one row, the scaler's width, no infinity (NaN passes).
Block checked_block(py::handle value, std::size_t width, const char* what) {
  // Converts to C-contiguous doubles, copying when the value is not already in that form. The flat
  // scan below and the flat indexing in evaluate rely on this layout.
  Block block = Block::ensure(value);
  if (!block) throw py::error_already_set();
  if (block.ndim() != 2) {
    throw py::value_error(std::string(what) + ": expected a 2-D block (one row per sample), got shape " +
                          shape_text(block));
  }
  // Tested before the width, so a (0, 3) block for a width of 5 is reported as empty, not as
  // having the wrong columns.
  if (block.shape(0) == 0) {
    throw py::value_error(std::string(what) + ": found array with 0 sample(s) (shape=" +
                          shape_text(block) + ") while a minimum of 1 is required");
  }
  if (std::size_t(block.shape(1)) != width) {
    throw py::value_error(std::string(what) + ": " + std::to_string(block.shape(1)) +
                          " columns, the model has " + std::to_string(width));
  }
  const double* data = block.data();
  for (py::ssize_t i = 0; i < block.size(); ++i) {
    if (std::isinf(data[i])) {
      throw py::value_error(std::string(what) + " contain infinity or a value too large for "
                            "dtype('float64')");
    }
  }
  return block;
}

class Evaluator {
 public:
  Evaluator(py::handle definition, py::handle weights, py::handle mms1, py::handle mms2)
      : network_(read_network(definition, weights)),
        x_scaler_(read_scaler(mms1, "mms1")),
        y_scaler_(read_scaler(mms2, "mms2")) {
    // checked_block compares blocks with the network's widths only, while the scalers run over the
    // same data, so both widths must agree from the start.
    if (x_scaler_.width() != network_.inputs()) {
      throw BadDocument("mms1 has " + std::to_string(x_scaler_.width()) +
                        " inputs, the network takes " + std::to_string(network_.inputs()));
    }
    if (y_scaler_.width() != network_.outputs()) {
      throw BadDocument("mms2 has " + std::to_string(y_scaler_.width()) +
                        " outputs, the network gives " + std::to_string(network_.outputs()));
    }
  }

  std::size_t inputs() const { return network_.inputs(); }
  std::size_t outputs() const { return network_.outputs(); }
  std::vector<std::string> summary() const { return network_.summary(); }

  // (predictions, errors, spe, sample_rmse): predictions and errors rows × outputs in measurement
  // units (errors = prediction - measurement), spe the block's RMSE and sample_rmse each row's,
  // both in the output scaler's units.
  py::tuple evaluate(py::handle inputs_value, py::handle measured_value) const {
    const Block inputs = checked_block(inputs_value, network_.inputs(), "inputs");
    const Block measured = checked_block(measured_value, network_.outputs(), "measured outputs");
    const std::size_t rows = inputs.shape(0);
    // The error loop reads a measured value for every prediction, so the row counts must be equal;
    // a single measured row is not broadcast.
    if (std::size_t(measured.shape(0)) != rows) {
      throw py::value_error("inputs have " + std::to_string(rows) + " rows, measured outputs " +
                            std::to_string(measured.shape(0)));
    }
    const std::size_t k = network_.outputs();

    std::vector<float> scaled(rows * network_.inputs());
    scale_to_network(x_scaler_, inputs.data(), rows, scaled.data());
    std::vector<float> predicted(rows * k);
    network_.predict(scaled.data(), rows, predicted.data());

    // Widening float to double is exact, so the error indices see the float32 predictions
    // unchanged. The measurements are brought into the same scaled units in q before the two are
    // compared.
    std::vector<double> p(predicted.begin(), predicted.end());
    std::vector<double> q(rows * k);
    scale(y_scaler_, measured.data(), rows, q.data());
    const double spe = block_rmse(p.data(), q.data(), rows, k);
    py::array_t<double> sample_rmse(static_cast<py::ssize_t>(rows));
    row_rmse(p.data(), q.data(), rows, k, sample_rmse.mutable_data());

    // Both arrays stay 2-D even for one output: 4 rows with k = 1 give shape (4, 1), while
    // sample_rmse has shape (4,).
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(k)};
    py::array_t<double> predictions(shape);
    py::array_t<double> errors(shape);
    double* y = predictions.mutable_data();
    unscale_network_output(y_scaler_, predicted.data(), rows, y);
    double* e = errors.mutable_data();
    const double* m = measured.data();
    // All three blocks are row-major, so i means the same row and column in each: with k = 2, i =
    // 3 is row 1, column 1. A prediction of 12.5 against a measured 12.0 gives 0.5; a NaN
    // measurement gives NaN.
    for (std::size_t i = 0; i < rows * k; ++i) e[i] = y[i] - m[i];
    return py::make_tuple(predictions, errors, spe, sample_rmse);
  }

 private:
  // Members are initialised in this declaration order, so a failure in reading the network is
  // raised before mms1 is read, and one in mms1 before mms2.
  Network network_;
  Scaler x_scaler_;
  Scaler y_scaler_;
};

}  // namespace

}  // namespace corvane::evaluator

PYBIND11_MODULE(_evaluator, m) {
  using corvane::evaluator::Evaluator;
  m.doc() = "Native evaluator of stored Keras 2 soft-sensor networks (see corvane_kit.evaluator).";
  // Made a subclass of ValueError, so Python code that catches ValueError catches this too.
  py::register_exception<corvane::evaluator::Unsupported>(m, "Unsupported", PyExc_ValueError);
  // Python sees Evaluator under the name Network; the C++ Network is only a member inside it.
  py::class_<Evaluator>(m, "Network")
      .def(py::init<py::handle, py::handle, py::handle, py::handle>(), py::arg("definition"),
           py::arg("weights"), py::arg("mms1"), py::arg("mms2"))
      .def_property_readonly("n_inputs", &Evaluator::inputs)
      .def_property_readonly("n_outputs", &Evaluator::outputs)
      .def_property_readonly("summary", &Evaluator::summary)
      .def("evaluate", &Evaluator::evaluate, py::arg("inputs"), py::arg("measured"));
}
