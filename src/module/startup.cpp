// Module start-up: the imports and bindings in their fixed order, the process environment, and
// the function table. A failing step stops start-up and the import fails with its exception.
#include "module/failure.hpp"
#include "module/function_table.hpp"
#include "module/import_hint.hpp"

namespace corvane {
namespace {

struct Startup {
  py::handle module;
  PyObject* globals;

  // An absolute import with the module namespace as the importing context.
  py::object import(const char* name, py::handle fromlist = py::none()) const {
    py::str module_name(name);
    py::dict locals;
    auto imported = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevelObject(
        module_name.ptr(), globals, locals.ptr(), fromlist.ptr(), 0));
    if (!imported) throw_python_error();
    return imported;
  }

  // `from package import member`: a missing member is an ImportError naming it.
  py::object import_member(const char* package, const char* member) const {
    py::str member_name(member);
    py::object imported = import(package, py::make_tuple(member_name));
    PyObject* value = PyObject_GetAttr(imported.ptr(), member_name.ptr());
    if (value == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", member_name.ptr());
      }
      throw_python_error();
    }
    return py::reinterpret_steal<py::object>(value);
  }

  void bind(const char* name, py::handle value) const { module.attr(name) = value; }

  // `import tensorflow`; its failure, unchanged in type and message, carries a note that names
  // the releases found and the fix.
  py::object import_tensorflow() const {
    try {
      return import("tensorflow");
    } catch (py::error_already_set& failure) {
      add_tensorflow_import_note(failure);
      throw;
    }
  }

  static bool tensorflow_loaded() {
    return PyDict_GetItemString(PyImport_GetModuleDict(), "tensorflow") != nullptr;
  }

  // Keras 3 behind tensorflow.keras builds no Keras 2 document, and every later call would fail
  // with a puzzling library message; refuse it here. The Keras 2 rule, the same test that
  // corvane_kit/keras2.py makes and documents: the package that provides the backend module (the
  // first part of its name: tf_keras, or keras) has a version that starts with "2.".
  void require_keras_2(py::handle backend) const {
    const std::string name = py::str(backend.attr("__name__"));
    const std::string package = name.substr(0, name.find('.'));
    py::object provider = import(package.c_str());
    std::string version = "unknown";
    if (py::hasattr(provider, "__version__")) version = py::str(provider.attr("__version__"));
    if (version.rfind("2.", 0) == 0) return;
    const std::string message =
        "Corvane needs the Keras 2 API behind tensorflow.keras, but it is " + package + " " +
        version +
        ": import Corvane before TensorFlow, or set TF_USE_LEGACY_KERAS=1 before "
        "TensorFlow is first imported (with the tf-keras package installed)";
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw_python_error();
  }

  void run() const {
    bind("os", import("os"));
    bind("time", import("time"));
    bind("json", import("json"));
    bind("requests", import("requests"));
    bind("np", import("numpy"));
    // Stored networks are Keras 2 documents: unless the deployment chose otherwise, make
    // tensorflow.keras resolve to the Keras 2 package. TensorFlow reads the switch when it
    // loads, so once it is loaded the switch would only leak into child processes.
    py::object environ = Namespace(module)["os"].attr("environ");
    if (!tensorflow_loaded() && !environ.contains("TF_USE_LEGACY_KERAS"))
      environ["TF_USE_LEGACY_KERAS"] = "1";
    bind("tf", import_tensorflow());
    bind("backend", import_member("tensorflow.keras", "backend"));
    require_keras_2(Namespace(module)["backend"]);
    bind("Lutrine", import("Lutrine"));
    bind("MinMaxScaler", import_member("sklearn.preprocessing", "MinMaxScaler"));
    bind("load_model", import_member("tensorflow.keras.models", "load_model"));
    bind("model_from_json", import_member("tensorflow.keras.models", "model_from_json"));
    bind("config", import("config"));
    Namespace(module)["os"].attr("environ")["KMP_DUPLICATE_LIB_OK"] = "TRUE";
    bind_function_table(module);
  }
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "Corvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace corvane

PyMODINIT_FUNC PyInit_Corvane() {
  using namespace corvane;
  PyObject* created = PyModule_Create(&module_def);
  if (created == nullptr) return nullptr;
  auto module = py::reinterpret_steal<py::object>(created);
  PyObject* globals = PyModule_GetDict(created);
  PyObject* result = guarded("init Corvane", "Corvane", 1, globals, [&] {
    Startup{module, globals}.run();
    return module;
  });
  return result;
}
