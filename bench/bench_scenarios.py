"""TEP scenarios through the fleet monitor: normal runs and faults of seeds the limits never saw,
the example fleet (three shipped sensors, 2-hour windows, baseline hours 12-48, normal data from
the shipped normal records), and per sensor and kind of alarm the detection delay, the share of
post-onset windows in alarm and the false alarm episodes per normal day, for several settings of
each kind of alarm (input-limit confidence; residual limits from the baseline alone or pooled with
the normal records' windows, and chart settings), all from one set of window figures; beside it a
plain PCA T²/Q reference on the same inputs and data.

    python bench/bench_scenarios.py [--seeds 10] [--normal-seeds 10] [--workers 4] [--procs 6]
                                    [--fault-seed0 101] [--normal-seed0 201] [--faults LIST]
                                    [--evaluator native|tensorflow] [--step MIN]
                                    [--samples | --goals | --ewma | --curve]
                                    [--keep FILE | --figures FILE]

--samples judges the inputs sample by sample instead (bench/bench_sample_alarms.py: no network
evaluation, the input models and samples of the same runs).

--goals prints one table of the goals at the default settings beside the plain sample-level PCA:
the inputs goals from the sample-level alarm on every run, the residual goals (idv_13 within 8 h,
false episodes on normal runs and in the baselines before the onsets) from the monitor's windows
on the normal and idv_13 runs; --figures FILE reads those windows from an earlier --keep.

--curve --figures FILE: the residual's operating curve (chart settings against the idv_13 delays
and the false episodes) from kept window figures. --ewma: the inputs averaged over time against a
small sustained step (idv_01) and the false episodes. --step MIN: windows, the normal records'
too, stepping by MIN minutes instead of end to end.

--keep writes every run's window figures to FILE; --figures FILE prints the tables again from
them (other settings compared without simulating or monitoring again).

Runs last 96 h with idv_08 on throughout; a fault starts at hour 48. Records are simulated in a
pool of at most --procs processes and cached (CORVANE_TEP_CACHE). A run that trips keeps its
record up to the trip: the windows after it are no-data.
"""

from __future__ import annotations

import argparse
import io
import os
import re
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

FAULTS = (
    "idv_01",
    "idv_02",
    "idv_04",
    "idv_05",
    "idv_06",
    "idv_07",
    "idv_13",
    "idv_14",
    "idv_03",
    "idv_09",
    "idv_15",
)
ONSET_H, HOURS = 48.0, 96.0
BASELINE_H = 12.0  # the example fleet's baseline: hours 12 to the onset
RESIDUAL_GOAL_H = 8.0
QUIET_ON_DRIFT = ("product_G",)  # sensors whose output idv_13 leaves in its normal range
CONFIDENCES = (0.99, 0.995, 0.999)
# Input settings compared: (confidence, a window at least this many times a limit alarms alone,
# training ranges beyond the training and normal range that make a window out, whether such a
# window alarms alone).
INPUTS = (
    (0.99, 0.0, 0.3, 1),
    (0.995, 0.0, 0.3, 1),
    (0.999, 0.0, 0.3, 1),
    (0.995, 0.0, 0.0, 1),
    (0.995, 0.0, 0.3, 0),
    (0.995, 0.0, 0.2, 1),
    (0.995, 0.0, 0.5, 1),
    (0.995, 0.0, 0.5, 0),
    (0.995, 1.5, 0.3, 1),
)
# Residual settings compared: (label, pooled with the normal records' windows, chart settings).
# The defaults were chosen on the runs of seeds 101-112 and 201-212; the published tables come from
# seeds that choice never saw (--fault-seed0 121 --normal-seed0 221).
RESIDUAL = (
    ("baseline only", False, {}),
    ("pooled (default)", True, {}),
    ("pooled, textbook EWMA limits", True, {"series_limits": 0}),
    ("pooled, L = k = 2.5", True, {"ewma_l": 2.5, "rmse_k": 2.5}),
    ("pooled, lambda 0.4", True, {"ewma_lambda": 0.4, "clip": 3.5}),
    ("pooled, 3 of 4 windows", True, {"alarm_m": 3, "alarm_n": 4}),
)
FAULT_SEED0, NORMAL_SEED0 = 101, 201
# The embedded platform answers in milliseconds; a request it leaves unanswered (seen about once
# in 1 500 windows here) then costs seconds, not minutes, before the window goes on or fails.
READ_TIMEOUT = 10.0
HOUR_MS = 3_600_000
START = "2026-03-09 00:00:00"  # where the example fleet's grid lies (the shipped drift record)


def simulate_run(fault: str | None, seed: int):
    """The record of one run (up to the trip, if the plant trips) and the trip hour or None."""
    from corvane_kit import tep

    disturbances = [("idv_08", 0.0)] + ([(fault, ONSET_H)] if fault else [])
    try:
        return tep.simulate(HOURS, disturbances=disturbances, seed=seed, start=START), None
    except tep.PlantShutdown as e:
        trip = float(re.search(r"hour ([\d.]+)", str(e)).group(1))
        hours = int(trip * 20) / 20  # whole 3-minute samples before the trip
        return tep.simulate(hours, disturbances=disturbances, seed=seed, start=START), trip


def fleet_for(folder, step_min: int = 0):
    """The example fleet; windows stepping by `step_min` minutes (0: end to end, the example's)."""
    import dataclasses

    from corvane_kit.monitor.examples import tep as tep_example
    from corvane_kit.monitor.fleet import load_fleet

    path, start, _ = tep_example(folder)
    fleet = load_fleet(path)
    if step_min:
        sensors = tuple(dataclasses.replace(s, step_ms=step_min * 60_000) for s in fleet.sensors)
        fleet = dataclasses.replace(fleet, sensors=sensors)
    return fleet, start


