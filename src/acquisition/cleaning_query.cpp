// The one request of the cleaning path: items, time pieces, constraint and the fixed sampling
// period, sent to the cleaning service, whose answer becomes one row of cleaned samples per point.
#include "acquisition/cleaning_query.hpp"

#include "acquisition/text.hpp"
#include "module/signal_poll.hpp"

#include <string>

namespace corvane {
namespace {

constexpr const char* kAddressTemplate =
    "/ulowebapi/ulotime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s"
    "&SamplingPeriod=%s&DCount=6";

void append_repr(std::string& out, py::handle value) {
  auto text = py::reinterpret_steal<py::object>(PyObject_Repr(value.ptr()));
  if (!text) throw_python_error();
  out += utf8_view(text);
}

// The host's str() of a list of mappings, in UTF-8: "[" the mappings joined by ", " "]", each
// mapping "{" its pairs in insertion order as repr(key) ": " repr(value), joined by ", ", "}".
std::string list_text(const py::list& mappings) {
  std::string out = "[";
  const char* entry_separator = "";
  SignalPoll poll;
  for (py::handle mapping : mappings) {
    poll.step();
    out += entry_separator;
    entry_separator = ", ";
    out += '{';
    const char* pair_separator = "";
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
      out += pair_separator;
      pair_separator = ", ";
      append_repr(out, key);
      out += ": ";
      append_repr(out, value);
    }
    out += '}';
  }
  out += ']';
  return out;
}

py::str quoted_text(std::string_view utf8) {
  std::string out;
  append_quoted(out, utf8);
  return py::str(out);
}

// "[" n "]>" lo " and " "[" n "]<" hi " and ", joined with the host's "+", so the point name is
// read twice and the high bound last: a pair with one field fails on that read.
py::object limit_constraint(py::handle points, const py::int_& position, py::handle limits) {
  py::object text = py::str("[") + points[position];
  text = text + py::str("]>") + limits[py::int_(0)];
  text = text + py::str(" and ") + py::str("[") + points[position];
  text = text + py::str("]<") + limits[py::int_(1)];
  return text + py::str(" and ");
}

// Drops the trailing "and " of the joined limit constraints (four characters of the text).
py::object without_last_four(const py::object& text) {
  return text[py::slice(std::nullopt, -4, std::nullopt)];
}

}  // namespace

py::object query_cleaning_service(const Namespace& ns, py::handle points, py::handle dead,
                                  py::handle limit, py::handle uplower, py::handle condition,
                                  py::handle times, py::handle interval) {
  Py_ssize_t count = 0;
  py::list ItemsInfo;
  py::list SamplingTimePeriods;
  py::object Constraint = py::str("");

  const std::size_t point_count = py::len(points);
  for (std::size_t i = 0; i < point_count; ++i) {
    py::int_ position(i);
    py::dict iteminfo;
    iteminfo["ItemName"] = points[position];
    iteminfo["ClearDeadZone"] = equals_text(dead[position], "1") ? "true" : "false";
    if (equals_text(limit[position], "1")) {
      py::object limits = split_text(uplower[position], ',');
      py::object check = ns["isnumber"];
      if (is_true(check(limits))) {
        ++count;
        Constraint = Constraint + limit_constraint(points, position, limits);
      }
    }
    ItemsInfo.append(iteminfo);
  }
  Constraint = count != 0 ? without_last_four(Constraint) : py::object(py::str("1==1"));
  Constraint = Constraint + (py::str(" and (") + condition + py::str(")"));

  for (py::handle time : times) {
    py::object fields = split_text(time, ',');
    py::dict period;
    period["StartingTime"] = fields[py::int_(0)];
    period["TerminalTime"] = fields[py::int_(1)];
    SamplingTimePeriods.append(period);
  }
  Constraint = replace_text(Constraint, "\n", " ");

  py::object address =
      py::str("http://") + format_text(ns["config"].attr("_CLEAN_IP")) + py::str(kAddressTemplate);
  py::tuple values =
      py::make_tuple(quoted_text(list_text(ItemsInfo)), quoted_text(list_text(SamplingTimePeriods)),
                     quoted(Constraint), quoted(py::str(interval)));
  auto url = py::reinterpret_steal<py::object>(PyUnicode_Format(address.ptr(), values.ptr()));
  if (!url) throw_python_error();

  py::object response = ns["requests"].attr("get")(url);
  py::object loads = ns["json"].attr("loads");
  py::object content = loads(response.attr("text"));
  py::object array = ns["np"].attr("array");
  auto rows = py::reinterpret_steal<py::object>(PySequence_List(content["ClearData"].ptr()));
  if (!rows) throw_python_error();
  return array(rows);
}

}  // namespace corvane
