"""Defaults that do not cry wolf: on normal operation the living TEP plant at its default seed and
settling, and the debutanizer example over the rows its network learnt from, raise no inputs
alarm."""

import csv
import re

import numpy as np
import pytest

from corvane_kit import tep
from corvane_kit.monitor import charts, health, sample_alarms
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.examples import debutanizer_training_span, write_example
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.monitor.live_example import write_live_fleet
from corvane_kit.platform import SimulatedPlatform, format_time
from corvane_kit.tep.live import LIVE_START, LivePlant

SERVING_HOURS = 8
WINDOW = 40  # samples of the live fleet's 2-hour windows at 3 minutes


@pytest.fixture(scope="module")
def live_models(tmp_path_factory):
    """The live fleet's sensors and their input models (baseline from the shipped normal record,
    as `[follow] baseline_plant` gives it)."""
    with SimulatedPlatform(tep.shipped_record("normal")) as platform:
        cfg = platform.config_values()
        fleet = load_fleet(
            write_live_fleet(tmp_path_factory.mktemp("live"), cfg["_ULO_IP"], cfg["_CLEAN_IP"])
        )
        addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 30.0)
        return [(s, health.input_model(s, addresses)) for s in fleet.sensors]


def _beyond(text: str) -> float:
    found = re.search(r" ([\d.]+)$", text or "")
    return float(found.group(1)) if found else 0.0


def live_input_alarms(seed, models, tmp_path) -> dict:
    """Per sensor, the inputs alarm of each 2-hour window of the plant's first serving hours (the
    windows end to end: every sample is judged once)."""
    plant = LivePlant()
    record = tep.simulate(
        plant.settling_hours + SERVING_HOURS,
        disturbances=[("idv_08", 0.0)],
        seed=seed,
        start=LIVE_START,
        cache=tmp_path,
    )
    first = round(plant.settling_hours * 20)
    out = {}
    for sensor, model in models:
        x = np.column_stack([record[t].values for t in model["pca"]["tags"]])
        figures = [
            health.input_figures(model, x[a : a + WINDOW])
            for a in range(first, first + SERVING_HOURS * 20, WINDOW)
        ]
        states = charts.input_states(
            [f["t2"] for f in figures],
            [f["t2_limit"] for f in figures],
            [f["q"] for f in figures],
            [f["q_limit"] for f in figures],
            sensor.chart,
            [_beyond(f["beyond_normal"]) for f in figures],
        )
        # The live fleet judges every sample too: its alarm is an inputs alarm of the window.
        by_samples = [
            "t2_sample_limit" in model
            and sample_alarms.first_alarm(
                model, x[a : a + WINDOW], model["sample_run"], model["sample_range_out"]
            )["alarm_sample"]
            is not None
            for a in range(first, first + SERVING_HOURS * 20, WINDOW)
        ]
        out[sensor.name] = [s.alarm or b for s, b in zip(states, by_samples, strict=True)]
    return out


@pytest.mark.parametrize(
    "seed, quiet",
    [
        (None, True),  # the live plant's default
        (0, False),  # no measurement noise: unlike every normal run the limits come from
    ],
)
def test_live_plant_normal_run_at_the_defaults_raises_no_inputs_alarm(live_models, tmp_path, seed, quiet):
    alarms = live_input_alarms(LivePlant().seed if seed is None else seed, live_models, tmp_path)
    assert len(alarms) == 3 and all(len(a) == SERVING_HOURS // 2 for a in alarms.values())
    if quiet:
        assert alarms == {name: [False] * (SERVING_HOURS // 2) for name in alarms}
    else:
        assert all(any(a) for a in alarms.values()), alarms


def test_debutanizer_example_is_quiet_over_the_rows_its_network_learnt_from(tmp_path):
    fleet_path, start, _ = write_example("debutanizer", tmp_path / "example")
    trained_from, trained_to = debutanizer_training_span()
    # The first 70 % of the record's 2 394 five-minute rows.
    assert format_time(trained_from) == "2026-01-05 00:00:00"
    assert format_time(trained_to) == "2026-01-10 19:35:00"
    with dask_client(workers=2) as client:
        monitor(load_fleet(fleet_path), start, trained_to, tmp_path / "out", client=client, report=False)
    with open(tmp_path / "out" / "windows.csv", newline="") as f:
        rows = [r for r in csv.DictReader(f) if r["end"] <= format_time(trained_to)]
    assert len(rows) > 60
    assert [
        (r["sensor"], r["start"]) for r in rows if r.get("t2") and "inputs" in r["alarm_kind"].split("+")
    ] == []


@pytest.mark.parametrize("seed, warned", [(0, True), (3, False)])
def test_serving_seed_0_says_it_has_no_measurement_noise(seed, warned):
    from argparse import Namespace

    from corvane_kit.tep.live import live_plant_from_args

    said = []
    args = Namespace(record=None, speed=1.0, disturbance=[], seed=seed, start=None, hours=None)
    assert live_plant_from_args(args, log=said.append).seed == seed
    assert any("without measurement noise" in line for line in said) == warned


def test_serve_offers_the_living_plants_own_default_seed():
    from corvane_kit.platform.cli import TEP_SEED

    assert LivePlant().seed == TEP_SEED


def test_samples_are_judged_only_for_a_sensor_that_asks(live_models):
    import dataclasses

    # The live fleet asks; the same sensor not asking gets the same model without sample limits.
    asking, judged = live_models[0]
    assert asking.inputs.samples
    sensor = dataclasses.replace(asking, inputs=dataclasses.replace(asking.inputs, samples=False))
    with SimulatedPlatform(tep.shipped_record("normal")) as platform:
        cfg = platform.config_values()
        model = health.input_model(sensor, (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 30.0))
    assert "t2_sample_limit" not in model
    assert judged["t2_sample_limit"] > 0 and judged["q_sample_limit"] > 0
    assert {k: v for k, v in judged.items() if "sample" not in k} == model
