"""The TEP soft sensors shipped with the package: which analyzer each infers, from which points,
and where its model document lies (the list is written by `corvane_kit.tep.train`)."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path

MANIFEST = "sensors.json"


def data_dir() -> Path:
    return Path(str(resources.files("corvane_kit").joinpath("data", "tep")))


@dataclass(frozen=True)
class SoftSensor:
    name: str  # short name, e.g. "purge_B"
    target: str  # the analyzer tag it infers
    inputs: tuple[str, ...]  # tags in the model's input order
    document_path: Path  # the model document in the package
    description: str = ""
    figures: dict = field(default_factory=dict, compare=False)  # test-split figures from training

    def document(self) -> str:
        """The model document's JSON text ("weight", "filename", "mms1", "mms2")."""
        return self.document_path.read_text(encoding="utf-8")

    @property
    def points(self) -> list[str]:
        """Point list for an evaluation request: the inputs, then the target."""
        return [*self.inputs, self.target]

    @property
    def type_codes(self) -> list[str]:
        """Type codes matching `points`: "0" for every input, "1" for the measured target."""
        return ["0"] * len(self.inputs) + ["1"]


def read_manifest(folder: Path | None = None) -> dict:
    folder = folder or data_dir()
    return json.loads((folder / MANIFEST).read_text(encoding="utf-8"))


def soft_sensors(folder: Path | None = None) -> list[SoftSensor]:
    """The shipped sensors, in manifest order."""
    folder = folder or data_dir()
    return [
        SoftSensor(
            s["name"],
            s["target"],
            tuple(s["inputs"]),
            folder / s["document"],
            s.get("description", ""),
            s.get("figures", {}),
        )
        for s in read_manifest(folder)["sensors"]
    ]


def soft_sensor(name: str) -> SoftSensor:
    for sensor in soft_sensors():
        if sensor.name == name:
            return sensor
    raise KeyError(f"no TEP soft sensor {name!r}")
