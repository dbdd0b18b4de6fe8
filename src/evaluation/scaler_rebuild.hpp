// Min-max scalers rebuilt from their stored fitted parameters, without fitting.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// A MinMaxScaler with the library defaults (range 0 to 1, inputs copied).
py::object construct_scaler(const Namespace& ns);

// Sets data_max_, data_min_, data_range_, min_ and scale_, in this order, each to np.array of
// the record's entry of the same name.
void assign_fitted_parameters(const Namespace& ns, py::handle scaler, py::handle record);

}  // namespace corvane
