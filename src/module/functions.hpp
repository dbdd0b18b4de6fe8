// The six functions of the table, as the entry points call them; each is defined in its own file
// of src/acquisition or src/evaluation.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// Arguments arrive already bound; each returns a new reference.
py::object get_history_value(const Namespace& ns, py::handle points, py::handle time1,
                             py::handle interval, py::handle typedata);
py::object rmse(const Namespace& ns, py::handle y_true, py::handle y_pred);
py::object main(const Namespace& ns, py::handle mms1, py::handle mms2, py::handle x_data,
                py::handle origndata, py::handle filepath, py::handle weight);
py::object test_offline_main(const Namespace& ns, py::handle mms1, py::handle mms2,
                             py::handle x_data, py::handle output_data, py::handle filepath,
                             py::handle weight);
py::object isnumber(const Namespace& ns, py::handle limits);
py::object clean_main(const Namespace& ns, py::handle info);

}  // namespace corvane
