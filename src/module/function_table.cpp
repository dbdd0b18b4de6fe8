// The six entry points: argument binding, the call into the feature code and the one catch that
// reports failures with a "Corvane.<name>" traceback entry.
#include "module/function_table.hpp"

#include "module/arguments.hpp"
#include "module/failure.hpp"
#include "module/functions.hpp"

#include <array>
#include <tuple>

namespace corvane {
namespace {

constexpr const char* kFile = "Corvane";

// Each entry point runs with the module as `self`; its globals are the module dict.
template <class Body>
PyObject* run(const char* qualname, PyObject* self, Body&& body) {
  return guarded(qualname, kFile, 1, PyModule_GetDict(self), std::forward<Body>(body));
}

// What an entry point needs of its function: the name its argument errors give, the name of its
// traceback entry, and its parameters, in order (none for a one-argument function).
template <std::size_t N>
struct Signature {
  const char* name;
  const char* qualname;
  std::array<const char*, N> parameters;
};

constexpr Signature<4> get_history_value_signature{
    "get_history_value", "Corvane.get_history_value", {"points", "time1", "interval", "typedata"}};
constexpr Signature<2> rmse_signature{"rmse", "Corvane.rmse", {"y_true", "y_pred"}};
constexpr Signature<6> main_signature{
    "main", "Corvane.main", {"mms1", "mms2", "x_data", "origndata", "filepath", "weight"}};
constexpr Signature<6> test_offline_main_signature{
    "test_offline_main",
    "Corvane.test_offline_main",
    {"mms1", "mms2", "x_data", "output_data", "filepath", "weight"}};
constexpr Signature<0> isnumber_signature{"isnumber", "Corvane.isnumber", {}};
constexpr Signature<0> clean_main_signature{"clean_main", "Corvane.clean_main", {}};

// The entry point of `Function`: its arguments bound to the signature's parameters (or, with
// none named, exactly one positional argument), then the call with the module namespace first.
template <const auto& Sig, auto Function>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run(Sig.qualname, self, [&] {
    if constexpr (Sig.parameters.empty()) {
      return Function(Namespace(self), bind_single(Sig.name, args, kwargs));
    } else {
      auto bound = bind(Sig.name, Sig.parameters, args, kwargs);
      return std::apply([&](auto... values) { return Function(Namespace(self), values...); },
                        bound);
    }
  });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Keyword calls arrive as a dict (no vectorcall), so the binder can report non-text keywords
// itself. The doc text holds only the signature: __doc__ is None, inspect.signature still works.
PyMethodDef function_table[] = {
    {"get_history_value", as_cfunction<entry<get_history_value_signature, get_history_value>>(),
     METH_VARARGS | METH_KEYWORDS,
     "get_history_value($module, points, time1, interval, typedata)\n--\n\n"},
    {"rmse", as_cfunction<entry<rmse_signature, rmse>>(), METH_VARARGS | METH_KEYWORDS,
     "rmse($module, y_true, y_pred)\n--\n\n"},
    {"main", as_cfunction<entry<main_signature, main>>(), METH_VARARGS | METH_KEYWORDS,
     "main($module, mms1, mms2, x_data, origndata, filepath, weight)\n--\n\n"},
    {"test_offline_main", as_cfunction<entry<test_offline_main_signature, test_offline_main>>(),
     METH_VARARGS | METH_KEYWORDS,
     "test_offline_main($module, mms1, mms2, x_data, output_data, filepath, weight)\n--\n\n"},
    {"isnumber", as_cfunction<entry<isnumber_signature, isnumber>>(), METH_VARARGS | METH_KEYWORDS,
     "isnumber($module, limits, /)\n--\n\n"},
    {"clean_main", as_cfunction<entry<clean_main_signature, clean_main>>(),
     METH_VARARGS | METH_KEYWORDS, "clean_main($module, info, /)\n--\n\n"},
};

}  // namespace

void bind_function_table(py::handle module) {
  py::str module_name("Corvane");
  for (PyMethodDef& def : function_table) {
    auto function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, module.ptr(), module_name.ptr()));
    if (!function) throw_python_error();
    module.attr(def.ml_name) = function;
  }
}

}  // namespace corvane
