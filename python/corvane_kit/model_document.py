"""Model documents: the JSON text with "weight", "filename", "mms1" and "mms2" that carries a
trained network and its two min-max scalers to the evaluation.

- `build_document(model, input_scaler, output_scaler)` makes one from a Keras model and two fitted
  `MinMaxScaler`s;
- `read_document(text)` decodes one into a `ModelDocument`;
- `check_document(text)` lists what is wrong with one before it is used (empty when it is fine);
- `convert_document(text)` turns a document whose network Keras 3 wrote into the Keras 2 form
  the module builds (`keras2_definition` does it for the definition alone).
"""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

SCALER_KEYS = ("data_max_", "data_min_", "data_range_", "min_", "scale_")
MEMBERS = ("weight", "filename", "mms1", "mms2")


class ModelDocumentError(ValueError):
    """A model document that cannot serve an evaluation; `problems` lists every fault found."""

    def __init__(self, problems: list[str]):
        super().__init__("; ".join(problems))
        self.problems = problems


@dataclass
class ModelDocument:
    weight: list          # the network's weight arrays as nested lists, in set_weights order
    filename: dict        # the network definition, as model_from_json reads it (decoded)
    mms1: dict            # fitted state of the input scaler
    mms2: dict            # fitted state of the output scaler

    @property
    def inputs(self) -> int:
        return len(self.mms1["scale_"])

    @property
    def outputs(self) -> int:
        return len(self.mms2["scale_"])

    def to_json(self) -> str:
        return json.dumps({"weight": self.weight, "filename": self.filename,
                           "mms1": self.mms1, "mms2": self.mms2})


def scaler_record(scaler) -> dict:
    """The five fitted attributes of a MinMaxScaler as plain lists."""
    return {key: [float(v) for v in getattr(scaler, key)] for key in SCALER_KEYS}


def build_document(model, input_scaler, output_scaler) -> str:
    """JSON text of the model document for a Keras model and its two fitted scalers.

    A Keras 3 model (the default tf.keras of TensorFlow 2.21, or `import keras`) gets its
    definition written in the Keras 2 form; its weights keep their order, which is the one
    set_weights of the rebuilt Keras 2 model expects."""
    definition = json.loads(model.to_json())
    if is_keras3_definition(definition):
        definition = keras2_definition(definition)
    return ModelDocument(
        weight=[w.tolist() for w in model.get_weights()],
        filename=definition,
        mms1=scaler_record(input_scaler),
        mms2=scaler_record(output_scaler),
    ).to_json()


def read_document(text: str | bytes) -> ModelDocument:
    """Decodes a model document; raises ModelDocumentError when a member is missing."""
    try:
        content = json.loads(text)
    except json.JSONDecodeError as e:
        raise ModelDocumentError([f"not JSON: {e}"]) from None
    if not isinstance(content, dict):
        raise ModelDocumentError([f"the document is a JSON {type(content).__name__}, not an object"])
    missing = [m for m in MEMBERS if m not in content]
    if missing:
        raise ModelDocumentError([f'member "{m}" is missing' for m in missing])
    return ModelDocument(**{m: content[m] for m in MEMBERS})


def _scaler_problems(name: str, record: Any, expected: int | None) -> list[str]:
    if not isinstance(record, dict):
        return [f'"{name}" is not an object']
    problems = [f'"{name}" lacks "{key}"' for key in SCALER_KEYS if key not in record]
    lengths = set()
    for key in SCALER_KEYS:
        value = record.get(key)
        if value is None:
            continue
        if not isinstance(value, list) or not all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
            problems.append(f'"{name}"."{key}" is not a list of numbers')
            continue
        lengths.add(len(value))
        if expected is not None and len(value) != expected:
            problems.append(f'"{name}"."{key}" has {len(value)} entries, the network has {expected}')
    if expected is None and len(lengths) > 1:
        problems.append(f'"{name}" entries differ in length: {sorted(lengths)}')
    if "scale_" in record and isinstance(record["scale_"], list) and 0 in record["scale_"]:
        problems.append(f'"{name}"."scale_" holds 0: the inverse scaling would divide by zero')
    return problems


def check_document(text: str | bytes, build: bool = True) -> list[str]:
    """Every fault that would stop the document from serving an evaluation (empty: usable).
    With `build` false, the structure alone is checked, without importing TensorFlow: the
    definition is not built, so the weights are not compared with it."""
    try:
        doc = read_document(text)
    except ModelDocumentError as e:
        return e.problems
    problems: list[str] = []
    model = None
    if not isinstance(doc.filename, dict):
        problems.append('"filename" is not a JSON object (a network definition)')
    elif is_keras3_definition(doc.filename):
        problems.append(KERAS3_FOUND)
        try:
            keras2_definition(doc.filename)
        except ModelDocumentError as e:
            problems += [f"the conversion would fail: {p}" for p in e.problems]
    elif build:
        model, error = _build(doc.filename)
        if error:
            problems.append(f"the installed Keras cannot build the definition: {error}")
    n_in = n_out = None
    if model is not None:
        n_in, n_out = int(model.input_shape[-1]), int(model.output_shape[-1])
        problems += _weight_problems(doc.weight, model)
    problems += _scaler_problems("mms1", doc.mms1, n_in)
    problems += _scaler_problems("mms2", doc.mms2, n_out)
    return problems


