// clean_main: one evaluation request, answered from cleaned data or, when anything on that path
// fails, from the raw history.
#include "acquisition/cleaning_query.hpp"
#include "acquisition/model_data.hpp"
#include "acquisition/text.hpp"
#include "module/failure.hpp"
#include "module/functions.hpp"

namespace corvane {
namespace {

// The cleaning service always samples at this period; the request's "interval" is not read.
constexpr long kCleaningInterval = 300000;

py::object cleaning_path(const Namespace& ns, py::handle info) {
  py::object datatype = info["type"];
  py::object condition = replace_text(info["condition"], "=", "==");
  condition = replace_text(condition, ">=", ">");
  condition = replace_text(condition, "<=", "<");
  py::object times = split_text(info["time"], ';');
  py::object points = split_text(info["point"], ',');
  py::int_ interval(kCleaningInterval);
  py::object dead = split_text(info["dead"], ',');
  py::object limit = split_text(info["limit"], ',');
  py::object uplower = split_text(info["uplow"], ';');
  ModelMembers model = decode_model(ns, info["model"]);

  py::object origndata =
      query_cleaning_service(ns, points, dead, limit, uplower, condition, times, interval);
  return assemble_cleaned(ns, origndata, datatype, model);
}

// `first, second = value` with the host's unpacking rules and messages.
std::pair<py::object, py::object> unpack_two(py::handle value) {
  if ((PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) &&
      PySequence_Fast_GET_SIZE(value.ptr()) == 2) {
    return {value[py::int_(0)], value[py::int_(1)]};
  }
  auto iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value.ptr())->tp_name);
    }
    throw_python_error();
  }
  py::object items[2];
  for (int got = 0; got < 2; ++got) {
    items[got] = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!items[got]) {
      if (PyErr_Occurred()) throw_python_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
      throw_python_error();
    }
  }
  auto extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw_python_error();
  }
  if (PyErr_Occurred()) throw_python_error();
  return {items[0], items[1]};
}

py::object history_fallback(const Namespace& ns, py::handle info) {
  py::object points = info["point"];
  py::object time1 = info["time"];
  py::object datatype = info["type"];
  py::object interval = info["interval"];
  auto [data_x, origndata] = unpack_two(ns["get_history_value"](points, time1, interval, datatype));
  ModelMembers model = decode_model(ns, info["model"]);
  return assemble_history(ns, data_x, origndata, datatype, model);
}

}  // namespace

py::object clean_main(const Namespace& ns, py::handle info) {
  py::object failure;
  try {
    return python_errors_only([&] { return cleaning_path(ns, info); });
  } catch (py::error_already_set& e) {
    // Only the host's ordinary failures switch routes; interrupts and exit requests end the call.
    if (!e.matches(PyExc_Exception)) throw;
    failure = e.value();
  }
  // The failure stays unreported, but whatever the fallback raises carries it as its context.
  HandlingScope handling(failure);
  return history_fallback(ns, info);
}

}  // namespace corvane