def with_limits(rows, t2_limit, q_limit):
    """Rows with other input limits (the same PCA at another confidence)."""
    return [
        {**r, "t2_limit": format(t2_limit, ".8g"), "q_limit": format(q_limit, ".8g")}
        if r.get("t2")
        else dict(r)
        for r in rows
    ]


def run_figures(a, start, onset_ms):
    """Per kind: (delay h or None, share of post-onset windows in alarm, episodes from the onset
    on (the baseline's end: the windows of the start-up transient before the baseline are no
    normal operation), contributors of the first inputs episode after the onset, episodes that
    start inside the baseline (hours 12-48, before every onset) against the limits it shares with
    the normal records)."""
    out = {}
    post = [r for r in a.rows if r["start"] >= fmt(onset_ms)]
    for kind in ("residual", "inputs"):
        eps = [e for e in a.episodes if e.kind == kind and not e.in_baseline]
        after = [e for e in eps if e.start >= fmt(onset_ms)]
        first = after[0] if after else None
        delay = (parse(a.rows[first.first]["end"]) - onset_ms) / HOUR_MS if first else None
        share = sum(kind in r["alarm_kind"].split("+") for r in post) / len(post) if post else 0.0
        before = sum(e.kind == kind and e.in_baseline for e in a.episodes)
        out[kind] = (delay, share, len(after), first.contributors if first else (), before)
    return out


def fmt(ms):
    from corvane_kit.vocabulary import format_time

    return format_time(ms)


def parse(text):
    from corvane_kit.vocabulary import parse_time

    return parse_time(text)


_NORMAL = {}


def pca_reference(plant, model, sensor, start, onset_ms):
    """A plain sample-level PCA on the same inputs and normal data: which post-onset samples lie
    above the 99 % quantile of the normal samples' T² and Q."""
    import numpy as np

    from corvane_kit.monitor import pca
    from corvane_kit.monitor.health import _record_rows, input_tags

    p = pca.PcaModel.from_dict(model["pca"])
    if "x" not in _NORMAL:
        _NORMAL["x"] = np.concatenate(
            [seg for src in sensor.inputs.normal for seg in _record_rows(src, input_tags(sensor), 180_000)]
        )
    nt2, nq, _, _ = pca.sample_statistics(p, _NORMAL["x"])
    x = np.column_stack([plant[t].values for t in p.tags])
    t2, q, _, _ = pca.sample_statistics(p, x)
    first = int((onset_ms - start) / 180_000)
    return t2[first:] > np.quantile(nt2, 0.99), q[first:] > np.quantile(nq, 0.99)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=10, help="seeds per fault")
    ap.add_argument("--normal-seeds", type=int, default=10)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--procs", type=int, default=6)
    ap.add_argument(
        "--fault-seed0",
        type=int,
        default=FAULT_SEED0,
        help="first seed of the fault runs (later seeds follow it)",
    )
    ap.add_argument("--normal-seed0", type=int, default=NORMAL_SEED0, help="first seed of the normal runs")
    ap.add_argument(
        "--faults",
        default=",".join(FAULTS),
        help="the faults to run, comma separated (normal runs are always run)",
    )
    ap.add_argument(
        "--evaluator",
        choices=("native", "tensorflow"),
        default="native",
        help="the route of every window, normal windows included",
    )
    ap.add_argument(
        "--samples",
        action="store_true",
        help="the sample-level inputs alarm instead of the monitor's windows: settings compared, "
        "the goal table at the default, and the plain PCA reference per fault (no evaluation)",
    )
    ap.add_argument(
        "--step",
        type=int,
        default=0,
        metavar="MIN",
        help="windows (the normal records' too) stepping by MIN minutes instead of end to end",
    )
    ap.add_argument("--keep", metavar="FILE", help="also write the window figures to FILE (JSON)")
    ap.add_argument(
        "--figures",
        metavar="FILE",
        help="the tables from the window figures an earlier --keep wrote, without "
        "simulating or monitoring again",
    )
    ap.add_argument(
        "--goals",
        action="store_true",
        help="the goal table at the default settings beside the plain PCA: the sample-level "
        "inputs alarm on every run, the residual on the normal and idv_13 runs (their window "
        "figures from --figures FILE, else monitored here)",
    )
    ap.add_argument(
        "--ewma",
        action="store_true",
        help="the inputs' EWMA (per input, and judged by the PCA) on every run's samples: settings "
        "against idv_01 within 4 h and the false episodes",
    )
    ap.add_argument(
        "--curve",
        action="store_true",
        help="with --figures FILE: the residual operating curve (chart settings against the idv_13 "
        "delays and the false episodes) from the kept window figures",
    )
    args = ap.parse_args(argv)
    if args.curve:
        if not args.figures:
            ap.error("--curve reads the window figures of --figures FILE")
        import json

        with open(args.figures) as fh:
            residual_curve(json.load(fh))
        return 0
    if args.figures and not args.goals:
        import json

        with open(args.figures) as fh:
            data = json.load(fh)
        return show(data, data.get("replaced", []), args)

    # Two spare seeds per scenario: a run whose plant trips before the onset (on idv_08 alone) is
    # not a run of its fault and is replaced by the next seed.
    spare = 2
    runs = [(None, args.normal_seed0 + i) for i in range(args.normal_seeds + spare)]
    faults = [f for f in args.faults.split(",") if f]
    unknown = sorted(set(faults) - set(FAULTS))
    if unknown:
        ap.error(f"unknown fault(s) {', '.join(unknown)}; known: {', '.join(FAULTS)}")
    runs += [(f, args.fault_seed0 + i) for f in faults for i in range(args.seeds + spare)]
    started = time.perf_counter()
    with ProcessPoolExecutor(min(args.procs, 6)) as pool:
        records = list(pool.map(simulate_run, *zip(*runs, strict=True)))
    print(
        f"{len(runs)} runs simulated (or read from the cache) in {time.perf_counter() - started:.0f} s",
        flush=True,
    )
    kept, used, replaced = [], {}, []
    for run, (plant, trip) in zip(runs, records, strict=True):
        want = args.normal_seeds if run[0] is None else args.seeds
        if trip is not None and trip < ONSET_H:
            if used.get(run[0], 0) < want:
                replaced.append(f"{run[0] or 'normal'} seed {run[1]} (trips at hour {trip:g})")
        elif used.get(run[0], 0) < want:
            used[run[0]] = used.get(run[0], 0) + 1
            kept.append((run, (plant, trip)))
    runs, records = [r for r, _ in kept], [p for _, p in kept]
    if args.goals:
        return goal_report(runs, records, replaced, args)
    if args.ewma:
        return ewma_curve(runs, records, replaced, args)
    if args.samples:
        from bench_sample_alarms import sample_report

        return sample_report(runs, records, replaced, args)
    data = collect(runs, records, args)
    if args.keep:
        import json

        with open(args.keep, "w") as fh:
            json.dump({**data, "replaced": replaced, "step": args.step}, fh)
        print(f"window figures kept in {args.keep}")
    return show(data, replaced, args)


