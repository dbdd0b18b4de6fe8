"""Keras 3 network definitions in the Keras 2 form the module builds.

Keras 3 writes the same networks in another JSON form (batch_shape, dtype-policy objects, call
arguments in place of node lists) that Keras 2's model_from_json cannot read. The conversion
covers the layers soft sensors are built from and refuses everything else by name, rather than
guess at a meaning: an option it does not know is a refusal, not a silent drop.

- `is_keras3_definition(definition)` tells the Keras 3 form;
- `keras2_definition(definition)` converts a Sequential or functional definition, raising
  `ModelDocumentError` that lists every layer or option without a Keras 2 form here.

The error is defined here, below the documents' own module (`model_document`), which raises it
too and offers it under its name.
"""

from __future__ import annotations

from typing import Any


class ModelDocumentError(ValueError):
    """A model document that cannot serve an evaluation; `problems` lists every fault found."""

    def __init__(self, problems: list[str]):
        super().__init__("; ".join(problems))
        self.problems = problems


KERAS3_FOUND = (
    "the network definition was written by Keras 3, which the module cannot build: "
    "convert the document with `corvane-kit convert IN.json OUT.json` "
    "(corvane_kit.model_document.convert_document)"
)

# Option kinds, converted by _option below.
PLAIN, ACTIVATION, INITIALIZER, REGULARIZER, CONSTRAINT = range(5)
_DENSE_LIKE = {"activity_regularizer": REGULARIZER}
LAYER_OPTIONS = {
    "InputLayer": {"batch_shape": PLAIN, "dtype": PLAIN, "sparse": PLAIN, "ragged": PLAIN},
    "Dense": {
        "units": PLAIN,
        "activation": ACTIVATION,
        "use_bias": PLAIN,
        "kernel_initializer": INITIALIZER,
        "bias_initializer": INITIALIZER,
        "kernel_regularizer": REGULARIZER,
        "bias_regularizer": REGULARIZER,
        "kernel_constraint": CONSTRAINT,
        "bias_constraint": CONSTRAINT,
        **_DENSE_LIKE,
    },
    "Activation": {"activation": ACTIVATION},
    "Dropout": {"rate": PLAIN, "noise_shape": PLAIN, "seed": PLAIN},
    "GaussianNoise": {"stddev": PLAIN, "seed": PLAIN},
    "BatchNormalization": {
        "axis": PLAIN,
        "momentum": PLAIN,
        "epsilon": PLAIN,
        "center": PLAIN,
        "scale": PLAIN,
        "beta_initializer": INITIALIZER,
        "gamma_initializer": INITIALIZER,
        "moving_mean_initializer": INITIALIZER,
        "moving_variance_initializer": INITIALIZER,
        "beta_regularizer": REGULARIZER,
        "gamma_regularizer": REGULARIZER,
        "beta_constraint": CONSTRAINT,
        "gamma_constraint": CONSTRAINT,
    },
    "LayerNormalization": {
        "axis": PLAIN,
        "epsilon": PLAIN,
        "center": PLAIN,
        "scale": PLAIN,
        "beta_initializer": INITIALIZER,
        "gamma_initializer": INITIALIZER,
        "beta_regularizer": REGULARIZER,
        "gamma_regularizer": REGULARIZER,
        "beta_constraint": CONSTRAINT,
        "gamma_constraint": CONSTRAINT,
    },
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
    "optional": False,
    "quantization_config": None,
    "lora_rank": None,
    "lora_alpha": None,
    "synchronized": False,
    "renorm": False,
    "renorm_clipping": None,
    "rms_scaling": False,
}
# renorm_momentum only matters with renorm on, which is refused.
IGNORED_WITH = {"renorm_momentum": ("renorm", False)}

# Activations by their Keras 3 names, mapped to the Keras 2 name of the same function. Keras 3's
# hard_sigmoid is another curve than Keras 2's, so it is not among them.
ACTIVATIONS = {
    name: name
    for name in (
        "linear",
        "relu",
        "tanh",
        "sigmoid",
        "softmax",
        "elu",
        "selu",
        "softplus",
        "softsign",
        "exponential",
        "gelu",
        "mish",
        "swish",
    )
}
ACTIVATIONS["silu"] = "swish"

