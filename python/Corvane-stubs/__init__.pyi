"""Type stub of the Corvane extension: the six functions of its table and their result mappings."""

from collections.abc import Mapping, MutableSequence, Sequence
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

class ScalerParams(TypedDict):
    data_max_: Sequence[float]
    data_min_: Sequence[float]
    data_range_: Sequence[float]
    min_: Sequence[float]
    scale_: Sequence[float]

_Matrix = npt.ArrayLike

class EvaluationResult(TypedDict):
    reconData: list[list[float]]  # one list per output, N samples each (prediction, units)
    errorData: list[list[float]]  # prediction minus measurement, oriented like reconData
    SPE: np.floating[Any]  # RMSE of the block in the output scaler's units
    mse: list[float]  # per-sample RMS difference over the outputs, scaled units
    x: list[list[float]]  # the inputs, one row per sample
    time1: float  # seconds: network build and weight load
    time2: float  # seconds: prediction

class CleanEvaluationResult(EvaluationResult):
    sampleData: list[list[float]]  # every requested point's samples, one row per point
    CleanOrNot: bool  # True: cleaning service; False: historian fallback

class OfflineTestResult(TypedDict):
    reconData: list[list[float]]  # one row per sample
    errorData: list[list[float]]  # measurement minus prediction, one row per sample
    paraState: list[list[int]]
    FAI: list[np.floating[Any]]

class EvaluationRequest(TypedDict, total=False):
    type: str
    condition: str
    time: str
    point: str
    dead: str
    limit: str
    uplow: str
    model: str
    interval: Any

def get_history_value(
    points: str, time1: str, interval: Any, typedata: str
) -> tuple[np.ndarray, np.ndarray]: ...
def rmse(y_true: _Matrix, y_pred: _Matrix) -> Any: ...
def main(
    mms1: Mapping[str, Sequence[float]],
    mms2: Mapping[str, Sequence[float]],
    x_data: np.ndarray,
    origndata: _Matrix,
    filepath: Mapping[str, Any] | str,
    weight: MutableSequence[Any],
) -> EvaluationResult: ...
def test_offline_main(
    mms1: Mapping[str, Sequence[float]],
    mms2: Mapping[str, Sequence[float]],
    x_data: _Matrix,
    output_data: _Matrix,
    filepath: Mapping[str, Any],
    weight: MutableSequence[Any],
) -> OfflineTestResult: ...
def isnumber(limits: Any, /) -> bool: ...
def clean_main(info: Mapping[str, Any], /) -> CleanEvaluationResult: ...