def _build(definition: dict):
    from corvane_kit import keras2

    try:
        model = keras2.models().model_from_json(json.dumps(definition))
    except Exception as e:  # any failure of the library is a finding, not a crash
        return None, f"{type(e).__name__}: {e}"
    if isinstance(model, str):
        return None, f"it decodes to the text {model!r}, not a model"
    return model, None


def _weight_problems(weight: Any, model) -> list[str]:
    import numpy as np

    if not isinstance(weight, list):
        return ['"weight" is not a list of arrays']
    expected = [tuple(w.shape) for w in model.get_weights()]
    if len(weight) != len(expected):
        return [f'"weight" holds {len(weight)} arrays, the network needs {len(expected)}']
    problems = []
    for i, (entry, shape) in enumerate(zip(weight, expected)):
        try:
            got = np.asarray(entry, dtype=float).shape
        except (ValueError, TypeError):
            problems.append(f'"weight"[{i}] is not a numeric array')
            continue
        if got != shape:
            problems.append(f'"weight"[{i}] has shape {list(got)}, the network needs {list(shape)}')
    return problems


# --- Keras 3 definitions ------------------------------------------------------------------------
# Keras 3 writes the same networks in another JSON form (batch_shape, dtype-policy objects, call
# arguments in place of node lists) that Keras 2's model_from_json cannot read. The conversion
# covers the layers soft sensors are built from and refuses everything else by name, rather than
# guess at a meaning: an option it does not know is a refusal, not a silent drop.

KERAS3_FOUND = ("the network definition was written by Keras 3, which the module cannot build: "
                "convert the document with `corvane-kit convert IN.json OUT.json` "
                "(corvane_kit.model_document.convert_document)")

# Option kinds, converted by _option below.
PLAIN, ACTIVATION, INITIALIZER, REGULARIZER, CONSTRAINT = range(5)
_DENSE_LIKE = {"activity_regularizer": REGULARIZER}
LAYER_OPTIONS = {
    "InputLayer": {"batch_shape": PLAIN, "dtype": PLAIN, "sparse": PLAIN, "ragged": PLAIN},
    "Dense": {"units": PLAIN, "activation": ACTIVATION, "use_bias": PLAIN,
              "kernel_initializer": INITIALIZER, "bias_initializer": INITIALIZER,
              "kernel_regularizer": REGULARIZER, "bias_regularizer": REGULARIZER,
              "kernel_constraint": CONSTRAINT, "bias_constraint": CONSTRAINT, **_DENSE_LIKE},
    "Activation": {"activation": ACTIVATION},
    "Dropout": {"rate": PLAIN, "noise_shape": PLAIN, "seed": PLAIN},
    "GaussianNoise": {"stddev": PLAIN, "seed": PLAIN},
    "BatchNormalization": {
        "axis": PLAIN, "momentum": PLAIN, "epsilon": PLAIN, "center": PLAIN, "scale": PLAIN,
        "beta_initializer": INITIALIZER, "gamma_initializer": INITIALIZER,
        "moving_mean_initializer": INITIALIZER, "moving_variance_initializer": INITIALIZER,
        "beta_regularizer": REGULARIZER, "gamma_regularizer": REGULARIZER,
        "beta_constraint": CONSTRAINT, "gamma_constraint": CONSTRAINT},
    "LayerNormalization": {
        "axis": PLAIN, "epsilon": PLAIN, "center": PLAIN, "scale": PLAIN,
        "beta_initializer": INITIALIZER, "gamma_initializer": INITIALIZER,
        "beta_regularizer": REGULARIZER, "gamma_regularizer": REGULARIZER,
        "beta_constraint": CONSTRAINT, "gamma_constraint": CONSTRAINT},
    "Flatten": {"data_format": PLAIN},
    "Reshape": {"target_shape": PLAIN},
    "Concatenate": {"axis": PLAIN},
    "Add": {},
}
for _options in LAYER_OPTIONS.values():
    _options.update({"name": PLAIN, "trainable": PLAIN, "dtype": PLAIN})
