"""What the native evaluator refuses: a network it cannot compute exactly is Unsupported, with one
line naming the layer and the option; a document that no route could evaluate is a ValueError of
another kind. And the evaluator never imports TensorFlow."""

import copy
import json
import subprocess
import sys

import numpy as np
import pytest

from corvane_kit.evaluator import Evaluator, Unsupported
from evaluator_networks import Document, build_model, scaler_record


@pytest.fixture(scope="module")
def base():
    """A 3-4-2 Sequential and the same network written as a functional model."""
    mms1, mms2 = scaler_record([0.0] * 3, [1.0] * 3), scaler_record([0.0] * 2, [1.0] * 2)
    layers = [("dense", 4, "tanh", True), ("dense", 2, "linear", True)]
    return {
        "sequential": Document(build_model(3, layers), mms1, mms2, seed=1),
        "functional": Document(build_model(3, layers, functional=True), mms1, mms2, seed=1),
    }


def layer(definition, index):
    return definition["config"]["layers"][index]


def set_config(index, **values):
    def change(d):
        layer(d, index)["config"].update(values)

    return change


def replace_layer(index, class_name, **config):
    def change(d):
        layer(d, index).update(class_name=class_name, config={"name": "odd", **config})

    return change


def second_input(d):
    """A functional model with two inputs joined by a Concatenate layer."""
    layers = d["config"]["layers"]
    extra = copy.deepcopy(layers[0])
    extra["name"] = extra["config"]["name"] = "input_b"
    layers.insert(1, extra)
    layers.insert(
        2,
        {
            "class_name": "Concatenate",
            "name": "join",
            "config": {"name": "join"},
            "inbound_nodes": [[[layers[0]["name"], 0, 0, {}], ["input_b", 0, 0, {}]]],
        },
    )
    layers[3]["inbound_nodes"] = [[["join", 0, 0, {}]]]
    d["config"]["input_layers"].append(["input_b", 0, 0])


def shared_layer(d):
    layer(d, 1)["inbound_nodes"].append([[layer(d, 0)["name"], 0, 0, {}]])


def call_arguments(d):
    layer(d, 1)["inbound_nodes"] = [[[layer(d, 0)["name"], 0, 0, {"training": True}]]]


def off_path(d):
    extra = copy.deepcopy(layer(d, 2))
    extra["name"] = extra["config"]["name"] = "dangling"
    d["config"]["layers"].append(extra)


def keras3(d):
    d["module"] = "keras"


REFUSED = [
    # (form, change, words the one-line message must hold)
    ("sequential", replace_layer(1, "BatchNormalization"), ["'odd'", "BatchNormalization"]),
    ("sequential", replace_layer(1, "Sequential"), ["'odd'", "layer class Sequential"]),
    ("sequential", replace_layer(1, "Lambda", function="x"), ["'odd'", "Lambda"]),
    ("sequential", replace_layer(1, "Masking", mask_value=0.0), ["'odd'", "Masking"]),
    ("sequential", set_config(1, activation="relu6"), ["Dense", "activation 'relu6'"]),
    ("sequential", set_config(1, activation={"class_name": "Custom", "config": {}}), ["Dense", "activation"]),
    ("sequential", replace_layer(1, "Activation", activation="crelu"), ["Activation", "'crelu'"]),
    ("sequential", replace_layer(1, "PReLU", shared_axes=[1]), ["PReLU", "shared_axes"]),
    ("sequential", replace_layer(1, "Softmax", axis=[0, 1]), ["Softmax", "axis"]),
    ("sequential", replace_layer(1, "LeakyReLU", alpha="steep"), ["LeakyReLU", "alpha"]),
    ("sequential", set_config(1, dtype="mixed_float16"), ["Dense", "dtype policy 'mixed_float16'"]),
    ("sequential", set_config(1, dtype="float64"), ["Dense", "dtype policy 'float64'"]),
    (
        "sequential",
        set_config(1, dtype={"class_name": "Policy", "config": {"name": "mixed_bfloat16"}}),
        ["dtype policy 'mixed_bfloat16'"],
    ),
    ("sequential", set_config(0, batch_input_shape=[None, 3, 1]), ["InputLayer", "input shape"]),
    ("sequential", set_config(0, sparse=True), ["InputLayer", "sparse"]),
    ("sequential", set_config(0, ragged=True), ["InputLayer", "ragged"]),
    ("sequential", keras3, ["Keras 3"]),
    ("sequential", lambda d: d.update(class_name="Subclassed"), ["model", "Subclassed"]),
    ("functional", second_input, ["2 inputs"]),
    ("functional", shared_layer, ["called 2 times"]),
    ("functional", call_arguments, ["call arguments"]),
    ("functional", off_path, ["off the path"]),
]


