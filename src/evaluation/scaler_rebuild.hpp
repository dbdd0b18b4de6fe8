// Min-max scalers rebuilt from their stored fitted parameters, without fitting.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// The scalers of one evaluating call.
struct Scalers {
  py::object mms_x;  // input scaler, rebuilt from mms1
  py::object mms_y;  // output scaler, rebuilt from mms2
  py::object mms3;   // the offline test's scaler, fitted later on the measurement; else None
};

// Which scalers a call holds: the two stored ones, or those and the self-fitted third.
enum class ThirdScaler { none, self_fitted };

// Constructs mms_x, mms_y (and mms3), in this order, each with MinMaxScaler() and the library
// defaults (range 0 to 1, inputs copied); only then sets data_max_, data_min_, data_range_, min_
// and scale_ of mms_x from mms1 and of mms_y from mms2, each to np.array of the record's entry
// of the same name. mms3 gets nothing.
Scalers rebuild_scalers(const Namespace& ns, py::handle mms1, py::handle mms2, ThirdScaler third);

}  // namespace corvane
