// main: the evaluation run over one block of process data, with build and prediction timings.
#include "evaluation/evaluation_scope.hpp"
#include "evaluation/evaluation_setup.hpp"
#include "evaluation/network.hpp"
#include "module/failure.hpp"
#include "module/functions.hpp"

namespace corvane {
namespace {

// Two attempts: the definition serialised with json.dumps; on TypeError, built from json.loads
// of what `filepath` holds by then (a definition that arrived as JSON text).
py::object build_two_attempts(const Namespace& ns, py::object filepath) {
  py::object failure;
  try {
    filepath = ns["json"].attr("dumps")(filepath);
    py::object model_from_json = ns["model_from_json"];
    return built_model(model_from_json(filepath));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    failure = e.value();
  }
  // As in the first attempt's except clause: a failure here carries that one as its context.
  HandlingScope handling(failure);
  py::object model_from_json = ns["model_from_json"];
  return built_model(model_from_json(ns["json"].attr("loads")(filepath)));
}

}  // namespace

py::object main(const Namespace& ns, py::handle mms1, py::handle mms2, py::handle x_data,
                py::handle origndata, py::handle filepath, py::handle weight) {
  EvaluationSetup setup = set_up_evaluation(ns, mms1, mms2, x_data, weight, ThirdScaler::none);
  const py::object& mms_y = setup.scalers.mms_y;

  py::object t1 = ns["time"].attr("time")();
  py::object model = build_two_attempts(ns, py::reinterpret_borrow<py::object>(filepath));
  load_weights(model, weight);
  py::object t2 = ns["time"].attr("time")();
  py::object predict_data = predict(model, setup.normal_data);
  py::object t3 = ns["time"].attr("time")();

  py::object y_normal = mms_y.attr("transform")(origndata);
  py::object spe, mse;
  evaluation_scope(ns, [&] {
    spe = evaluate(ns["rmse"](predict_data, y_normal));
    py::object tf = ns["tf"];
    py::object sqrt = tf.attr("sqrt");
    py::object per_sample =
        ns["tf"].attr("keras").attr("losses").attr("mean_squared_error")(predict_data, y_normal);
    mse = evaluate(sqrt(per_sample));
  });
  py::object y_data = mms_y.attr("inverse_transform")(predict_data);

  py::dict result;
  py::object errorData = y_data - origndata;
  result["reconData"] = y_data.attr("T").attr("tolist")();
  result["errorData"] = errorData.attr("T").attr("tolist")();
  result["SPE"] = spe;
  result["mse"] = mse.attr("tolist")();
  result["x"] = x_data.attr("tolist")();
  result["time1"] = t2 - t1;
  result["time2"] = t3 - t2;
  return result;
}

}  // namespace corvane