@pytest.mark.parametrize("form, change, words", REFUSED)
def test_refused_with_one_line_naming_the_layer_and_option(base, form, change, words):
    doc = base[form]
    definition = copy.deepcopy(doc.definition)
    change(definition)
    with pytest.raises(Unsupported) as caught:
        Evaluator.from_parts(definition, doc.weights, doc.mms1, doc.mms2)
    message = str(caught.value)
    assert "\n" not in message
    for word in words:
        assert word in message, message
    assert isinstance(caught.value, ValueError)


def drop_last_weight(doc):
    return doc.definition, doc.weights[:-1], doc.mms1, doc.mms2


def extra_weight(doc):
    return doc.definition, [*doc.weights, [0.0]], doc.mms1, doc.mms2


def transposed_kernel(doc):
    return doc.definition, [np.array(doc.weights[0]).T, *doc.weights[1:]], doc.mms1, doc.mms2


def narrow_input_scaler(doc):
    return doc.definition, doc.weights, scaler_record([0.0] * 2, [1.0] * 2), doc.mms2


def wide_output_scaler(doc):
    return doc.definition, doc.weights, doc.mms1, scaler_record([0.0] * 3, [1.0] * 3)


def scaler_without_scale(doc):
    return doc.definition, doc.weights, {"min_": [0.0] * 3}, doc.mms2


def no_input_width(doc):
    """No InputLayer and no batch_input_shape: Keras has not made the weights when they come."""
    definition = copy.deepcopy(doc.definition)
    del definition["config"]["layers"][0]
    return definition, doc.weights, doc.mms1, doc.mms2


@pytest.mark.parametrize(
    "broken",
    [
        drop_last_weight,
        extra_weight,
        transposed_kernel,
        narrow_input_scaler,
        wide_output_scaler,
        scaler_without_scale,
        no_input_width,
    ],
)
def test_a_document_no_route_can_evaluate_is_a_value_error_not_unsupported(base, broken):
    """TensorFlow's route fails on these too: the host must not fall back to it."""
    with pytest.raises(ValueError) as caught:
        Evaluator.from_parts(*broken(base["sequential"]))
    assert not isinstance(caught.value, Unsupported)


@pytest.mark.parametrize("form", ["sequential", "functional"])
def test_both_forms_are_accepted(base, form):
    doc = base[form]
    evaluator = Evaluator.from_model_text(doc.text)
    assert evaluator.layers == ["Dense 3->4 tanh", "Dense 4->2 linear"]


def test_the_weight_list_is_left_as_given(base):
    """main converts the caller's weight entries to arrays in place; the evaluator copies."""
    doc = base["sequential"]
    weights = copy.deepcopy(doc.weights)
    Evaluator.from_parts(doc.definition, weights, doc.mms1, doc.mms2)
    assert weights == doc.weights and all(isinstance(w, list) for w in weights)


def test_building_and_evaluating_never_imports_tensorflow(shipped_documents, tmp_path):
    path = tmp_path / "model.json"
    path.write_text(shipped_documents["tep/feed_A.json"])
    script = f"""
import json, sys
import numpy as np
from corvane_kit.evaluator import Evaluator
evaluator = Evaluator.from_model_text(open({str(path)!r}).read())
figures = evaluator.evaluate(np.ones((24, evaluator.n_inputs)), np.ones((24, 1)))
assert np.isfinite(figures.spe)
loaded = sorted(m for m in sys.modules if m.split(".")[0] in ("tensorflow", "tf_keras", "keras"))
print(json.dumps(loaded))
"""
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True
    )
    assert json.loads(out.stdout.strip().splitlines()[-1]) == []
