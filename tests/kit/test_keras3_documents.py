"""Keras 3 networks as users bring them: their definitions converted to the Keras 2 form, layer by
layer and end to end through Corvane.main, against Keras 3's own predictions."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from corvane_kit import keras2
from corvane_kit.keras3_conversion import is_keras3_definition, keras2_definition
from corvane_kit.model_document import ModelDocumentError, check_document, convert_document, read_document

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
DEPLOY = pathlib.Path(__file__).resolve().parents[1] / "deploy"


def keras3_env():
    # This process set the legacy switch at Corvane's start-up; a Keras 3 user's does not have it.
    env = {k: v for k, v in os.environ.items() if k != "TF_USE_LEGACY_KERAS"}
    env["TF_CPP_MIN_LOG_LEVEL"] = "3"
    return env


@pytest.fixture(scope="module")
def keras3(tmp_path_factory):
    """The cases that Keras 3 built, trained and predicted in an interpreter of its own."""
    out = tmp_path_factory.mktemp("keras3") / "cases.json"
    run = subprocess.run(
        [sys.executable, str(SUPPORT / "keras3_networks.py"), str(out)],
        env=keras3_env(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(out.read_text())


def keras2_model(definition):
    return keras2.models().model_from_json(json.dumps(keras2_definition(definition)))


def variable_names(names):
    # Keras 3 paths ("sequential/dense/kernel") and Keras 2 names ("dense/kernel:0") agree in
    # their last two parts: the layer and the variable.
    return [tuple(n.split(":")[0].split("/")[-2:]) for n in names]


CONVERTED = [
    "dense-linear",
    "dense-relu",
    "dense-tanh",
    "dense-sigmoid",
    "dense-softmax",
    "dense-elu",
    "dense-selu",
    "dense-softplus",
    "dense-softsign",
    "dense-exponential",
    "dense-gelu",
    "dense-mish",
    "dense-silu",
    "dense-options",
    "dense-no-bias",
    "activation",
    "dropout",
    "gaussian-noise",
    "batch-normalization",
    "layer-normalization",
    "reshape-flatten",
    "concatenate",
    "add",
]


@pytest.mark.parametrize("case", CONVERTED)
def test_converted_layer_predicts_like_keras_3(keras3, case):
    entry = keras3["cases"][case]
    assert is_keras3_definition(entry["definition"])
    model = keras2_model(entry["definition"])
    # The weights go over in their Keras 3 order; set_weights of the Keras 2 model wants the same.
    assert variable_names(w.name for w in model.weights) == variable_names(
        path for path, _ in entry["weights"]
    )
    model.set_weights([np.array(w) for _, w in entry["weights"]])
    got = model.predict(np.array(entry["x"]), verbose=0)
    np.testing.assert_allclose(got, entry["prediction"], rtol=2e-5, atol=1e-6)


@pytest.mark.parametrize(
    "attribute, expected",
    [
        (lambda d: (d.kernel_regularizer.l2,), (0.01,)),
        (lambda d: (d.bias_regularizer.l1, d.bias_regularizer.l2), (0.001, 0.002)),
        (lambda d: (d.activity_regularizer.l1,), (0.003,)),
        (lambda d: (d.kernel_constraint.max_value,), (2.0,)),
        (lambda d: type(d.bias_constraint).__name__, "NonNeg"),
        (lambda d: (type(d.kernel_initializer).__name__, d.kernel_initializer.seed), ("HeNormal", 3)),
        (lambda d: (d.bias_initializer.value,), (0.5,)),
        (lambda d: d.activation.__name__, "tanh"),
    ],
)
def test_dense_options_are_carried_over(keras3, attribute, expected):
    dense = keras2_model(keras3["cases"]["dense-options"]["definition"]).layers[-1]
    got = attribute(dense)
    if isinstance(expected, str) or isinstance(expected[0], str):
        assert got == expected
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-6)


@pytest.mark.parametrize(
    "case, needles",
    [
        ("refuse-conv1d", ["(Conv1D)", "has no Keras 2 form"]),
        ("refuse-lstm", ["(LSTM)"]),
        ("refuse-hard-sigmoid", ["(Dense)", "activation 'hard_sigmoid'"]),
        ("refuse-leaky-relu", ["activation 'leaky_relu'"]),
        ("refuse-mixed-precision", ["dtype policy"]),
        ("refuse-orthogonal-regularizer", ["regularizer 'OrthogonalRegularizer'"]),
        ("refuse-rms-scaling", ["(LayerNormalization)", "'rms_scaling' = True"]),
        ("refuse-custom-layer", ["(Scale)"]),
    ],
)
def test_layers_without_a_keras_2_form_are_refused_by_name(keras3, case, needles):
    definition = keras3["cases"][case]["definition"]
    with pytest.raises(ModelDocumentError) as info:
        keras2_definition(definition)
    refused = [
        layer["config"]["name"]
        for layer in definition["config"]["layers"]
        if any(n.strip("()") == layer["class_name"] for n in needles)
    ]
    message = "; ".join(info.value.problems)
    for needle in needles + [f"layer {name!r}" for name in refused]:
        assert needle in message, message


def edited(definition, change):
    copy = json.loads(json.dumps(definition))
    change(copy)
    return copy


def layer_named(definition, class_name):
    return next(layer for layer in definition["config"]["layers"] if layer["class_name"] == class_name)


@pytest.mark.parametrize(
    "case, change, needle",
    [
        (
            "add",
            lambda d: layer_named(d, "Add")["inbound_nodes"][0].__setitem__("kwargs", {"x": 1}),
            "a call with other arguments",
        ),
        (
            "add",
            lambda d: layer_named(d, "Add")["inbound_nodes"][0]["args"][0].append(3.0),
            "an input that is not a layer's output",
        ),
        (
            "dense-tanh",
            lambda d: layer_named(d, "Dense")["config"].__setitem__("lora_rank", 4),
            "option 'lora_rank' = 4 has no Keras 2 form",
        ),
        (
            "dense-tanh",
            lambda d: layer_named(d, "Dense")["config"].__setitem__("new_option", 1),
            "option 'new_option' has no Keras 2 form",
        ),
        (
            "batch-normalization",
            lambda d: layer_named(d, "BatchNormalization")["config"].__setitem__("renorm", True),
            "option 'renorm' = True",
        ),
        (
            "dense-tanh",
            lambda d: layer_named(d, "Dense")["config"]["kernel_initializer"]["config"].__setitem__(
                "input_axes", [0]
            ),
            "initializer option 'input_axes'",
        ),
        ("dense-tanh", lambda d: d.__setitem__("class_name", "Dense"), "not a Sequential or functional"),
    ],
)
def test_edited_keras_3_definitions_are_refused(keras3, case, change, needle):
    with pytest.raises(ModelDocumentError) as info:
        keras2_definition(edited(keras3["cases"][case]["definition"], change))
    assert any(needle in p for p in info.value.problems), info.value.problems


def test_every_fault_is_listed(keras3):
    # Two refused layers in one network: both named, one fault each.
    definition = edited(
        keras3["cases"]["refuse-conv1d"]["definition"],
        lambda d: layer_named(d, "Flatten").__setitem__("class_name", "GRU"),
    )
    with pytest.raises(ModelDocumentError) as info:
        keras2_definition(definition)
    assert len(info.value.problems) == 2
    assert "(Conv1D)" in info.value.problems[0] and "(GRU)" in info.value.problems[1]


def test_keras_2_definitions_are_not_taken_for_keras_3(keras3):
    from importlib import resources

    sample = json.loads(resources.files("corvane_kit").joinpath("data/debutanizer_model.json").read_text())[
        "filename"
    ]
    assert not is_keras3_definition(sample)
    for case in ("concatenate", "batch-normalization"):
        converted = keras2_definition(keras3["cases"][case]["definition"])
        assert not is_keras3_definition(converted)
        # What Keras 2 itself writes for the rebuilt network is Keras 2 as well.
        rebuilt = keras2.models().model_from_json(json.dumps(converted))
        assert not is_keras3_definition(json.loads(rebuilt.to_json()))


EVALUATE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import Corvane
    doc = json.load(open(sys.argv[1]))
    case = json.load(open(sys.argv[2]))
    x, y = np.array(case["x"]), np.array(case["y"])
    result = Corvane.main(doc["mms1"], doc["mms2"], x, y, doc["filename"], doc["weight"])
    doc = json.load(open(sys.argv[1]))
    offline = Corvane.test_offline_main(doc["mms1"], doc["mms2"], x, y, doc["filename"],
                                        doc["weight"])
    json.dump({"main": result["reconData"], "offline": offline["reconData"],
               "error": result["errorData"]}, open(sys.argv[3], "w"))
""")


