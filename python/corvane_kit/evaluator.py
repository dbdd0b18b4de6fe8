"""The native evaluator: a model document's network built once, in C++, and evaluated on blocks of
rows with the stored network's arithmetic (float32 as TensorFlow computes it, the scalers in
float64 as scikit-learn's MinMaxScaler), without TensorFlow.

    evaluator = Evaluator.from_model_text(model_text)    # Unsupported: use Corvane.main instead
    figures = evaluator.evaluate(inputs, measured)       # rows x n_inputs, rows x n_outputs

`EvaluationFigures` holds what `Corvane.main` returns as "reconData", "errorData", "SPE" and
"mse", one row per sample; `as_result()` gives them in main's mapping form.

A document holding anything the evaluator cannot compute exactly (another layer class, an
activation it does not know, a dtype policy other than float32, a graph that is not one chain) is
refused with `Unsupported`, whose message is one line naming the layer and the option.
"""

from __future__ import annotations

import json
import time
from dataclasses import dataclass
from typing import Any

import numpy as np

from corvane_kit import _evaluator

__all__ = ["EvaluationFigures", "Evaluator", "Unsupported"]

# Raised by the native module; a ValueError.
Unsupported = _evaluator.Unsupported
Unsupported.__module__ = __name__
Unsupported.__doc__ = (
    "A network the native evaluator cannot compute exactly as the stored one "
    "computes; the message names the layer and the option."
)


@dataclass(frozen=True)
class EvaluationFigures:
    """One block's figures, as `Corvane.main` computes them (its keys in brackets)."""

    predictions: np.ndarray  # rows x n_outputs, measurement units ("reconData", transposed)
    errors: np.ndarray  # prediction minus measurement, rows x n_outputs ("errorData", transposed)
    spe: np.float64  # RMSE of the block in the output scaler's units ("SPE")
    sample_rmse: np.ndarray  # per row, RMS over the outputs in scaled units ("mse")
    seconds: float  # time the evaluation took

    @property
    def samples(self) -> int:
        return len(self.predictions)

    def as_result(self, inputs: Any = None) -> dict[str, Any]:
        """The figures in the form of main's result mapping: "reconData", "errorData" (one list
        per output), "SPE", "mse", "x" (the given inputs as rows, when given), "time1" (0.0: the
        network was built beforehand) and "time2" (this evaluation)."""
        result: dict[str, Any] = {
            "reconData": self.predictions.T.tolist(),
            "errorData": self.errors.T.tolist(),
            "SPE": self.spe,
            "mse": self.sample_rmse.tolist(),
        }
        if inputs is not None:
            result["x"] = np.asarray(inputs).tolist()
        result["time1"] = 0.0
        result["time2"] = self.seconds
        return result


def _written_by_keras3(definition: Any) -> bool:
    # What Keras 3's to_json always writes at the top. Its activations differ from Keras 2's
    # (hard_sigmoid), so such a definition is not read as Keras 2 even where it would parse.
    return isinstance(definition, dict) and (
        "module" in definition or str(definition.get("keras_version", "")).startswith("3.")
    )


class Evaluator:
    """A model document's network and scalers, built once; `evaluate` runs a block of rows.

    Raises `Unsupported` for a network it cannot compute exactly, and ValueError for a document
    that no route could evaluate (weights or scaler records that do not fit the network)."""

    def __init__(self, network: _evaluator.Network):
        self._network = network

    @classmethod
    def from_model_text(cls, model_text: str | bytes) -> Evaluator:
        """From a model document's JSON text ("weight", "filename", "mms1", "mms2"), as
        clean_main receives it in request["model"]."""
        from corvane_kit.model_document import read_document

        doc = read_document(model_text)
        return cls.from_parts(doc.filename, doc.weight, doc.mms1, doc.mms2)

    @classmethod
    def from_parts(
        cls, definition: dict[str, Any] | str, weights: list[Any], mms1: dict[str, Any], mms2: dict[str, Any]
    ) -> Evaluator:
        """From the four pieces that `Corvane.main` takes: the network definition (decoded, or
        its JSON text), the weight list (arrays or nested lists; left unchanged), and the input
        and output scaler records."""
        if isinstance(definition, (str, bytes)):
            definition = json.loads(definition)
        if _written_by_keras3(definition):
            raise Unsupported(
                "model: the definition was written by Keras 3 (convert the document "
                "with `corvane-kit convert`)"
            )
        return cls(_evaluator.Network(definition, weights, mms1, mms2))

    @property
    def n_inputs(self) -> int:
        return self._network.n_inputs

    @property
    def n_outputs(self) -> int:
        return self._network.n_outputs

    @property
    def layers(self) -> list[str]:
        """One line per computing step, e.g. "Dense 7->16 tanh"."""
        return self._network.summary

    def evaluate(self, inputs: Any, measured: Any) -> EvaluationFigures:
        """Figures of one block: `inputs` rows x n_inputs and `measured` rows x n_outputs, in
        measurement units (arrays or nested lists). NaN passes through as in main (its rows'
        figures and the block's SPE are NaN); an empty block, an infinite value or a wrong shape
        raises ValueError, as main does."""
        started = time.perf_counter()
        predictions, errors, spe, sample_rmse = self._network.evaluate(inputs, measured)
        return EvaluationFigures(
            predictions, errors, np.float64(spe), sample_rmse, time.perf_counter() - started
        )

    def __repr__(self) -> str:
        return f"<Evaluator {self.n_inputs} inputs -> {self.n_outputs} outputs: {'; '.join(self.layers)}>"
