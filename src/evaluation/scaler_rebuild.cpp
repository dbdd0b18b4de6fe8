// Rebuilds min-max scalers from ScalerParams records.
#include "evaluation/scaler_rebuild.hpp"

namespace corvane {

py::object construct_scaler(const Namespace& ns) { return ns["MinMaxScaler"](); }

void assign_fitted_parameters(const Namespace& ns, py::handle scaler, py::handle record) {
  for (const char* name : {"data_max_", "data_min_", "data_range_", "min_", "scale_"}) {
    py::object array = ns["np"].attr("array");
    py::object entry = record[py::str(name)];
    scaler.attr(name) = array(entry);
  }
}

}  // namespace corvane
