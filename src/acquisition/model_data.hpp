// Model data assembly: the point rows split by type code into the input and output sample
// matrices, the evaluation run, and the result completed with the samples and the route taken.
#pragma once

#include "module/prelude.hpp"

namespace corvane {

// The members of the request's stored model, in the order main takes the last four of them.
struct ModelMembers {
  py::object weight, filename, mms1, mms2;
};

// Decodes the "model" text with json.loads and reads its members "weight", "filename", "mms1",
// "mms2", in this order.
ModelMembers decode_model(const Namespace& ns, py::handle model_text);

// Cleaning variant: inputs and outputs both selected from the cleaned rows `origndata`.
py::object assemble_cleaned(const Namespace& ns, py::handle origndata, py::handle datatype,
                            const ModelMembers& model);

// Fallback variant: inputs as get_history_value selected them (`data_x`), outputs selected from
// the raw rows `origndata`.
py::object assemble_history(const Namespace& ns, py::handle data_x, py::handle origndata,
                            py::handle datatype, const ModelMembers& model);

}  // namespace corvane