def collect(runs, records, args) -> dict:
    """Every run through the monitor: per run its sensors' window rows and input limits at each
    confidence compared, with the plain PCA reference; the normal windows' figures."""
    from corvane_kit.monitor import health
    from corvane_kit.monitor.assessment import assess_folder
    from corvane_kit.monitor.engine import dask_client, monitor
    from corvane_kit.platform import SimulatedPlatform

    out = {"runs": []}
    with (
        tempfile.TemporaryDirectory(prefix="corvane-scenarios-") as scratch,
        dask_client(workers=args.workers) as client,
    ):
        from pathlib import Path

        fleet, start = fleet_for(Path(scratch) / "fleet", args.step)
        onset = start + int(ONSET_H * HOUR_MS)
        t0 = time.perf_counter()
        # The residual limits' normal windows: the shipped normal records through every sensor,
        # once for all runs (they see none of the benchmark's seeds).
        from corvane_kit.monitor.engine import evaluate_normal, native_routes

        routes = native_routes(fleet.sensors, args.evaluator)
        normal = evaluate_normal(fleet.sensors, client, ("", "", 5.0, READ_TIMEOUT), scratch, routes=routes)
        t_normal = time.perf_counter() - t0
        print(
            "normal windows for the residual limits: "
            + ", ".join(f"{k} {len(v.bias)}" for k, v in normal.items())
            + f" in {t_normal:.0f} s",
            flush=True,
        )
        t_mon = time.perf_counter()
        windows = 0
        for k, ((fault, seed), (plant, trip)) in enumerate(zip(runs, records, strict=True)):
            with SimulatedPlatform(plant) as platform:
                cfg = platform.config_values()
                addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, READ_TIMEOUT)
                summary = monitor(
                    fleet,
                    start,
                    start + int(HOURS * HOUR_MS),
                    os.path.join(scratch, f"run{k}"),
                    client=client,
                    report=False,
                    progress_stream=io.StringIO(),
                    addresses=addresses,
                    normal=normal,
                    evaluator=args.evaluator,
                )
                windows += summary.run
                print(
                    f"  run {k + 1}/{len(runs)} ({fault or 'normal'}, seed {seed}): "
                    f"{summary.run} windows, {time.perf_counter() - t_mon:.0f} s",
                    file=sys.stderr,
                    flush=True,
                )
                # The same models the run used (same data, same PCA), with the limits at every
                # confidence compared.
                models = {sen.name: health.input_model(sen, addresses, CONFIDENCES) for sen in fleet.sensors}
            m = models[fleet.sensors[0].name]
            t2_ref, q_ref = pca_reference(plant, m, fleet.sensors[0], start, onset)
            out["runs"].append(
                {
                    "fault": fault,
                    "seed": seed,
                    "trip": trip,
                    "sensors": {
                        a.sensor.name: {
                            "rows": a.rows,
                            "limits": {str(c): list(models[a.sensor.name]["limits"][c]) for c in CONFIDENCES},
                        }
                        for a in assess_folder(os.path.join(scratch, f"run{k}"), fleet, summary.normal)
                    },
                    "reference": [t2_ref.tolist(), q_ref.tolist()],
                }
            )
        t_mon = time.perf_counter() - t_mon
    out.update(
        start=start,
        normal={k: v.to_dict() for k, v in normal.items()},
        timing=f"{windows} windows monitored in {t_mon:.0f} s ({windows / t_mon:.1f} windows/s, "
        f"{args.workers} workers); normal windows {sum(len(v.bias) for v in normal.values())} "
        f"in {t_normal:.0f} s",
    )
    return out


