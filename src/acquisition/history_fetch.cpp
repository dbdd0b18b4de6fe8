// get_history_value: the sampled history of named points from the historian, one request per
// point and time piece, as the input matrix and the matrix of all points.
#include "acquisition/literal_parser.hpp"
#include "acquisition/text.hpp"
#include "module/functions.hpp"

namespace corvane {
namespace {

// The body as text with every double quote removed (so a JSON-string-wrapped body reads as a
// bare one) and every null turned into the sample 0.
py::object cleaned_body(py::handle text) {
  py::object unquoted = replace_text(text, "\"", "");
  return replace_text(unquoted, "null", "0");
}

// The samples of one answer: element 1 of every row, by the host's iteration and subscription.
void append_samples(py::list& value_group, py::handle rows) {
  py::int_ sample_position(1);
  for (py::handle row : rows) value_group.append(row[sample_position]);
}

}  // namespace

py::object get_history_value(const Namespace& ns, py::handle points, py::handle time1,
                             py::handle interval, py::handle typedata) {
  py::object address = py::str("http://") + format_text(ns["config"].attr("_ULO_IP")) +
                       py::str(":9000/ulowebapi/ulotime/GetSamplingValueArrayFloat");
  py::dict headers;
  headers["Content-Type"] = "application/json;charset=utf-8";

  py::object point_array = split_text(points, ',');
  py::object time_span = split_text(time1, ';');

  py::list value_array;
  for (py::handle point : point_array) {
    py::list value_group;
    for (py::handle time : time_span) {
      py::object fields = split_text(time, ',');
      py::object st = fields[py::int_(0)];
      py::object et = fields[py::int_(1)];
      py::dict para;
      para["ItemName"] = point;
      para["StartingTime"] = st;
      para["TerminalTime"] = et;
      para["SamplingPeriod"] = interval;
      py::object get = ns["requests"].attr("get");
      py::object response = get(address, py::arg("headers") = headers, py::arg("params") = para);
      py::object body = cleaned_body(response.attr("text"));
      // Rows of the usual shape give the same samples without being built; anything else is
      // parsed whole and read row by row with the host's subscription, for the host's errors.
      if (!read_row_samples(body, value_group)) append_samples(value_group, parse_literal(body));
    }
    value_array.append(value_group);
  }

  py::object valuetrs = ns["np"].attr("array")(value_array);
  py::list typeArr = enumerate_list(split_text(typedata, ','));

  py::list data_x;
  auto all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  if (!all_rows) throw_python_error();
  for (py::handle pair : typeArr) {
    py::object position = pair[py::int_(0)];
    if (!equals_text(pair[py::int_(1)], "0")) continue;
    py::object column = valuetrs.attr("T")[py::make_tuple(all_rows, position)];
    data_x.append(column.attr("tolist")());
  }
  py::object x_data = ns["np"].attr("array")(data_x).attr("T");
  return py::make_tuple(x_data, valuetrs);
}

}  // namespace corvane
