// Binds call arguments to parameters in the order the interpreter's own compiled modules use:
// too many positionals, then the first parameter left without a value, then stray keywords.
#include "module/arguments.hpp"

namespace corvane {
namespace {

[[noreturn]] void raise_count(const char* funcname, std::size_t count, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               funcname, "exactly", static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", given);
  throw_python_error();
}

// Whole-text equality between a parameter name and a keyword (a str or a str subclass).
bool names_match(const char* name, PyObject* key) {
  return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

void bind_parameters(const char* funcname, const char* const* names, std::size_t count,
                     PyObject* args, PyObject* kwargs, py::handle* values) {
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  if (positional > static_cast<Py_ssize_t>(count)) raise_count(funcname, count, positional);
  for (Py_ssize_t i = 0; i < positional; ++i) values[i] = PyTuple_GET_ITEM(args, i);

  Py_ssize_t keywords_left = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  for (std::size_t i = static_cast<std::size_t>(positional); i < count; ++i) {
    PyObject* value = nullptr;
    if (kwargs != nullptr) {
      value = PyDict_GetItemString(kwargs, names[i]);
    }
    if (value == nullptr) raise_count(funcname, count, static_cast<Py_ssize_t>(i));
    values[i] = value;
    --keywords_left;
  }
  if (keywords_left <= 0) return;

  // Some keyword matched no remaining parameter: report the first offender in call order.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", funcname);
      throw_python_error();
    }
    bool remaining = false;
    for (std::size_t i = static_cast<std::size_t>(positional); i < count && !remaining; ++i) {
      remaining = names_match(names[i], key);
    }
    if (remaining) continue;
    for (Py_ssize_t i = 0; i < positional; ++i) {
      if (names_match(names[i], key)) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     funcname, key);
        throw_python_error();
      }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", funcname, key);
    throw_python_error();
  }
}

PyObject* bind_single(const char* funcname, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", funcname);
    throw_python_error();
  }
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given != 1) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", funcname,
                 given);
    throw_python_error();
  }
  return PyTuple_GET_ITEM(args, 0);
}

}  // namespace corvane
