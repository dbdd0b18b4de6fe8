// test_offline_main: the network tested off line on host-supplied inputs and measured outputs.
#include "evaluation/evaluation_scope.hpp"
#include "evaluation/evaluation_setup.hpp"
#include "evaluation/network.hpp"
#include "module/functions.hpp"

namespace corvane {

py::object test_offline_main(const Namespace& ns, py::handle mms1, py::handle mms2,
                             py::handle x_data, py::handle output_data, py::handle filepath,
                             py::handle weight) {
  // Must precede load_weights: it turns the entries of the caller's `weight` into arrays in place.
  // `self_fitted` makes mms3 a real scaler instead of None, as the fit_transform below needs.
  EvaluationSetup setup =
      set_up_evaluation(ns, mms1, mms2, x_data, weight, ThirdScaler::self_fitted);
  const Scalers& scalers = setup.scalers;

  py::object model_from_json = ns["model_from_json"];
  py::object definition = ns["json"].attr("dumps")(filepath);
  // One attempt only: unlike in `main`, a TypeError here goes straight to the caller.
  py::object model = built_model(model_from_json(definition));
  load_weights(model, weight);
  py::object predict_data = predict(model, setup.normal_data);
  py::object y_data = scalers.mms_y.attr("inverse_transform")(predict_data);

  py::dict result;
  // Scaled by the measured output's own range, not by the output scaler.
  py::object y_normal = scalers.mms3.attr("fit_transform")(output_data);
  py::object spe;
  // The rmse tensor is built inside the scope because eval() needs it in the graph of the entered
  // session.
  evaluation_scope(ns, [&] { spe = evaluate(ns["rmse"](predict_data, y_normal)); });

  // Measured minus predicted, the opposite sign to `main`: measured 5 and predicted 4 give 1 here,
  // -1 there.
  py::object errorData = output_data - ns["np"].attr("array")(y_data);
  py::list paraState;
  py::list temp_list;
  // One zero per column of the first measured row: three outputs give [[0, 0, 0]].
  for (py::handle element : output_data[py::int_(0)]) {
    (void)element;
    temp_list.append(py::int_(0));
  }
  paraState.append(temp_list);

  result["reconData"] = y_data.attr("tolist")();
  result["errorData"] = errorData.attr("tolist")();
  result["paraState"] = paraState;
  py::list fai;
  fai.append(spe);
  result["FAI"] = fai;
  return result;
}

}  // namespace corvane