# Keras 3 options without a Keras 2 counterpart, dropped when they hold the value that means
# "not used" (the Keras 2 layer behaves the same); any other value is refused.
NEUTRAL_OPTIONS = {
    "optional": False, "quantization_config": None, "lora_rank": None, "lora_alpha": None,
    "synchronized": False, "renorm": False, "renorm_clipping": None, "rms_scaling": False,
}
# renorm_momentum only matters with renorm on, which is refused.
IGNORED_WITH = {"renorm_momentum": ("renorm", False)}

# Activations by their Keras 3 names, mapped to the Keras 2 name of the same function. Keras 3's
# hard_sigmoid is another curve than Keras 2's, so it is not among them.
ACTIVATIONS = {name: name for name in (
    "linear", "relu", "tanh", "sigmoid", "softmax", "elu", "selu", "softplus", "softsign",
    "exponential", "gelu", "mish", "swish")}
ACTIVATIONS["silu"] = "swish"

_VARIANCE = ("seed",)
INITIALIZERS = {
    "Zeros": (), "Ones": (), "Constant": ("value",),
    "RandomNormal": ("mean", "stddev", "seed"), "RandomUniform": ("minval", "maxval", "seed"),
    "TruncatedNormal": ("mean", "stddev", "seed"),
    "GlorotUniform": _VARIANCE, "GlorotNormal": _VARIANCE, "HeNormal": _VARIANCE,
    "HeUniform": _VARIANCE, "LecunNormal": _VARIANCE, "LecunUniform": _VARIANCE,
    "VarianceScaling": ("scale", "mode", "distribution", "seed"),
    "Orthogonal": ("gain", "seed"), "Identity": ("gain",),
}
# Keras 3 initializer options without a Keras 2 counterpart, dropped when unset.
INITIALIZER_NEUTRAL = ("input_axes", "output_axes")
REGULARIZERS = {"L1": ("l1",), "L2": ("l2",), "L1L2": ("l1", "l2")}
CONSTRAINTS = {"MaxNorm": ("max_value", "axis"), "NonNeg": (), "UnitNorm": ("axis",),
               "MinMaxNorm": ("min_value", "max_value", "rate", "axis")}
_KINDS = {INITIALIZER: ("initializer", "keras.initializers", INITIALIZERS),
          REGULARIZER: ("regularizer", "keras.regularizers", REGULARIZERS),
          CONSTRAINT: ("constraint", "keras.constraints", CONSTRAINTS)}
_FLOAT_DTYPES = ("float16", "float32", "float64", "bfloat16")


def is_keras3_definition(definition: Any) -> bool:
    """True for a network definition in the form Keras 3's to_json writes."""
    if not isinstance(definition, dict):
        return False
    if "module" in definition or str(definition.get("keras_version", "")).startswith("3."):
        return True
    config = definition.get("config")
    layers = config.get("layers") if isinstance(config, dict) else None
    for layer in layers if isinstance(layers, list) else ():
        layer_config = layer.get("config") if isinstance(layer, dict) else None
        if isinstance(layer_config, dict) and (
                "batch_shape" in layer_config or isinstance(layer_config.get("dtype"), dict)):
            return True
        nodes = layer.get("inbound_nodes") if isinstance(layer, dict) else None
        if isinstance(nodes, list) and any(isinstance(n, dict) for n in nodes):
            return True
    return False


def keras2_definition(definition: dict) -> dict:
    """The Keras 2 form of a Keras 3 Sequential or functional definition.

    Raises ModelDocumentError listing every layer or option that has no Keras 2 form here."""
    problems: list[str] = []
    if not isinstance(definition, dict) or not isinstance(definition.get("config"), dict):
        raise ModelDocumentError(["the network definition is not a Keras model definition"])
    kind, config = definition.get("class_name"), definition["config"]
    layers = config.get("layers")
    if kind not in ("Sequential", "Functional", "Model") or not isinstance(layers, list):
        raise ModelDocumentError([f"the network is a {kind!r}, not a Sequential or functional model"])
    functional = kind != "Sequential"
    converted = [_layer(layer, functional, problems) for layer in layers]
    new_config: dict[str, Any] = {"name": config.get("name", "model"), "layers": converted}
    if functional:
        new_config["input_layers"] = config.get("input_layers")
        new_config["output_layers"] = config.get("output_layers")
        if new_config["input_layers"] is None or new_config["output_layers"] is None:
            problems.append("the functional model lacks its input or output layer list")
    elif config.get("build_input_shape") is not None:
        new_config["build_input_shape"] = config["build_input_shape"]
    if problems:
        raise ModelDocumentError(problems)
    return {"class_name": kind, "config": new_config, "backend": "tensorflow"}


def convert_document(text: str | bytes) -> str:
    """A model document with its network definition in the Keras 2 form; weights and scalers are
    carried over unchanged. A document already in the Keras 2 form comes back as it was decoded."""
    doc = read_document(text)
    if is_keras3_definition(doc.filename):
        doc.filename = keras2_definition(doc.filename)
    return doc.to_json()


