// Model data assembly: the point rows split by type code into the input and output sample
// matrices, the evaluation run, and the result completed with the samples and the route taken.
#include "acquisition/model_data.hpp"

#include "acquisition/arrays.hpp"
#include "acquisition/text.hpp"

namespace corvane {
namespace {

// The rows whose type code is exactly `code`, in position order; `row_at` yields the row of a
// position as a plain list.
template <class RowAt>
py::list rows_with_code(const py::list& d_type, const char* code, RowAt&& row_at) {
  py::list rows;
  for (py::handle pair : d_type) {
    if (!equals_text(pair[py::int_(1)], code)) continue;
    rows.append(row_at(pair[py::int_(0)]));
  }
  return rows;
}

// np.array(rows).T: one row per sample, one column per selected point.
py::object sample_matrix(const Namespace& ns, const py::list& rows) {
  return ns["np"].attr("array")(rows).attr("T");
}

// The rows of one type code, taken from the nested lists `rows` of NumPy's own matrix `array`.
struct Selection {
  py::list rows;       // the selected rows as plain lists
  py::list positions;  // their positions
};

Selection select_rows(const py::list& d_type, const char* code, py::handle rows) {
  Selection selection;
  for (py::handle pair : d_type) {
    if (!equals_text(pair[py::int_(1)], code)) continue;
    py::object position = pair[py::int_(0)];
    selection.rows.append(rows[position]);
    selection.positions.append(position);
  }
  return selection;
}

// sample_matrix of the selection, by one array selection where `array` allows it.
py::object selected_matrix(const Namespace& ns, py::handle array, const Selection& selection) {
  py::object np = ns["np"];
  if (!selection.positions.empty() && round_trip_matrix(np, array)) {
    return selected_rows_transposed(array, selection.positions);
  }
  return np.attr("array")(selection.rows).attr("T");
}

py::object evaluate(const Namespace& ns, const ModelMembers& model, py::handle inputs,
                    py::handle outputs) {
  return ns["main"](model.mms1, model.mms2, inputs, outputs, model.filename, model.weight);
}

}  // namespace

ModelMembers decode_model(const Namespace& ns, py::handle model_text) {
  py::object loads = ns["json"].attr("loads");
  py::object res = loads(model_text);
  ModelMembers model;
  model.weight = res["weight"];
  model.filename = res["filename"];
  model.mms1 = res["mms1"];
  model.mms2 = res["mms2"];
  return model;
}

py::object assemble_cleaned(const Namespace& ns, py::handle origndata, py::handle datatype,
                            const ModelMembers& model) {
  py::list d_type = enumerate_list(split_text(datatype, ','));
  if (numpy_array(ns["np"], origndata)) {
    // NumPy's tolist() gives equal lists every time, so one of them serves every row and
    // "sampleData"; nothing the host sees holds its rows.
    py::object rows = origndata.attr("tolist")();
    Selection outputs = select_rows(d_type, "1", rows);
    Selection inputs = select_rows(d_type, "0", rows);
    py::object input_matrix = selected_matrix(ns, origndata, inputs);
    py::object output_matrix = selected_matrix(ns, origndata, outputs);
    py::object result = evaluate(ns, model, input_matrix, output_matrix);
    result["sampleData"] = rows;
    result["CleanOrNot"] = py::bool_(true);
    return result;
  }
  // Each selected row is taken from a fresh tolist() of the whole array.
  auto row_at = [&](py::handle position) -> py::object {
    return origndata.attr("tolist")()[position];
  };
  py::list y_data = rows_with_code(d_type, "1", row_at);
  py::list x_data = rows_with_code(d_type, "0", row_at);
  py::object inputs = sample_matrix(ns, x_data);
  py::object outputs = sample_matrix(ns, y_data);

  py::object result = evaluate(ns, model, inputs, outputs);
  result["sampleData"] = origndata.attr("tolist")();
  result["CleanOrNot"] = py::bool_(true);
  return result;
}

py::object assemble_history(const Namespace& ns, py::handle data_x, py::handle origndata,
                            py::handle datatype, const ModelMembers& model) {
  py::list d_type = enumerate_list(split_text(datatype, ','));
  // From here on the plain nested lists stand in for the array.
  py::object rows = origndata.attr("tolist")();
  py::object outputs;
  if (numpy_array(ns["np"], origndata)) {
    outputs = selected_matrix(ns, origndata, select_rows(d_type, "1", rows));
  } else {
    auto row_at = [&](py::handle position) -> py::object { return rows[position]; };
    outputs = sample_matrix(ns, rows_with_code(d_type, "1", row_at));
  }

  py::object result = evaluate(ns, model, data_x, outputs);
  result["sampleData"] = rows;
  result["CleanOrNot"] = py::bool_(false);
  return result;
}

}  // namespace corvane