def show(data, replaced, args) -> int:
    """The tables from the collected figures: every setting compared re-assesses the same rows."""
    import dataclasses

    import numpy as np

    from corvane_kit.monitor import charts
    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.normal_windows import NormalFigures

    with tempfile.TemporaryDirectory(prefix="corvane-scenarios-") as scratch:
        from pathlib import Path

        fleet, start = fleet_for(Path(scratch) / "fleet")
    sensors = {s.name: s for s in fleet.sensors}
    seeds = {}
    for run in data["runs"]:
        seeds.setdefault(run["fault"], set()).add(run["seed"])
    args.normal_seeds = len(seeds.get(None, ()))
    args.seeds = max((len(v) for k, v in seeds.items() if k is not None), default=0)
    normal = {k: NormalFigures.from_dict(v) for k, v in data["normal"].items()}
    onset = start + int(ONSET_H * HOUR_MS)
    results = []  # (fault, seed, sensor, setting, trip, figures)
    reference = {}  # fault -> lists of (t2, q) sample statistics past the onset
    for run in data["runs"]:
        fault, seed, trip = run["fault"], run["seed"], run["trip"]
        for name, got in run["sensors"].items():
            base = sensors[name]
            for conf, alone, range_out, range_alone in INPUTS:
                t2_lim, q_lim = got["limits"][str(conf)]
                sensor = dataclasses.replace(
                    base,
                    chart=dataclasses.replace(
                        base.chart, input_alone=alone, range_out=range_out, range_alone=range_alone
                    ),
                )
                again = assess(sensor, with_limits(got["rows"], t2_lim, q_lim), normal.get(name))
                results.append(
                    (
                        fault,
                        seed,
                        name,
                        ("inputs", (conf, alone, range_out, range_alone)),
                        trip,
                        run_figures(again, start, onset),
                    )
                )
            for label, pooled, chart in RESIDUAL:
                sensor = dataclasses.replace(base, chart=dataclasses.replace(charts.ChartSettings(), **chart))
                again = assess(sensor, [dict(r) for r in got["rows"]], normal.get(name) if pooled else None)
                results.append(
                    (fault, seed, name, ("residual", label), trip, run_figures(again, start, onset))
                )
        reference.setdefault(fault, []).append(tuple(np.asarray(v, dtype=bool) for v in run["reference"]))
    print(data["timing"] + "\n")
    if replaced:
        print(
            "Replaced by a spare seed (the plant trips on idv_08 alone before the onset): "
            + "; ".join(replaced)
            + "\n"
        )
    report(results, reference, args)
    return 0


def _settings():
    return [("inputs", i) for i in INPUTS] + [("residual", r[0]) for r in RESIDUAL]


def _label(setting):
    from corvane_kit.monitor.charts import ChartSettings

    kind, value = setting
    if kind == "inputs":
        return (
            f"inputs at {value[0]}"
            + (f", alone at {value[1]:g}x" if value[1] else "")
            + (
                ""
                if value[2] == ChartSettings().range_out
                else f", range_out {value[2]:g}"
                if value[2]
                else ", no range test"
            )
            + ("" if not value[2] or value[3] else ", range m-of-n")
        )
    return f"residual {value}"


def _one_per_input_set(names):
    from corvane_kit import tep

    inputs = {s.name: s.inputs for s in tep.soft_sensors()}
    firsts = {}
    for name in names:
        firsts.setdefault(inputs[name], name)
    return list(firsts.values())


def report(results, reference, args) -> None:
    sensors = sorted({r[2] for r in results})
    normal_days = (HOURS - ONSET_H) / 24 * args.normal_seeds
    print(
        f"False alarm episodes on normal runs ({args.normal_seeds} seeds, hours 48-96: "
        f"{normal_days:g} days), per sensor and 14 days, of the setting's kind:"
    )
    print(f"{'setting':>44} " + " ".join(f"{s:>10}" for s in sensors))
    for setting in _settings():
        cells = []
        for s in sensors:
            rows = [r[5] for r in results if r[0] is None and r[2] == s and r[3] == setting]
            cells.append(sum(f[setting[0]][2] for f in rows) / normal_days * 14)
        print(f"{_label(setting):>44} " + " ".join(f"{c:10.1f}" for c in cells))
    print()
    print(
        "Faults from hour 48: seeds detected / seeds, median delay h, mean share of post-onset "
        "windows in alarm"
    )
    for setting in _settings():
        kind = setting[0]
        print(f"{_label(setting)}:")
        # Sensors that read the same inputs have the same inputs alarm: one column for each set.
        shown = _one_per_input_set(sensors) if kind == "inputs" else sensors
        print(
            f"{'fault':>7} "
            + " ".join(f"{s:>20}" for s in shown)
            + (f"  contributors (first seed: {' | '.join(shown)})" if kind == "inputs" else "")
        )
        for fault in [f for f in FAULTS if any(r[0] == f for r in results)]:
            cells, contribs = [], []
            for s in shown:
                rows = [r for r in results if r[0] == fault and r[2] == s and r[3] == setting]
                delays = [r[5][kind][0] for r in rows if r[5][kind][0] is not None]
                share = sum(r[5][kind][1] for r in rows) / len(rows) if rows else 0.0
                med = f"{sorted(delays)[len(delays) // 2]:.0f} h" if delays else "-"
                cells.append(f"{len(delays)}/{len(rows)} {med:>5} {share * 100:4.0f} %")
                contribs.append(
                    next(
                        (
                            ";".join(t.split(".")[-1] for t in r[5]["inputs"][3])
                            for r in rows
                            if r[5]["inputs"][3]
                        ),
                        "-",
                    )
                )
            print(
                f"{fault:>7} "
                + " ".join(f"{c:>20}" for c in cells)
                + (f"  {' | '.join(contribs)}" if kind == "inputs" else "")
            )
        print()
    goals(results, args)
    print(
        "Plain PCA reference on feed_A's inputs (sample-level T² / Q, limits the 99 % quantile "
        "of the normal samples): share of the samples from hour 48 above them"
    )
    import numpy as np

    for fault in (None, *FAULTS):
        stats = reference.get(fault, [])
        if not stats:
            continue
        t2 = np.concatenate([s[0] for s in stats])
        q = np.concatenate([s[1] for s in stats])
        print(f"{fault or 'normal':>8}  T² {np.mean(t2) * 100:5.1f} %  Q {np.mean(q) * 100:5.1f} %")


