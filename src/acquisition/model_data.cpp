// Model data assembly: the point rows split by type code into the input and output sample
// matrices, the evaluation run, and the result completed with the samples and the route taken.
#include "acquisition/model_data.hpp"

#include "acquisition/arrays.hpp"
#include "acquisition/type_codes.hpp"

namespace corvane {
namespace {

// The rows of one type code, in position order; `row_at` yields the row of a position as a
// plain list.
struct Selection {
  py::list rows;       // the selected rows as plain lists
  py::list positions;  // their positions
};

template <class RowAt>
Selection select_rows(const py::list& d_type, const char* code, RowAt&& row_at) {
  Selection selection;
  for_each_coded(d_type, code, [&](py::object position) {
    selection.rows.append(row_at(position));
    selection.positions.append(position);
  });
  return selection;
}

// np.array(selection.rows).T: one row per sample, one column per selected point. When
// `origndata` is NumPy's own array (`is_array`), by one selection of it where that gives the same.
py::object sample_matrix(const Namespace& ns, bool is_array, py::handle origndata,
                         const Selection& selection) {
  py::object np = ns["np"];
  if (is_array && !selection.positions.empty() && round_trip_matrix(np, origndata)) {
    return selected_rows_transposed(origndata, selection.positions);
  }
  return np.attr("array")(selection.rows).attr("T");
}

py::object evaluate(const Namespace& ns, const ModelMembers& model, py::handle inputs,
                    py::handle outputs) {
  return ns["main"](model.mms1, model.mms2, inputs, outputs, model.filename, model.weight);
}

// `main`'s result with the samples of every point and the route taken added, in this order.
py::object completed(py::object result, py::handle sample_data, bool cleaned) {
  result["sampleData"] = sample_data;
  result["CleanOrNot"] = py::bool_(cleaned);
  return result;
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
  py::list d_type = coded_positions(datatype);
  // NumPy's tolist() gives equal lists every time, so for its own array one of them serves every
  // row and "sampleData" (nothing the host sees holds its rows). Any other object gives each
  // selected row from a fresh tolist() of the whole, and "sampleData" from one more.
  const bool is_array = numpy_array(ns["np"], origndata);
  py::object rows = is_array ? origndata.attr("tolist")() : py::none();
  auto row_at = [&](py::handle position) -> py::object {
    return is_array ? rows[position] : origndata.attr("tolist")()[position];
  };
  Selection outputs = select_rows(d_type, "1", row_at);
  Selection inputs = select_rows(d_type, "0", row_at);
  py::object input_matrix = sample_matrix(ns, is_array, origndata, inputs);
  py::object output_matrix = sample_matrix(ns, is_array, origndata, outputs);

  py::object result = evaluate(ns, model, input_matrix, output_matrix);
  return completed(result, is_array ? rows : origndata.attr("tolist")(), true);
}

py::object assemble_history(const Namespace& ns, py::handle data_x, py::handle origndata,
                            py::handle datatype, const ModelMembers& model) {
  py::list d_type = coded_positions(datatype);
  // From here on the plain nested lists stand in for the array.
  py::object rows = origndata.attr("tolist")();
  const bool is_array = numpy_array(ns["np"], origndata);
  auto row_at = [&](py::handle position) -> py::object { return rows[position]; };
  py::object output_matrix =
      sample_matrix(ns, is_array, origndata, select_rows(d_type, "1", row_at));

  py::object result = evaluate(ns, model, data_x, output_matrix);
  return completed(result, rows, false);
}

}  // namespace corvane