_VARIANCE = ("seed",)
INITIALIZERS = {
    "Zeros": (),
    "Ones": (),
    "Constant": ("value",),
    "RandomNormal": ("mean", "stddev", "seed"),
    "RandomUniform": ("minval", "maxval", "seed"),
    "TruncatedNormal": ("mean", "stddev", "seed"),
    "GlorotUniform": _VARIANCE,
    "GlorotNormal": _VARIANCE,
    "HeNormal": _VARIANCE,
    "HeUniform": _VARIANCE,
    "LecunNormal": _VARIANCE,
    "LecunUniform": _VARIANCE,
    "VarianceScaling": ("scale", "mode", "distribution", "seed"),
    "Orthogonal": ("gain", "seed"),
    "Identity": ("gain",),
}
# Keras 3 initializer options without a Keras 2 counterpart, dropped when unset.
INITIALIZER_NEUTRAL = ("input_axes", "output_axes")
REGULARIZERS = {"L1": ("l1",), "L2": ("l2",), "L1L2": ("l1", "l2")}
CONSTRAINTS = {
    "MaxNorm": ("max_value", "axis"),
    "NonNeg": (),
    "UnitNorm": ("axis",),
    "MinMaxNorm": ("min_value", "max_value", "rate", "axis"),
}
_KINDS = {
    INITIALIZER: ("initializer", "keras.initializers", INITIALIZERS),
    REGULARIZER: ("regularizer", "keras.regularizers", REGULARIZERS),
    CONSTRAINT: ("constraint", "keras.constraints", CONSTRAINTS),
}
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
            "batch_shape" in layer_config or isinstance(layer_config.get("dtype"), dict)
        ):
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


def _layer(layer: Any, functional: bool, problems: list[str]) -> dict | None:
    if not isinstance(layer, dict) or not isinstance(layer.get("config"), dict):
        problems.append(f"a layer entry is not a layer definition: {str(layer)[:60]}")
        return None
    kind, config = layer.get("class_name"), layer["config"]
    name = config.get("name", layer.get("name", "?"))
    where = f"layer {name!r} ({kind})"
    options = LAYER_OPTIONS.get(kind) if isinstance(kind, str) else None
    if (
        options is None
        or layer.get("module", "keras.layers") != "keras.layers"
        or layer.get("registered_name") not in (None, kind)
    ):
        problems.append(
            f"{where}: this layer has no Keras 2 form here (supported: {', '.join(LAYER_OPTIONS)})"
        )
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
    out = {"module": "keras.layers", "class_name": kind, "config": new_config, "registered_name": None}
    if functional:
        out["name"] = layer.get("name", name)
        out["inbound_nodes"] = _nodes(layer.get("inbound_nodes", []), where, problems)
    return out


def _dtype(value: Any, where: str, problems: list[str]) -> Any:
    if isinstance(value, dict):
        config = value.get("config")
        inner = config if isinstance(config, dict) else {}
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
    if (
        not isinstance(value, dict)
        or value.get("class_name") not in table
        or value.get("module", module) != module
    ):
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
    return {"module": module, "class_name": value["class_name"], "config": config, "registered_name": None}


def _nodes(nodes: Any, where: str, problems: list[str]) -> list:
    # Keras 3: one {"args": [tensor or list of tensors], "kwargs": {}} per call of the layer;
    # Keras 2: one list of [layer name, node index, tensor index, call arguments] per call.
    converted = []
    for node in nodes if isinstance(nodes, list) else [nodes]:
        args = node.get("args") if isinstance(node, dict) else None
        if not isinstance(args, list) or len(args) != 1 or node.get("kwargs"):
            problems.append(
                f"{where}: a call with other arguments than its input tensors has no Keras 2 form here"
            )
            continue
        tensors = args[0] if isinstance(args[0], list) else [args[0]]
        entry: list[list] = []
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
