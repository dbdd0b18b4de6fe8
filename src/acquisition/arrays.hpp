// Row selection on NumPy's own arrays: one array operation where plain nested lists would give
// the same values, element types and shapes, and nothing different for any other object.
#pragma once

#include "module/prelude.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace corvane {

// Whether `np` is NumPy itself with its own array() and empty() (builtins, not a host's
// replacements), so that what NumPy's functions and arrays do here is NumPy's code and nothing
// of the host's.
inline bool numpy_itself(py::handle np) {
  auto numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(interned("numpy").ptr()));
  if (!numpy) {
    if (PyErr_Occurred()) throw_python_error();
    return false;
  }
  if (!np.is(numpy)) return false;
  return PyCFunction_Check(np.attr(interned("array")).ptr()) &&
         PyCFunction_Check(np.attr(interned("empty")).ptr());
}

// Whether, besides, `array` is an array of exactly NumPy's ndarray type.
inline bool numpy_array(py::handle np, py::handle array) {
  if (!numpy_itself(np)) return false;
  py::object ndarray = np.attr(interned("ndarray"));
  return Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
}

// Whether, besides, `array` is two-dimensional with elements that come back from tolist() as
// host numbers whose np.array is again that element type (float64, int64, bool, complex128):
// then np.array of some of its rows as lists equals the array's own selection of those rows.
inline bool round_trip_matrix(py::handle np, py::handle array) {
  if (!numpy_array(np, array)) return false;
  if (py::int_(array.attr(interned("ndim"))).cast<long>() != 2) return false;
  py::str name(array.attr(interned("dtype")).attr(interned("name")));
  const std::string_view kind = name.cast<std::string_view>();
  return kind == "float64" || kind == "int64" || kind == "bool" || kind == "complex128";
}

// The number of rows of such a matrix.
inline Py_ssize_t matrix_rows(py::handle array) { return static_cast<Py_ssize_t>(py::len(array)); }

// Whether `position` (an int made by enumerate_list) names one of `rows` rows.
inline bool row_exists(py::handle position, Py_ssize_t rows) {
  const Py_ssize_t at = PyLong_AsSsize_t(position.ptr());
  if (at == -1 && PyErr_Occurred()) throw_python_error();
  return at >= 0 && at < rows;
}

// np.array(rows) for rows of doubles of one length each, built as NumPy builds it from host
// floats: a new C-ordered float64 array that owns its data.
inline py::object float_matrix(py::handle np, const std::vector<std::vector<double>>& rows,
                               std::size_t columns) {
  py::object array = np.attr(interned("empty"))(py::make_tuple(rows.size(), columns));
  py::buffer_info buffer = py::buffer(array).request(true);
  auto* out = static_cast<double*>(buffer.ptr);
  for (const auto& row : rows) {
    std::copy(row.begin(), row.end(), out);
    out += columns;
  }
  return array;
}

// np.array([array[p].tolist() for p in positions]).T for a round_trip_matrix and existing
// positions, as one fancy-index copy and its transpose.
inline py::object selected_rows_transposed(py::handle array, const py::list& positions) {
  return array[positions].attr(interned("T"));
}

}  // namespace corvane