def goals(results, args) -> None:
    from corvane_kit.monitor.charts import ChartSettings
    from corvane_kit.monitor.health import InputSettings

    d = ChartSettings()
    inp = ("inputs", (InputSettings.confidence, d.input_alone, d.range_out, d.range_alone))
    res = ("residual", next(r[0] for r in RESIDUAL if "default" in r[0]))

    def count(fault, sensor, kind, test):
        rs = [
            r
            for r in results
            if r[0] == fault and r[2] == sensor and r[3] == (inp if kind == "inputs" else res)
        ]
        return f"{sum(bool(test(r[5][kind], r)) for r in rs)}/{len(rs)}"

    def early(f, r):
        return f[0] is not None and f[0] <= 4  # first or second window

    print(f"Goals ({_label(inp)}, {_label(res)}):")
    for fault in ("idv_04", "idv_07"):
        print(
            f"  {fault}: inputs alarm in the first two windows (feed_A): "
            f"{count(fault, 'feed_A', 'inputs', early)}"
        )
    print(
        "  idv_04: reactor cooling water among the contributors: "
        + count("idv_04", "feed_A", "inputs", lambda f, r: any("REACTOR_COOLING_WATER" in t for t in f[3]))
    )
    print(
        "  idv_06: inputs alarm before the trip: "
        + count(
            "idv_06",
            "feed_A",
            "inputs",
            lambda f, r: f[0] is not None and (r[4] is None or ONSET_H + f[0] <= r[4]),
        )
    )
    print(
        "  idv_01: inputs alarm within 12 h: "
        + count("idv_01", "feed_A", "inputs", lambda f, r: f[0] is not None and f[0] <= 12)
        + ", naming an A or A+C feed flow or valve: "
        + count(
            "idv_01",
            "feed_A",
            "inputs",
            lambda f, r: (
                f[0] is not None
                and f[0] <= 12
                and any(re.search(r"FEED_A_|FEED_AC_|A_FEED|AC_FEED", t) for t in f[3])
            ),
        )
    )
    for s in ("purge_B", "feed_A", "product_G"):
        print(
            f"  idv_13: residual alarm within {RESIDUAL_GOAL_H:g} h ({s}): "
            + count("idv_13", s, "residual", lambda f, r: f[0] is not None and f[0] <= RESIDUAL_GOAL_H)
        )
    normal_days = (HOURS - ONSET_H) / 24 * args.normal_seeds
    runs = {(r[0], r[1]) for r in results}
    before_days = len(runs) * (ONSET_H - BASELINE_H) / 24
    for s in sorted({r[2] for r in results}):
        rows = [r for r in results if r[2] == s and r[3] == res]
        normal = sum(r[5]["residual"][2] for r in rows if r[0] is None)
        before = sum(r[5]["residual"][4] for r in rows)
        print(
            f"  false residual episodes per 14 days ({s}): normal runs "
            f"{normal / normal_days * 14 if normal_days else 0:.1f}, before the onsets "
            f"{before / before_days * 14:.1f}"
        )
    print()


def residual_figures(data) -> dict:
    """(fault, seed, sensor) -> the residual figures of run_figures at the default settings, from
    the window figures `collect` gave."""
    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.normal_windows import NormalFigures

    with tempfile.TemporaryDirectory(prefix="corvane-scenarios-") as scratch:
        from pathlib import Path

        fleet, start = fleet_for(Path(scratch) / "fleet")
    sensors = {s.name: s for s in fleet.sensors}
    normal = {k: NormalFigures.from_dict(v) for k, v in data["normal"].items()}
    onset = start + int(ONSET_H * HOUR_MS)
    out = {}
    for run in data["runs"]:
        for name, got in run["sensors"].items():
            a = assess(sensors[name], [dict(r) for r in got["rows"]], normal.get(name))
            out[(run["fault"], run["seed"], name)] = run_figures(a, start, onset)["residual"]
    return out


# The residual operating curve: chart settings (EWMA lambda, L, RMSE k, m of n windows) against
# the idv_13 delays and the false episodes, from one set of window figures.
CURVE = [
    (lam, ell, k, m, n)
    for lam in (0.2, 0.4)
    for ell in (2.5, 3.0, 3.5)
    for k in (2.5, 3.0, 3.5)
    for m, n in ((1, 1), (2, 3), (3, 4))
]

# Windows stepping by minutes overlap: a window's EWMA weight and the m-of-n span are per window,
# so the curve there reaches to longer memories and wider spans.
CURVE_STEPPED = [
    (lam, ell, k, m, n)
    for lam in (0.02, 0.05, 0.1)
    for ell in (3.0, 3.5, 4.0)
    for k in (3.5, 4.0)
    for m, n in ((1, 1), (6, 12), (12, 12))
]


def curve_settings(lam, ell, k, m, n):
    """Chart settings of a curve point; the clip is lowered where one window could carry the EWMA
    out at the default clip."""
    from corvane_kit.monitor import charts

    d = charts.ChartSettings()
    base = charts.ChartSettings(ewma_lambda=lam, ewma_l=ell, rmse_k=k, alarm_m=m, alarm_n=n)
    clip = min(d.clip, 0.95 * ell * base.ewma_width() / lam)
    return charts.ChartSettings(ewma_lambda=lam, ewma_l=ell, clip=clip, rmse_k=k, alarm_m=m, alarm_n=n)


