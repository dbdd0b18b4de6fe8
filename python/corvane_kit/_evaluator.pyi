"""Type stub of the native evaluator module (built from src/evaluator/); use corvane_kit.evaluator."""

from typing import Any

import numpy as np
import numpy.typing as npt

class Unsupported(ValueError): ...

class Network:
    def __init__(
        self, definition: dict[str, Any], weights: Any, mms1: dict[str, Any], mms2: dict[str, Any]
    ) -> None: ...
    @property
    def n_inputs(self) -> int: ...
    @property
    def n_outputs(self) -> int: ...
    @property
    def summary(self) -> list[str]: ...
    def evaluate(
        self, inputs: npt.ArrayLike, measured: npt.ArrayLike
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], float, npt.NDArray[np.float64]]: ...
