// get_history_value: the sampled history of named points from the historian, one request per
// point and time piece, as the input matrix and the matrix of all points.
#include "acquisition/arrays.hpp"
#include "acquisition/literal_parser.hpp"
#include "acquisition/text.hpp"
#include "acquisition/type_codes.hpp"
#include "module/functions.hpp"
#include "module/signal_poll.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// The body as text with every double quote removed (so a JSON-string-wrapped body reads as a
// bare one) and every null turned into the sample 0.
py::object cleaned_body(py::handle text) {
  py::object unquoted = replace_text(text, "\"", "");
  return replace_text(unquoted, "null", "0");
}

// The same two clean-ups over ASCII characters in one pass: a "null" completed in the output is
// the leftmost one the host's replace would find, since its "0" cannot start another.
std::string cleaned_copy(std::string_view text) {
  constexpr std::size_t kPollEvery = std::size_t{1} << 20;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % kPollEvery == kPollEvery - 1) SignalPoll::now();
    const char c = text[i];
    if (c == '"') continue;
    out.push_back(c);
    if (c == 'l' && out.size() >= 4 && std::string_view(out).substr(out.size() - 4) == "null") {
      out.resize(out.size() - 4);
      out.push_back('0');
    }
  }
  return out;
}

// The samples of one answer: element 1 of every row, by the host's iteration and subscription.
void append_samples(py::list& value_group, py::handle rows) {
  py::int_ sample_position(1);
  SignalPoll poll;
  for (py::handle row : rows) {
    poll.step();
    value_group.append(row[sample_position]);
  }
}

// One point's samples: kept as doubles while every sample so far is a float token of an answer
// the native reader knows, so that NumPy's array of them needs no host float; as the host
// objects themselves from the first sample that is not.
class SampleGroup {
 public:
  bool all_reals() const { return all_reals_; }
  std::vector<double>& reals() { return reals_; }

  // The samples as the host objects np.array would be given; from now on the group holds them.
  py::list& objects() {
    if (all_reals_) {
      for (const double real : reals_) objects_.append(py::float_(real));
      std::vector<double>().swap(reals_);
      all_reals_ = false;
    }
    return objects_;
  }

 private:
  std::vector<double> reals_;
  py::list objects_;
  bool all_reals_ = true;
};

// Reads one answer into `group`. Rows of the usual shape give their samples without being
// built; anything else is parsed whole and read row by row with the host's subscription, for the
// host's errors. Plain ASCII text is cleaned only when it holds a quote or a null, and is handed
// to the host's parser, when the native reader does not know its form, as exactly the cleaned text.
void read_answer(py::handle text, SampleGroup& group) {
  const auto ascii = ascii_view(text);
  if (!ascii) {
    py::list& value_group = group.objects();
    py::object body = cleaned_body(text);
    if (!read_row_samples(body, value_group)) append_samples(value_group, parse_literal(body));
    return;
  }
  std::string cleaned;
  std::string_view body = *ascii;
  const bool dirty = body.find('"') != body.npos || body.find("null") != body.npos;
  if (dirty) {
    cleaned = cleaned_copy(body);
    body = cleaned;
  }
  if (group.all_reals() && read_row_doubles(body, group.reals())) return;
  py::list& value_group = group.objects();
  if (read_row_samples(body, value_group)) return;
  py::object value;
  if (!read_literal(body, value)) {
    value = host_literal(dirty ? py::str(cleaned) : py::reinterpret_borrow<py::str>(text));
  }
  append_samples(value_group, value);
}

// np.array(value_array): built from the doubles where every sample of every point is one and
// the rows are of one length (NumPy's float64 matrix, as from host floats); otherwise the host
// objects go to np.array, which also rejects rows of different lengths.
py::object matrix_of_all(py::handle np, std::vector<SampleGroup>& groups) {
  const std::size_t columns = groups.front().reals().size();
  const bool reals = std::all_of(groups.begin(), groups.end(), [&](SampleGroup& group) {
    return group.all_reals() && group.reals().size() == columns;
  });
  if (reals && numpy_itself(np)) {
    std::vector<std::vector<double>> rows;
    rows.reserve(groups.size());
    for (auto& group : groups) rows.push_back(std::move(group.reals()));
    return float_matrix(np, rows, columns);
  }
  py::list value_array;
  for (auto& group : groups) value_array.append(group.objects());
  return np.attr("array")(value_array);
}

// `valuetrs.T[:, position]`, the row of `valuetrs` at `position`, by the host's subscription.
py::object column_of(py::handle valuetrs, py::handle position) {
  return valuetrs.attr("T")[py::make_tuple(py::slice(), position)];
}

// Every point's samples over every time piece: one request per point and piece, in point-major
// order, to `address`.
std::vector<SampleGroup> fetch_samples(const Namespace& ns, const py::object& address,
                                       const py::dict& headers, py::handle points, py::handle time1,
                                       py::handle interval) {
  py::object point_array = split_text(points, ',');
  py::object time_span = split_text(time1, ';');

  std::vector<SampleGroup> value_array;
  for (py::handle point : point_array) {
    SampleGroup& value_group = value_array.emplace_back();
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
      read_answer(response.attr("text"), value_group);
    }
  }
  return value_array;
}

// np.array(data_x).T of the rows of `valuetrs` whose type code is "0", each taken as
// `valuetrs.T[:, position].tolist()`. On NumPy's own matrix the rows are selected by position in
// one step; the values, element type and shape are those of np.array of the rows' tolist().
// Anything else takes each row through tolist() and np.array, as the host's objects may tell the
// difference.
// `np` is the NumPy that built `valuetrs`; the final np.array is looked up anew.
py::object input_matrix(const Namespace& ns, py::object np, const py::object& valuetrs,
                        py::handle typedata) {
  py::list typeArr = coded_positions(typedata);
  const bool select = round_trip_matrix(np, valuetrs);
  const Py_ssize_t rows = select ? matrix_rows(valuetrs) : 0;
  py::list selected;
  py::list data_x;
  for_each_coded(typeArr, "0", [&](py::object position) {
    if (!select) {
      data_x.append(column_of(valuetrs, position).attr("tolist")());
      return;
    }
    // A position past the last row fails with the host's IndexError of the subscription.
    if (!row_exists(position, rows)) column_of(valuetrs, position);
    selected.append(position);
  });
  np = ns["np"];
  if (select && !selected.empty() && round_trip_matrix(np, valuetrs)) {
    return selected_rows_transposed(valuetrs, selected);
  }
  for (py::handle position : selected) {
    data_x.append(column_of(valuetrs, position).attr("tolist")());
  }
  return np.attr("array")(data_x).attr("T");
}

}  // namespace

py::object get_history_value(const Namespace& ns, py::handle points, py::handle time1,
                             py::handle interval, py::handle typedata) {
  py::object address = py::str("http://") + format_text(ns["config"].attr("_ULO_IP")) +
                       py::str(":9000/ulowebapi/ulotime/GetSamplingValueArrayFloat");
  py::dict headers;
  headers["Content-Type"] = "application/json;charset=utf-8";

  std::vector<SampleGroup> value_array =
      fetch_samples(ns, address, headers, points, time1, interval);
  SignalPoll::now();
  py::object np = ns["np"];
  py::object valuetrs = matrix_of_all(np, value_array);
  py::object x_data = input_matrix(ns, np, valuetrs, typedata);
  return py::make_tuple(x_data, valuetrs);
}

}  // namespace corvane