def residual_curve(data) -> None:
    """Per chart setting: idv_13 seeds within the goal and the median delay on the sensors the
    drift moves, and the false residual episodes per 14 days (normal runs / before the onsets)
    of every sensor."""
    import dataclasses

    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.normal_windows import NormalFigures

    with tempfile.TemporaryDirectory(prefix="corvane-scenarios-") as scratch:
        from pathlib import Path

        fleet, start = fleet_for(Path(scratch) / "fleet")
    sensors = {s.name: s for s in fleet.sensors}
    normal = {k: NormalFigures.from_dict(v) for k, v in data["normal"].items()}
    onset = start + int(ONSET_H * HOUR_MS)
    names = sorted({n for run in data["runs"] for n in run["sensors"]})
    normal_days = sum(run["fault"] is None for run in data["runs"]) * (HOURS - ONSET_H) / 24
    before_days = len(data["runs"]) * (ONSET_H - BASELINE_H) / 24
    print(
        f"Residual operating curve ({normal_days:g} normal days, {before_days:g} days before the onsets): "
        f"lambda, L, k, m/n; per sensor idv_13 seeds within {RESIDUAL_GOAL_H:g} h / median delay h; "
        "false episodes per 14 days normal / before"
    )
    for point in CURVE_STEPPED if data.get("step") else CURVE:
        settings = curve_settings(*point)
        cells = []
        for name in names:
            sensor = dataclasses.replace(sensors[name], chart=settings)
            delays, eps_normal, eps_before = [], 0, 0
            for run in data["runs"]:
                got = run["sensors"].get(name)
                if got is None:
                    continue
                a = assess(sensor, [dict(r) for r in got["rows"]], normal.get(name))
                f = run_figures(a, start, onset)["residual"]
                eps_before += f[4]
                if run["fault"] is None:
                    eps_normal += f[2]
                elif run["fault"] == "idv_13":
                    delays.append(f[0])
            hit = sorted(d for d in delays if d is not None)
            med = f"{hit[len(hit) // 2]:.0f}" if hit else "-"
            within = sum(d is not None and d <= RESIDUAL_GOAL_H for d in delays)
            cells.append(
                f"{name} {within:>2}/{len(delays)} {med:>3} h {eps_normal / normal_days * 14:4.1f}/"
                f"{eps_before / before_days * 14:4.1f}"
            )
        lam, ell, k, m, n = point
        print(f"  {lam:<4g} {ell:<4g} {k:<4g} {m}/{n}  " + "   ".join(cells), flush=True)
    print()


# Inputs averaged over time, tried for a small sustained step (idv_01): (lambda, margin) of the
# per-input EWMA of the standardized inputs, out beyond the normal data's EWMA range widened by
# `margin` of it; and lambda of the EWMA of all inputs judged by the PCA's T² and Q (0.9999
# quantile of the same over the normal data).
PER_INPUT_EWMA = [(lam, margin) for lam in (0.05, 0.1, 0.2) for margin in (0.0, 0.1, 0.2, 0.3)]
PCA_EWMA = (0.02, 0.05, 0.1, 0.2)


def smooth(x, lam):
    """The EWMA of every column from the first row (the rows here have no gaps)."""
    import numpy as np

    out = np.empty_like(x, dtype=float)
    z = x[0].astype(float)
    for i, row in enumerate(x):
        z = lam * row + (1 - lam) * z
        out[i] = z
    return out