def evaluate_in_corvane(tmp_path, document_text, case):
    """Corvane.main and test_offline_main in a fresh interpreter, as a host would run them."""
    (tmp_path / "doc.json").write_text(document_text)
    (tmp_path / "case.json").write_text(json.dumps(case))
    env = {**keras3_env(), "PYTHONPATH": str(DEPLOY)}
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            EVALUATE,
            str(tmp_path / "doc.json"),
            str(tmp_path / "case.json"),
            str(tmp_path / "out.json"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout == ""
    return json.loads((tmp_path / "out.json").read_text())


def convert_with_cli(tmp_path, text):
    source, target = tmp_path / "keras3.json", tmp_path / "keras2.json"
    source.write_text(text)
    run = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "convert", str(source), str(target)],
        env=keras3_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    return target.read_text()


@pytest.mark.parametrize("kind", ["sequential", "functional"])
@pytest.mark.parametrize("route", ["convert", "build_document"])
def test_keras_3_network_evaluates_to_its_own_prediction(keras3, tmp_path, kind, route):
    case = keras3["end_to_end"][kind]
    if route == "convert":
        assert any("written by Keras 3" in p for p in check_document(case["keras3_document"]))
        text = convert_with_cli(tmp_path, case["keras3_document"])
    else:
        text = case["built_document"]
    assert check_document(text) == []
    doc = read_document(text)
    assert doc.weight == read_document(case["keras3_document"]).weight  # carried over unchanged
    names = [w.name for w in keras2.models().model_from_json(json.dumps(doc.filename)).weights]
    assert variable_names(names) == variable_names(case["weight_paths"])

    out = evaluate_in_corvane(tmp_path, text, case)
    expected = np.array(case["prediction"])
    scale = np.abs(expected).max()
    # Both run in float32: agreement to its precision, relative to the outputs' size.
    np.testing.assert_allclose(np.array(out["main"]).T, expected, rtol=0, atol=5e-6 * scale)
    np.testing.assert_allclose(np.array(out["offline"]), expected, rtol=0, atol=5e-6 * scale)
    np.testing.assert_allclose(
        np.array(out["error"]).T, expected - np.array(case["y"]), rtol=0, atol=5e-6 * scale
    )


