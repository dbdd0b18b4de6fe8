// The one request of the cleaning path: items, time pieces, constraint and the fixed sampling
// period, sent to the cleaning service, whose answer becomes one row of cleaned samples per point.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Composes and sends the query; returns `origndata`, np.array of the rows of "ClearData".
py::object query_cleaning_service(const Namespace& ns, py::handle points, py::handle dead,
                                  py::handle limit, py::handle uplower, py::handle condition,
                                  py::handle times, py::handle interval);

}  // namespace corvane
