"""Model documents: the JSON text with "weight", "filename", "mms1" and "mms2" that carries a
trained network and its two min-max scalers to the evaluation.

- `build_document(model, input_scaler, output_scaler)` makes one from a Keras model and two fitted
  `MinMaxScaler`s;
- `read_document(text)` decodes one into a `ModelDocument`;
- `check_document(text)` lists what is wrong with one before it is used (empty when it is fine);
- `convert_document(text)` turns a document whose network Keras 3 wrote into the Keras 2 form
  the module builds (`keras2_definition` does it for the definition alone).

The conversion of the network definition itself lives in `corvane_kit.keras3_conversion`, with
the error both raise (`ModelDocumentError`); its names stay importable from here.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from corvane_kit.keras3_conversion import ModelDocumentError

SCALER_KEYS = ("data_max_", "data_min_", "data_range_", "min_", "scale_")
MEMBERS = ("weight", "filename", "mms1", "mms2")


@dataclass
class ModelDocument:
    weight: list  # the network's weight arrays as nested lists, in set_weights order
    filename: dict  # the network definition, as model_from_json reads it (decoded)
    mms1: dict  # fitted state of the input scaler
    mms2: dict  # fitted state of the output scaler

    @property
    def inputs(self) -> int:
        return len(self.mms1["scale_"])

    @property
    def outputs(self) -> int:
        return len(self.mms2["scale_"])

    def to_json(self) -> str:
        return json.dumps(
            {"weight": self.weight, "filename": self.filename, "mms1": self.mms1, "mms2": self.mms2}
        )


def scaler_record(scaler) -> dict:
    """The five fitted attributes of a MinMaxScaler as plain lists."""
    return {key: [float(v) for v in getattr(scaler, key)] for key in SCALER_KEYS}


def build_document(model, input_scaler, output_scaler) -> str:
    """JSON text of the model document for a Keras model and its two fitted scalers.

    A Keras 3 model (the default tf.keras of TensorFlow 2.21, or `import keras`) gets its
    definition written in the Keras 2 form; its weights keep their order, which is the one
    set_weights of the rebuilt Keras 2 model expects."""
    from corvane_kit.keras3_conversion import is_keras3_definition, keras2_definition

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
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
        ):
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
    from corvane_kit.keras3_conversion import KERAS3_FOUND, is_keras3_definition, keras2_definition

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
    except Exception as e:  # noqa: BLE001 (any failure of the library is a finding, not a crash)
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
    for i, (entry, shape) in enumerate(zip(weight, expected, strict=True)):
        try:
            got = np.asarray(entry, dtype=float).shape
        except (ValueError, TypeError):
            problems.append(f'"weight"[{i}] is not a numeric array')
            continue
        if got != shape:
            problems.append(f'"weight"[{i}] has shape {list(got)}, the network needs {list(shape)}')
    return problems


def convert_document(text: str | bytes) -> str:
    """A model document with its network definition in the Keras 2 form; weights and scalers are
    carried over unchanged. A document already in the Keras 2 form comes back as it was decoded."""
    from corvane_kit.keras3_conversion import is_keras3_definition, keras2_definition

    doc = read_document(text)
    if is_keras3_definition(doc.filename):
        doc.filename = keras2_definition(doc.filename)
    return doc.to_json()
