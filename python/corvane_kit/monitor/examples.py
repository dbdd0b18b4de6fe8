"""Ready-made fleets for `corvane-kit monitor --example NAME`: each writes its fleet file and model
documents into the output folder and gives the span to watch."""

from __future__ import annotations

import json
import os
from pathlib import Path

from corvane_kit.files import WriteFailed, writing
from corvane_kit.vocabulary import format_time

EXAMPLES = ("tep", "debutanizer")
HOUR_MS = 3_600_000


def _toml_list(items) -> str:
    return "[" + ", ".join(json.dumps(i) for i in items) + "]"


def _sensor_block(name, model, points, types, **extra) -> str:
    lines = [
        "[[sensor]]",
        f"name = {json.dumps(name)}",
        f"model = {json.dumps(model)}",
        f"points = {_toml_list(points)}",
        f"types = {_toml_list(types)}",
    ]
    lines += [f"{k} = {_toml_list(v) if isinstance(v, list) else json.dumps(v)}" for k, v in extra.items()]
    return "\n".join(lines) + "\n"


def debutanizer_training_span() -> tuple[int, int]:
    """[from, to) of the debutanizer record's rows the sample network was trained on: its first
    `TRAIN_FRACTION` of the rows, in time order."""
    from corvane_kit import data_path
    from corvane_kit.demo import PERIOD_MS, START
    from corvane_kit.platform import parse_time
    from corvane_kit.sample_model import TRAIN_FRACTION
    from corvane_kit.tables import read_table

    rows = len(read_table(data_path("debutanizer.txt")).rows)
    start = parse_time(START)
    return start, start + int(rows * TRAIN_FRACTION) * PERIOD_MS


def debutanizer(folder: Path) -> tuple[Path, int, int]:
    """The packaged debutanizer record (8 days, 5-minute rows) and its sample model, watched with
    and without cleaning. The input limits come from the rows the network was trained on: the
    plant's inputs move over the record by more than any 3-day baseline shows, and what the
    network learnt from is the operation its answers hold for."""
    from corvane_kit.demo import TAGS
    from corvane_kit.vocabulary import parse_time

    tags = list(TAGS.values())
    trained = debutanizer_training_span()
    text = (
        "# Example fleet: the debutanizer's C4 soft sensor, with and without data cleaning.\n"
        '[platform]\nplant = "debutanizer"\n\n[defaults]\nwindow = "4h"\nstep = "4h"\n'
        'baseline = ["2026-01-05 06:00:00", "2026-01-08 06:00:00"]\ninterval = 300000\n'
        f'condition = "[{TAGS["u3"]}]>=0.05"\n'
        "# Normal operation of the inputs: the rows the network was trained on.\n"
        f"normal = [{_toml_list([format_time(t) for t in trained])}]\n\n"
        + _sensor_block(
            "c4-bottoms",
            "package:debutanizer_model.json",
            tags,
            [0] * 7 + [1],
            dead=[1, 0, 0, 0, 0, 0, 0, 0],
            limit=[1, 0, 0, 0, 0, 0, 0, 1],
            uplow=["0,1", "", "", "", "", "", "", "0,1"],
        )
        + "\n"
        + _sensor_block("c4-bottoms-raw", "package:debutanizer_model.json", tags, [0] * 7 + [1])
    )
    path = folder / "fleet.toml"
    with writing(path, "example fleet file"):
        path.write_text(text)
    return path, parse_time("2026-01-05 00:00:00"), parse_time("2026-01-13 06:00:00")


