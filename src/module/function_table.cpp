// The six entry points: argument binding, the call into the feature code and the one catch that
// reports failures with a "Corvane.<name>" traceback entry.
#include "module/function_table.hpp"

#include "module/arguments.hpp"
#include "module/failure.hpp"
#include "module/functions.hpp"

#include <array>

namespace corvane {
namespace {

constexpr const char* kFile = "Corvane";

// Each entry point runs with the module as `self`; its globals are the module dict.
template <class Body>
PyObject* run(const char* qualname, PyObject* self, Body&& body) {
  return guarded(qualname, kFile, 1, PyModule_GetDict(self), std::forward<Body>(body));
}

PyObject* get_history_value_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.get_history_value", self, [&] {
    static constexpr std::array<const char*, 4> names{"points", "time1", "interval", "typedata"};
    auto a = bind("get_history_value", names, args, kwargs);
    return get_history_value(Namespace(self), a[0], a[1], a[2], a[3]);
  });
}

PyObject* rmse_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.rmse", self, [&] {
    static constexpr std::array<const char*, 2> names{"y_true", "y_pred"};
    auto a = bind("rmse", names, args, kwargs);
    return rmse(Namespace(self), a[0], a[1]);
  });
}

PyObject* main_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.main", self, [&] {
    static constexpr std::array<const char*, 6> names{"mms1",      "mms2",     "x_data",
                                                      "origndata", "filepath", "weight"};
    auto a = bind("main", names, args, kwargs);
    return main(Namespace(self), a[0], a[1], a[2], a[3], a[4], a[5]);
  });
}

PyObject* test_offline_main_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.test_offline_main", self, [&] {
    static constexpr std::array<const char*, 6> names{"mms1",        "mms2",     "x_data",
                                                      "output_data", "filepath", "weight"};
    auto a = bind("test_offline_main", names, args, kwargs);
    return test_offline_main(Namespace(self), a[0], a[1], a[2], a[3], a[4], a[5]);
  });
}

PyObject* isnumber_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.isnumber", self, [&] {
    return isnumber(Namespace(self), bind_single("isnumber", args, kwargs));
  });
}

PyObject* clean_main_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run("Corvane.clean_main", self, [&] {
    return clean_main(Namespace(self), bind_single("clean_main", args, kwargs));
  });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Keyword calls arrive as a dict (no vectorcall), so the binder can report non-text keywords
// itself. The doc text holds only the signature: __doc__ is None, inspect.signature still works.
PyMethodDef function_table[] = {
    {"get_history_value", as_cfunction<get_history_value_entry>(), METH_VARARGS | METH_KEYWORDS,
     "get_history_value($module, points, time1, interval, typedata)\n--\n\n"},
    {"rmse", as_cfunction<rmse_entry>(), METH_VARARGS | METH_KEYWORDS,
     "rmse($module, y_true, y_pred)\n--\n\n"},
    {"main", as_cfunction<main_entry>(), METH_VARARGS | METH_KEYWORDS,
     "main($module, mms1, mms2, x_data, origndata, filepath, weight)\n--\n\n"},
    {"test_offline_main", as_cfunction<test_offline_main_entry>(), METH_VARARGS | METH_KEYWORDS,
     "test_offline_main($module, mms1, mms2, x_data, output_data, filepath, weight)\n--\n\n"},
    {"isnumber", as_cfunction<isnumber_entry>(), METH_VARARGS | METH_KEYWORDS,
     "isnumber($module, limits, /)\n--\n\n"},
    {"clean_main", as_cfunction<clean_main_entry>(), METH_VARARGS | METH_KEYWORDS,
     "clean_main($module, info, /)\n--\n\n"},
};

}  // namespace

void bind_function_table(py::handle module) {
  py::str module_name("Corvane");
  for (PyMethodDef& def : function_table) {
    auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, module.ptr(), module_name.ptr()));
    if (!function) throw_python_error();
    module.attr(def.ml_name) = function;
  }
}

}  // namespace corvane