def _layer(layer: Any, functional: bool, problems: list[str]) -> dict | None:
    if not isinstance(layer, dict) or not isinstance(layer.get("config"), dict):
        problems.append(f"a layer entry is not a layer definition: {str(layer)[:60]}")
        return None
    kind, config = layer.get("class_name"), layer["config"]
    name = config.get("name", layer.get("name", "?"))
    where = f"layer {name!r} ({kind})"
    options = LAYER_OPTIONS.get(kind)
    if options is None or layer.get("module", "keras.layers") != "keras.layers" \
            or layer.get("registered_name") not in (None, kind):
        problems.append(f"{where}: this layer has no Keras 2 form here (supported: "
                        f"{', '.join(LAYER_OPTIONS)})")
        return None
    new_config: dict[str, Any] = {}
    for key, value in config.items():
        if key in IGNORED_WITH and config.get(IGNORED_WITH[key][0]) == IGNORED_WITH[key][1]:
            continue
        if key in NEUTRAL_OPTIONS and key not in options:
            if value != NEUTRAL_OPTIONS[key]:
                problems.append(f"{where}: option {key!r} = {value!r} has no Keras 2 form")
            continue
        if key not in options:
            problems.append(f"{where}: option {key!r} has no Keras 2 form")
            continue
        if key == "dtype":
            value = _dtype(value, where, problems)
        value = _option(options[key], value, f"{where}, {key}", problems)
        new_config["batch_input_shape" if key == "batch_shape" else key] = value
    out = {"module": "keras.layers", "class_name": kind, "config": new_config,
           "registered_name": None}
    if functional:
        out["name"] = layer.get("name", name)
        out["inbound_nodes"] = _nodes(layer.get("inbound_nodes", []), where, problems)
    return out


def _dtype(value: Any, where: str, problems: list[str]) -> Any:
    if isinstance(value, dict):
        inner = value.get("config") if isinstance(value.get("config"), dict) else {}
        value = inner.get("name") if value.get("class_name") in ("DTypePolicy", "FloatDTypePolicy") else None
    if value not in _FLOAT_DTYPES:
        problems.append(f"{where}: dtype policy {value!r} has no Keras 2 form here")
    return value


def _option(kind: int, value: Any, where: str, problems: list[str]) -> Any:
    if kind == PLAIN or value is None:
        return value
    if kind == ACTIVATION:
        if value not in ACTIVATIONS:
            problems.append(f"{where}: activation {value!r} has no Keras 2 form here")
        return ACTIVATIONS.get(value, value) if isinstance(value, str) else value
    label, module, table = _KINDS[kind]
    if isinstance(value, str):  # a short name such as "l2" or "glorot_uniform": Keras 2 reads it too
        return value
    if not isinstance(value, dict) or value.get("class_name") not in table \
            or value.get("module", module) != module:
        shown = value.get("class_name") if isinstance(value, dict) else value
        problems.append(f"{where}: {label} {shown!r} has no Keras 2 form here")
        return value
    allowed = table[value["class_name"]]
    config = {}
    for key, item in (value.get("config") or {}).items():
        if key in allowed:
            config[key] = item
        elif not (kind == INITIALIZER and key in INITIALIZER_NEUTRAL and item is None):
            problems.append(f"{where}: {label} option {key!r} has no Keras 2 form")
    return {"module": module, "class_name": value["class_name"], "config": config,
            "registered_name": None}


def _nodes(nodes: Any, where: str, problems: list[str]) -> list:
    # Keras 3: one {"args": [tensor or list of tensors], "kwargs": {}} per call of the layer;
    # Keras 2: one list of [layer name, node index, tensor index, call arguments] per call.
    converted = []
    for node in nodes if isinstance(nodes, list) else [nodes]:
        args = node.get("args") if isinstance(node, dict) else None
        if not isinstance(args, list) or len(args) != 1 or node.get("kwargs"):
            problems.append(f"{where}: a call with other arguments than its input tensors has "
                            "no Keras 2 form here")
            continue
        tensors = args[0] if isinstance(args[0], list) else [args[0]]
        entry = []
        for tensor in tensors:
            if not _is_layer_output(tensor):
                problems.append(f"{where}: an input that is not a layer's output has no Keras 2 form")
                continue
            entry.append([*tensor["config"]["keras_history"], {}])
        converted.append(entry)
    return converted


def _is_layer_output(tensor: Any) -> bool:
    if not isinstance(tensor, dict) or tensor.get("class_name") != "__keras_tensor__":
        return False
    config = tensor.get("config")
    history = config.get("keras_history") if isinstance(config, dict) else None
    return isinstance(history, list) and len(history) == 3