def tep_fleet_text(
    folder: Path,
    comment: str,
    platform: str,
    baseline: tuple[int, int],
    interval: int,
    window: str = "2h",
    tables: str = "",
    sensors=None,
    normal=None,
    step: str | None = None,
    sample_alarms: bool = False,
) -> str:
    """A fleet file's text for the shipped TEP soft sensors (all, or those named in `sensors`),
    writing their model documents into folder/models: `platform` is the body of its [platform]
    table, `tables` any further tables; windows end to end unless a `step` is given, each sample
    judged with `sample_alarms`. Besides the baseline, the input and
    residual limits come from the record the sensors were trained on and eleven more seeds of
    normal operation (or the records named in `normal`; none: the baseline alone)."""
    from corvane_kit import tep as tep_pkg
    from corvane_kit.tep.records import NORMAL_RECORDS

    normal = NORMAL_RECORDS if normal is None else tuple(normal)

    models = folder / "models"
    models.mkdir(parents=True, exist_ok=True)
    blocks = []
    for s in tep_pkg.soft_sensors():
        if sensors is not None and s.name not in sensors:
            continue
        with writing(models / f"{s.name}.json", "model document"):
            (models / f"{s.name}.json").write_text(s.document())
        blocks.append(
            _sensor_block(s.name, f"models/{s.name}.json", s.points, [int(t) for t in s.type_codes])
        )
    return (
        f"# {comment}\n[platform]\n{platform}{tables}\n"
        f"[defaults]\nwindow = {json.dumps(window)}\nstep = {json.dumps(step or window)}\n"
        + ("sample_alarms = true\n" if sample_alarms else "")
        + f'baseline = ["{format_time(baseline[0])}", "{format_time(baseline[1])}"]\n'
        f'interval = {interval}\ncondition = "()"\n'
        + (
            "# Normal operation the input and residual limits come from, beside the baseline: the\n"
            "# record the sensors were trained on and eleven more seeds (one run does not hold the\n"
            "# plant's slow wander). Watching another run only needs [platform] and baseline changed.\n"
            f"normal = {_toml_list(normal)}\n"
            if normal
            else ""
        )
        + "\n"
        + "\n".join(blocks)
    )


def tep(folder: Path, record: str = "kinetics_drift", baseline_h=(12, 48)) -> tuple[Path, int, int]:
    """Every shipped TEP soft sensor over a shipped record (default: idv_08 throughout, kinetics
    drift from hour 48), 2-hour windows end to end, baseline from hour 12 (past the start-up
    transient) to the drift's onset."""
    from corvane_kit import tep as tep_pkg

    plant = tep_pkg.shipped_record(record)
    start = min(p.start_ms for p in plant)
    end = min(p.end_ms for p in plant)
    text = tep_fleet_text(
        folder,
        f"Example fleet: the TEP soft sensors over the shipped record {record}.",
        f'plant = "tep:{record}"\n',
        (start + baseline_h[0] * HOUR_MS, start + baseline_h[1] * HOUR_MS),
        next(iter(plant)).period_ms,
    )
    path = folder / "fleet.toml"
    with writing(path, "example fleet file"):
        path.write_text(text)
    return path, start, end


def write_example(name: str, folder) -> tuple[Path, int, int]:
    """Writes the example's files into `folder`, which may already hold exactly them (a rerun
    resumes); a folder holding another fleet file or model, or windows without this example's
    fleet file, is refused (StoreError) and nothing in it is changed."""
    import shutil
    import tempfile

    from corvane_kit.monitor.store import CSV_FILE, DB_FILE, StoreError

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=folder, prefix=".example-") as scratch:
        made = Path(scratch)
        try:
            path, start, end = {"tep": tep, "debutanizer": debutanizer}[name](made)
        except WriteFailed as e:
            # Made in a scratch folder beside it: the failure names the file the user asked for.
            raise WriteFailed(e.what, folder / Path(e.filename).relative_to(made), e) from None
        files = sorted(p.relative_to(made) for p in made.rglob("*") if p.is_file())
        for rel in files:
            there = folder / rel
            if there.exists() and (not there.is_file() or there.read_bytes() != (made / rel).read_bytes()):
                raise StoreError(
                    f"{there}: holds another fleet than the example {name!r}; give "
                    "another --out (nothing was changed)"
                )
        fleet = folder / path.relative_to(made)
        if not fleet.exists() and any((folder / f).exists() for f in (DB_FILE, CSV_FILE)):
            raise StoreError(
                f"{folder}: holds windows of another fleet; give another --out for "
                f"the example {name!r} (nothing was changed)"
            )
        for rel in files:
            if not (folder / rel).exists():
                there = folder / rel
                tmp = there.with_name(there.name + ".part")
                what = "example fleet file" if rel == path.relative_to(made) else "example's file"
                with writing(there, what, tmp):  # whole or not at all: a rerun compares it
                    there.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copyfile(made / rel, tmp)
                    os.replace(tmp, there)
    return fleet, start, end