def ewma_curve(runs, records, replaced, args) -> int:
    """The inputs' EWMA on every run's samples: per setting idv_01 seeds within 4 h (and naming an
    A or A+C feed), the other goals of the inputs, and the false episodes, for both ways of judging
    it. One standardization and one PCA (the first run's input model) for every run and for the
    normal data the limits come from."""
    from pathlib import Path

    import numpy as np

    import bench_sample_alarms as sa
    from corvane_kit.monitor import pca, sample_alarms
    from corvane_kit.monitor.charts import ChartSettings
    from corvane_kit.monitor.health import _record_rows, input_tags

    with tempfile.TemporaryDirectory(prefix="corvane-samples-") as scratch:
        fleet, _ = fleet_for(Path(scratch) / "fleet")
        stats = [
            (fault, trip, sa.run_statistics(plant, fleet, ONSET_H))
            for (fault, _), (plant, trip) in zip(runs, records, strict=True)
        ]
    normal_segments = {
        s.name: [seg for src in s.inputs.normal for seg in _record_rows(src, input_tags(s), 180_000)]
        for s in fleet.sensors
        if s.name in stats[0][2]
    }
    normal_days = sum(f is None for f, _ in runs) * (HOURS - ONSET_H) / 24
    before_days = len(runs) * (ONSET_H - BASELINE_H) / 24
    if replaced:
        print("Replaced by a spare seed (trips before the onset): " + "; ".join(replaced))

    def judge(name, out_of, label):
        """One setting on every run of one input set: `out_of(stats)` gives per sample whether it
        is out, and per sample the inputs to name (most out first)."""
        eps_normal = eps_before = 0
        got: dict = {}
        for fault, trip, st in stats:
            one = st[name]
            out, names = out_of(one)
            starts = sa.episode_starts(np.flatnonzero(out))
            eps_before += sum(e <= one["onset"] for e in starts)
            if fault is None:
                eps_normal += sum(e > one["onset"] for e in starts)
                continue
            post = np.flatnonzero(out[one["onset"] + 1 :])
            d = None if not len(post) else int(post[0] + 1) * sa.PERIOD_MIN
            if fault == "idv_01":
                ok = d is not None and d <= 240
                named = ok and any(sa.FEED.search(t) for t in names(one["onset"] + 1 + int(post[0])))
                got.setdefault("idv_01 named", []).append(named)
            elif fault == "idv_06":
                ok = d is not None and (trip is None or ONSET_H + d / 60 <= trip)
            else:
                ok = d is not None and d <= 30
            got.setdefault(fault, []).append(ok)
        cells = " ".join(f"{f} {sum(v)}/{len(v)}" for f, v in got.items())
        return (
            f"  {label:<22} {name:<8} {eps_normal / normal_days * 14:4.1f} / {eps_before / before_days * 14:4.1f}  "
            + cells
        )

    print(
        f"Inputs' EWMA ({sum(f is None for f, _ in runs)} normal runs, {normal_days:g} days from hour 48; "
        f"{len(runs)} runs before their onsets, {before_days:g} days): false episodes per 14 days normal / "
        "before, then seeds within the goal (idv_01: 4 h, named: an A or A+C feed among the inputs named)"
    )
    for name, segments in normal_segments.items():
        p = pca.PcaModel.from_dict(stats[0][2][name]["model"]["pca"])
        mean, scale = np.asarray(p.mean), np.asarray(p.scale)
        for lam, margin in PER_INPUT_EWMA:
            warm = int(np.ceil(3 / lam))
            normal_z = np.concatenate([smooth((seg - mean) / scale, lam)[warm:] for seg in segments])
            hi, lo = normal_z.max(axis=0), normal_z.min(axis=0)

            def per_input(
                one, lam=lam, margin=margin, hi=hi, lo=lo, warm=warm, mean=mean, scale=scale, tags=p.tags
            ):
                z = smooth((one["x"] - mean) / scale, lam)
                excess = np.maximum(z - hi, lo - z) / (hi - lo)
                out = (excess > margin).any(axis=1)
                out[:warm] = False
                return out, lambda i: [
                    tags[j] for j in np.argsort(excess[i])[::-1][:3] if excess[i, j] > margin
                ]

            print(judge(name, per_input, f"per input {lam:g}, {margin:g}"), flush=True)
        for lam in PCA_EWMA:
            warm = int(np.ceil(3 / lam))
            normal_t2, normal_q = [], []
            for seg in segments:
                t2, q, _, _ = pca.sample_statistics(p, smooth(seg, lam)[warm:])
                normal_t2.append(t2)
                normal_q.append(q)
            lims = (
                np.quantile(np.concatenate(normal_t2), 0.9999),
                np.quantile(np.concatenate(normal_q), 0.9999),
            )

            def by_pca(one, lam=lam, lims=lims, warm=warm, p=p):
                z = smooth(one["x"], lam)
                t2, q, _, _ = pca.sample_statistics(p, z)
                out = (t2 > lims[0]) | (q > lims[1])
                out[:warm] = False
                return out, lambda i: sample_alarms.contributors(
                    p, z[i : i + 1], one["far"][i : i + 1], lims, ChartSettings().range_out
                )

            print(judge(name, by_pca, f"T2/Q {lam:g}"), flush=True)
    return 0


