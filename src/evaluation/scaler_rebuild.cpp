// Rebuilds min-max scalers from ScalerParams records.
#include "evaluation/scaler_rebuild.hpp"

namespace corvane {
namespace {

py::object construct_scaler(const Namespace& ns) { return ns["MinMaxScaler"](); }

// These attributes stand in for a fit: transform computes x * scale_ + min_, and inverse_transform
// undoes it. For data from 10 to 30, scale_ is 0.05 and min_ is -0.5, so 20 becomes 0.5. An entry
// that cannot be read raises and ends the rebuild.
void assign_fitted_parameters(const Namespace& ns, py::handle scaler, py::handle record) {
  for (const char* name : {"data_max_", "data_min_", "data_range_", "min_", "scale_"}) {
    py::object array = ns["np"].attr("array");
    py::object entry = record[py::str(name)];
    scaler.attr(name) = array(entry);
  }
}

}  // namespace

Scalers rebuild_scalers(const Namespace& ns, py::handle mms1, py::handle mms2, ThirdScaler third) {
  Scalers scalers;
  scalers.mms_x = construct_scaler(ns);
  scalers.mms_y = construct_scaler(ns);
  scalers.mms3 = third == ThirdScaler::self_fitted ? construct_scaler(ns) : py::none();
  assign_fitted_parameters(ns, scalers.mms_x, mms1);
  assign_fitted_parameters(ns, scalers.mms_y, mms2);
  return scalers;
}

}  // namespace corvane
