// The note on a failed TensorFlow import. A TensorFlow release breaks at import beside a NumPy
// release newer than it supports (a library error that names neither), so the note names the
// releases found and the range that Corvane was tested with. Package versions come from the
// installed distributions' metadata: nothing that failed is imported again.
#include "module/import_hint.hpp"

#include <string>

namespace corvane {
namespace {

// The installed version of a distribution, or "not installed".
std::string installed_version(const py::module_& metadata, const char* distribution) {
  try {
    return py::str(metadata.attr("version")(distribution));
  } catch (py::error_already_set&) {
    return "not installed";
  }
}

// Corvane's own requirement on `name` ("numpy>=2.4.6,<2.6"), as its metadata states it, or "".
std::string requirement_on(const py::module_& metadata, const std::string& name) {
  py::object requires_;
  try {
    requires_ = metadata.attr("requires")("corvane");
  } catch (py::error_already_set&) {
    return "";  // not installed as a distribution (a build tree on the path)
  }
  if (requires_.is_none()) return "";
  for (py::handle entry : requires_) {
    std::string text = py::str(entry);
    if (text.find(';') != std::string::npos) continue;  // an extra's requirement
    if (text.rfind(name, 0) == 0 && text.size() > name.size() &&
        std::string("<>=!~ ").find(text[name.size()]) != std::string::npos)
      return text;
  }
  return "";
}

std::string note_text() {
  py::module_ metadata = py::module_::import("importlib.metadata");
  const std::string numpy = installed_version(metadata, "numpy");
  const std::string tensorflow = installed_version(metadata, "tensorflow");
  const std::string tf_keras = installed_version(metadata, "tf-keras");
  const std::string numpy_range = requirement_on(metadata, "numpy");
  const std::string tensorflow_range = requirement_on(metadata, "tensorflow");

  std::string text = "Corvane: TensorFlow " + tensorflow + " failed to import beside NumPy " +
                     numpy + " (tf-keras " + tf_keras + ").";
  if (!numpy_range.empty() && !tensorflow_range.empty()) {
    text += " Corvane requires " + numpy_range + " and " + tensorflow_range +
            "; a NumPy release newer than the TensorFlow release supports breaks its import. "
            "Fix: pip install \"" +
            numpy_range + "\" \"" + tensorflow_range + "\"";
  } else {
    text +=
        " A NumPy release newer than the TensorFlow release supports breaks its import: "
        "install the versions Corvane was tested with (its constraints.txt)";
  }
  return text;
}

}  // namespace

void add_tensorflow_import_note(const py::error_already_set& failure) {
  const py::object& value = failure.value();
  if (!py::hasattr(value, "add_note")) return;  // before Python 3.11
  try {
    value.attr("add_note")(note_text());
  } catch (py::error_already_set&) {
    return;  // the import's own failure is what matters: a note that fails is dropped
  }
}

}  // namespace corvane