def goal_report(runs, records, replaced, args) -> int:
    """The goals at the default settings in one table, beside the plain sample-level PCA: the
    inputs goals from the sample-level alarm on every run, the residual goals from the monitor's
    windows on the normal and idv_13 runs (from --figures, else monitored here)."""
    import json
    from pathlib import Path

    import numpy as np

    import bench_sample_alarms as sa
    from corvane_kit.monitor.charts import ChartSettings
    from corvane_kit.monitor.sample_alarms import SampleSettings

    if args.figures:
        with open(args.figures) as fh:
            data = json.load(fh)
    else:
        keep = [k for k, (fault, _) in enumerate(runs) if fault in (None, "idv_13")]
        data = collect([runs[k] for k in keep], [records[k] for k in keep], args)
        if args.keep:
            with open(args.keep, "w") as fh:
                json.dump({**data, "replaced": replaced, "step": args.step}, fh)
    residual = residual_figures(data)
    started = time.perf_counter()
    default = (SampleSettings().confidence, SampleSettings().run)
    range_out = ChartSettings().range_out
    with tempfile.TemporaryDirectory(prefix="corvane-samples-") as scratch:
        fleet, _ = fleet_for(Path(scratch) / "fleet")
        stats = [
            (fault, seed, trip, sa.run_statistics(plant, fleet, ONSET_H))
            for (fault, seed), (plant, trip) in zip(runs, records, strict=True)
        ]
    ours, ref = {}, {}  # (fault, input set) -> [(trip, figures)]
    for fault, _, trip, st in stats:
        for name, one in st.items():
            ours.setdefault((fault, name), []).append((trip, sa.figures(one, *default, range_out)))
            lim = one["model"]["sample_limits"][sa.REFERENCE_CONFIDENCE]
            above = (one["t2"] > lim[0]) | (one["q"] > lim[1])
            starts = sa.episode_starts(np.flatnonzero(above))
            ref.setdefault((fault, name), []).append(
                (
                    trip,
                    {
                        **sa.reference(one),
                        "before": sum(e <= one["onset"] for e in starts),
                        "after": sum(e > one["onset"] for e in starts),
                    },
                )
            )
    sets = sorted({name for _, name in ours})
    print(f"{len(runs)} runs' sample statistics in {time.perf_counter() - started:.0f} s")
    if replaced:
        print("Replaced by a spare seed (trips before the onset): " + "; ".join(replaced))
    normal_runs = sum(f is None for f, _ in runs)
    normal_days = normal_runs * (HOURS - ONSET_H) / 24
    before_days = len(runs) * (ONSET_H - BASELINE_H) / 24
    res_runs = {(f, s) for f, s, _ in residual}
    res_normal_days = sum(f is None for f, _ in res_runs) * (HOURS - ONSET_H) / 24
    res_before_days = len(res_runs) * (ONSET_H - BASELINE_H) / 24

    def seeds(table, fault, name, test):
        rows = table.get((fault, name), [])
        return sum(bool(test(f, trip)) for trip, f in rows), len(rows)

    def within(minutes):
        return lambda f, trip: f["delay"] is not None and f["delay"] <= minutes

    def before_trip(f, trip):
        return f["delay"] is not None and (trip is None or ONSET_H + f["delay"] / 60 <= trip)

    def naming(f, trip):
        return within(240)(f, trip) and any(sa.FEED.search(c) for c in f["contributors"])

    def per14(table, name, key, days, normal_only):
        got = sum(
            f[key]
            for (fault, n), rows in table.items()
            if n == name and (fault is None or not normal_only)
            for _, f in rows
        )
        return got / days * 14

    stepping = f"stepping by {data['step']} min" if data.get("step") else "end to end"
    print(
        f"\nGoals at the default settings (sample limit quantile {default[0]}, run {default[1]}; residual "
        f"charts of the fleet defaults, windows {stepping}); "
        f"{normal_runs} normal runs ({normal_days:g} days from hour 48), {len(runs)} runs before their "
        f"onsets ({before_days:g} days, hours 12-48). PCA: T² or Q above the 99 % quantile of the "
        "normal samples, sample by sample. Seeds counted per input set (product_G reads feed_A's inputs)."
    )
    rows = []
    # The goals met on 9 of 10 seeds: (fault, goal, what a seed's run must show).
    nine_of_ten = [
        *((f, f"{f} first inputs alarm within 30 min", within(30)) for f in ("idv_04", "idv_07", "idv_14")),
        ("idv_06", "idv_06 inputs alarm before the trip", before_trip),
    ]
    for fault, goal, test in nine_of_ten:
        for name in sets:
            a, n = seeds(ours, fault, name, test)
            b, _ = seeds(ref, fault, name, test)
            rows.append((f"{goal}, >= 9/10", name, f"{a}/{n}", f"{b}/{n}", (a >= 0.9 * n if n else None)))
    for name in sets:
        a, n = seeds(ours, "idv_01", name, naming)
        w, _ = seeds(ours, "idv_01", name, within(240))
        b, _ = seeds(ref, "idv_01", name, within(240))
        rows.append(
            (
                "idv_01 within 4 h naming an A or A+C feed, >= 8/10",
                name,
                f"{a}/{n} (within 4 h {w})",
                f"{b}/{n} within 4 h, names none",
                (a >= 0.8 * n if n else None),
            )
        )
    from corvane_kit import tep

    inputs_of = {s.name: s.inputs for s in tep.soft_sensors()}
    first_of = {inputs_of[n]: n for n in sets}
    for name in sorted({n for _, _, n in residual}):
        got = [f for (fault, _, n), f in residual.items() if fault == "idv_13" and n == name]
        a = sum(f[0] is not None and f[0] <= RESIDUAL_GOAL_H for f in got)
        b, m = seeds(ref, "idv_13", first_of[inputs_of[name]], within(RESIDUAL_GOAL_H * 60))
        # The drift leaves product_G's output in its normal range: its row shows how quiet it
        # stays, with no goal to meet.
        quiet = name in QUIET_ON_DRIFT
        rows.append(
            (
                "idv_13 residual alarm within 8 h" + (" (its output stays normal)" if quiet else ", >= 8/10"),
                name,
                f"{a}/{len(got)}",
                f"{b}/{m} (inputs)",
                None if quiet or not got else a >= 0.8 * len(got),
            )
        )
    for name in sets:
        a, b = per14(ours, name, "after", normal_days, True), per14(ours, name, "before", before_days, False)
        c, d = per14(ref, name, "after", normal_days, True), per14(ref, name, "before", before_days, False)
        rows.append(
            (
                "false inputs episodes per 14 days, normal / before onsets, <= 1",
                name,
                f"{a:.1f} / {b:.1f}",
                f"{c:.1f} / {d:.1f}",
                a <= 1 and b <= 1,
            )
        )
    for name in sorted({n for _, _, n in residual}):
        got = [(fault, f) for (fault, _, n), f in residual.items() if n == name]
        a = sum(f[2] for fault, f in got if fault is None) / res_normal_days * 14
        b = sum(f[4] for _, f in got) / res_before_days * 14
        rows.append(
            (
                "false residual episodes per 14 days, normal / before onsets, <= 1",
                name,
                f"{a:.1f} / {b:.1f}",
                "-",
                a <= 1 and b <= 1,
            )
        )
    widths = [max(len(str(r[i])) for r in rows) for i in range(4)]
    print(
        f"| {'goal':<{widths[0]}} | {'sensor':<{widths[1]}} | {'ours':<{widths[2]}} | "
        f"{'PCA':<{widths[3]}} | met |"
    )
    for r in rows:
        print(
            f"| {r[0]:<{widths[0]}} | {r[1]:<{widths[1]}} | {r[2]:<{widths[2]}} | {r[3]:<{widths[3]}} | "
            f"{'-' if r[4] is None else 'yes' if r[4] else 'no':<3} |"
        )
    print(
        f"\nResidual runs: {sum(f is None for f, _ in res_runs)} normal ({res_normal_days:g} days), "
        f"{len(res_runs)} before their onsets ({res_before_days:g} days); an episode is a run of alarm windows."
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