def test_convert_passes_a_keras_2_document_through():
    from importlib import resources

    text = resources.files("corvane_kit").joinpath("data/debutanizer_model.json").read_text()
    assert json.loads(convert_document(text)) == json.loads(text)


@pytest.mark.parametrize(
    "args, code, needles",
    [
        (["convert"], 2, ["usage", "required"]),
        (["convert", "only-one.json"], 2, ["required"]),
        (["convert", "missing.json", "out.json"], 1, ["model document missing.json: no such file"]),
        (["convert", "bad.json", "out.json"], 1, ["not JSON"]),
        (["convert", "refused.json", "out.json"], 1, ["refused.json: layer", "(Conv1D)", "(GRU)"]),
    ],
)
def test_convert_command_exit_codes(keras3, tmp_path, args, code, needles):
    (tmp_path / "bad.json").write_text("{")
    definition = edited(
        keras3["cases"]["refuse-conv1d"]["definition"],
        lambda d: layer_named(d, "Flatten").__setitem__("class_name", "GRU"),
    )
    (tmp_path / "refused.json").write_text(
        json.dumps({"weight": [], "filename": definition, "mms1": {}, "mms2": {}})
    )
    run = subprocess.run(
        [sys.executable, "-m", "corvane_kit", *args],
        env=keras3_env(),
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert run.returncode == code, run.stderr
    for needle in needles:
        assert needle in run.stdout + run.stderr
    assert "Traceback" not in run.stderr and not (tmp_path / "out.json").exists()
    if args[1:2] == ["refused.json"]:
        assert len(run.stderr.strip().splitlines()) == 2  # one line per fault


def test_check_names_a_keras_3_document_and_the_way_out(keras3):
    problems = check_document(keras3["end_to_end"]["functional"]["keras3_document"])
    assert problems == [p for p in problems if "written by Keras 3" in p] and len(problems) == 1
    assert "corvane-kit convert IN.json OUT.json" in problems[0]
    # A Keras 3 document that cannot be converted says why, too.
    refused = keras3["cases"]["refuse-lstm"]
    problems = check_document(
        json.dumps({"weight": [], "filename": refused["definition"], "mms1": {}, "mms2": {}})
    )
    assert any("written by Keras 3" in p for p in problems)
    assert any("the conversion would fail" in p and "(LSTM)" in p for p in problems)


@pytest.mark.parametrize("first, refused", [("import tensorflow", True), ("pass", False)])
def test_kit_keras_access_refuses_keras_3(first, refused):
    # The kit's Keras tools get the Keras 2 API as the module does, or say why they cannot.
    code = (
        f"import os\n{first}\nfrom corvane_kit import keras2\nkeras2.tensorflow()\n"
        "print('LEGACY', os.environ.get('TF_USE_LEGACY_KERAS'))"
    )
    run = subprocess.run(
        [sys.executable, "-c", code], env=keras3_env(), capture_output=True, text=True, timeout=120
    )
    if refused:
        assert "ImportError: tensorflow.keras is Keras 3." in run.stderr
        assert "TF_USE_LEGACY_KERAS=1 before TensorFlow is first imported" in run.stderr
    else:
        assert run.returncode == 0 and "LEGACY 1" in run.stdout, run.stderr
