"""The TEP records shipped with the package, so that demos and tests never have to simulate, and
their regeneration (command: python -m corvane_kit.tep.regenerate)."""

from __future__ import annotations

import dataclasses
import sys
import threading
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path

from corvane_kit.platform.plant import PlantData
from corvane_kit.tep.generator import read_record, timed_simulation, write_record

#: Seeds of the further normal records: every seed from 11 to 26 whose run does not trip (17 trips
#: at hour 92), none left out for what it shows. Four of them (20, 21, 24, 26) swing the separator
#: cooling-water valve by many sd for hours, about as often as fresh seeds do: normal operation
#: that the input limits must hold, else such swings raise false input alarms.
NORMAL_SEEDS = (11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26)
#: The normal operation a TEP fleet's limits come from beside its baseline: the record the
#: sensors were trained on and the further seeds.
NORMAL_RECORDS = ("tep:normal", *(f"tep:normal_seed{seed}" for seed in NORMAL_SEEDS))
#: The first four of them, for a first start that must be quick (the live demo, compressed-time
#: benches and tests); the whole set gives input limits with fewer false alarms.
QUICK_NORMAL_RECORDS = NORMAL_RECORDS[:4]

#: Hours at the start of every run in which the closed loop is still settling (purge B alone
#: falls from 13.8 to about 10.3 mol % over the first ten hours): never "normal operation".
SETTLING_HOURS = 12.0


@dataclass(frozen=True)
class ShippedRecord:
    description: str
    simulate_args: dict = field(default_factory=dict)  # the exact keyword arguments of `simulate`

    @property
    def hours(self) -> float:
        return float(self.simulate_args["hours"])


SHIPPED_RECORDS: dict[str, ShippedRecord] = {
    "normal": ShippedRecord(
        "Four days of normal operation with random A/B/C feed composition variation (idv_08) on "
        "throughout; the soft sensors are trained and tested on it (hours 12 onwards).",
        {
            "hours": 96,
            "disturbances": (("idv_08", 0.0),),
            "seed": 1,
            "start": "2026-03-02 00:00:00",
            "period_s": 180,
        },
    ),
    "kinetics_drift": ShippedRecord(
        "Four days, another seed: idv_08 throughout, and reaction kinetics drift (idv_13) switched "
        "on at hour 48 (2026-03-11 00:00:00). Hours 12-48 are a normal baseline; purge and reactor "
        "feed analyses then move away from what normal operation taught the sensors.",
        {
            "hours": 96,
            "disturbances": (("idv_08", 0.0), ("idv_13", 48.0)),
            "seed": 2,
            "start": "2026-03-09 00:00:00",
            "period_s": 180,
        },
    ),
    # More normal operation of other seeds, pooled with `normal` where limits need the plant's
    # slow wander (one run does not hold it): the monitor's input limits.
    **{
        f"normal_seed{seed}": ShippedRecord(
            f"Four days of normal operation (idv_08 throughout) of seed {seed}: more normal data for limits.",
            {
                "hours": 96,
                "disturbances": (("idv_08", 0.0),),
                "seed": seed,
                "start": "2026-03-02 00:00:00",
                "period_s": 180,
            },
        )
        for seed in NORMAL_SEEDS
    },
}


def record_path(name: str) -> Path:
    if name not in SHIPPED_RECORDS:
        raise KeyError(f"no shipped TEP record {name!r}; expected one of {sorted(SHIPPED_RECORDS)}")
    return Path(str(resources.files("corvane_kit").joinpath("data", "tep", f"{name}.csv.gz")))


#: Records read so far in this process, by file and its modification time. The monitor reads the
#: sixteen normal records for every sensor's limits, and reading one (trailing means included)
#: takes a tenth of a second.
_READ: dict[tuple[str, int], PlantData] = {}
_READ_LOCK = threading.Lock()


def shipped_record(name: str) -> PlantData:
    """The shipped record `name` (see SHIPPED_RECORDS), read from the package data once per
    process; every call gets a copy of its own (a caller may change its values)."""
    path = record_path(name)
    key = (str(path), path.stat().st_mtime_ns)
    with _READ_LOCK:
        plant = _READ.get(key)
        if plant is None:
            plant = _READ[key] = read_record(path)
    copy = PlantData()
    for point in plant:
        copy.add(dataclasses.replace(point, values=point.values.copy()))
    return copy


def regenerate(names=None, out_dir: Path | None = None, out=sys.stdout) -> dict[str, float]:
    """Simulates the shipped records again and writes them; returns seconds per simulated day."""
    timings = {}
    for name in names or SHIPPED_RECORDS:
        record = SHIPPED_RECORDS[name]
        args = dict(record.simulate_args)
        plant, seconds = timed_simulation(args.pop("hours"), **args)
        target = (Path(out_dir) / f"{name}.csv.gz") if out_dir else record_path(name)
        meta = {**record.simulate_args, "disturbances": [list(p) for p in args["disturbances"]]}
        write_record(plant, target, meta)
        timings[name] = seconds / (record.hours / 24)
        print(
            f"{target}: {record.hours:g} h simulated in {seconds:.1f} s "
            f"({timings[name]:.1f} s per simulated day), {target.stat().st_size / 1024:.0f} KiB",
            file=out,
        )
    return timings
