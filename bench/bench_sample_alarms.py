"""The sample-level inputs alarm on the scenario runs (`bench_scenarios.py --samples`): every run's
input models made as the monitor makes them (baseline hours 12-48 of the run, the shipped normal
records beside it), each sample's T², Q and range judged with the run rule, for several sample
limits and run lengths; beside it a plain sample-level PCA on the same inputs and normal data
(99 % quantile limits, no run rule) as the reference.

Per setting: false alarm episodes per sensor per 14 days (an episode: alarms less than a window
apart), on normal runs from hour 48 and on every run before its onset (from hour 12, the
baseline's start); per fault the first alarm's delay after the onset, the delay until a live
monitor whose windows step by --tell-step minutes (with a grace of --grace minutes) tells of it,
and the share of post-onset samples in alarm. Runs that trip end at the trip.
"""

from __future__ import annotations

import re
import sys
import time

import numpy as np

SAMPLE_CONFIDENCES = (0.99, 0.995, 0.999, 0.9995, 0.9999)
RUNS = (1, 2, 3, 4, 6, 8)
REFERENCE_CONFIDENCE = 0.99
PERIOD_MIN = 3
WINDOW = 40  # samples of the example fleet's 2-hour windows: alarms closer than this are one episode
FIRST = 240  # hour 12: the baseline's start
TELL_STEP_MIN, GRACE_MIN = 10, 3
FEED = re.compile(r"FEED_A_|FEED_AC_|A_FEED|AC_FEED")


def run_statistics(plant, fleet, onset_h: float) -> dict:
    """Per input set (its first sensor's name): T², Q and the furthest input beyond the normal
    reach of every sample from hour 12, the sample limits at every confidence, the reference
    limits, and the inputs' values (for the contributors)."""
    from bench_scenarios import READ_TIMEOUT, _one_per_input_set
    from corvane_kit.monitor import health, pca, sample_alarms
    from corvane_kit.platform import SimulatedPlatform

    names = _one_per_input_set([s.name for s in fleet.sensors])
    out = {}
    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, READ_TIMEOUT)
        for sensor in (s for s in fleet.sensors if s.name in names):
            model = health.input_model(
                sensor, addresses, other_sample_confidences=(*SAMPLE_CONFIDENCES, REFERENCE_CONFIDENCE)
            )
            p = pca.PcaModel.from_dict(model["pca"])
            x = np.column_stack([plant[t].values for t in p.tags])[FIRST:]
            t2, q, _, _ = pca.sample_statistics(p, x)
            far, furthest = sample_alarms.beyond_normal(model, x)
            out[sensor.name] = {
                "model": model,
                "x": x,
                "far": far,
                "t2": t2,
                "q": q,
                "furthest": furthest,
                "onset": int(onset_h * 60 / PERIOD_MIN) - FIRST,
            }
    return out


def alarm_events(stats, confidence, run, range_out):
    """Sample indices (from hour 12) where the run rule raises the alarm, and per sample whether
    it is in alarm."""
    from corvane_kit.monitor import sample_alarms

    lim = stats["model"]["sample_limits"][confidence]
    flags = sample_alarms.sample_out(stats["t2"], stats["q"], lim[0], lim[1], stats["furthest"], range_out)
    out = flags[0] | flags[1] | flags[2]
    return sample_alarms.run_starts(out, run), sample_alarms.in_alarm(out, run)


def episode_starts(events) -> list[int]:
    starts, last = [], None
    for e in events:
        if last is None or e - last >= WINDOW:
            starts.append(int(e))
        last = e
    return starts


def figures(stats, confidence, run, range_out) -> dict:
    """One run and input set at one setting: false episodes before the onset and after it (normal
    runs), the first alarm after the onset (delay in minutes, contributors), share in alarm."""
    from corvane_kit.monitor import pca, sample_alarms

    events, alarmed = alarm_events(stats, confidence, run, range_out)
    onset = stats["onset"]
    starts = episode_starts(events)
    after = [e for e in events if e > onset]
    first = after[0] if after else None
    names = ()
    if first is not None:
        span = slice(first - run + 1, first + 1)
        p = pca.PcaModel.from_dict(stats["model"]["pca"])
        names = tuple(
            sample_alarms.contributors(
                p,
                stats["x"][span],
                stats["far"][span],
                stats["model"]["sample_limits"][confidence],
                range_out,
            )
        )
    return {
        "before": sum(s <= onset for s in starts),
        "after": sum(s > onset for s in starts),
        "delay": None if first is None else (first - onset) * PERIOD_MIN,
        "share": float(alarmed[onset + 1 :].mean()) if len(alarmed) > onset + 1 else 0.0,
        "contributors": names,
        "samples": len(alarmed),
    }


def reference(stats) -> dict:
    """The plain PCA: each sample above the 99 % quantile of the normal samples' T² or Q."""
    lim = stats["model"]["sample_limits"][REFERENCE_CONFIDENCE]
    onset = stats["onset"]
    above = (stats["t2"] > lim[0]) | (stats["q"] > lim[1])
    post = np.flatnonzero(above[onset + 1 :])
    return {
        "share": float(above[onset + 1 :].mean()) if len(above) > onset + 1 else 0.0,
        "delay": None if not len(post) else int(post[0] + 1) * PERIOD_MIN,
        "normal": float(above[: onset + 1].mean()),
    }


def told(delay_min, step_min=TELL_STEP_MIN, grace_min=GRACE_MIN):
    """When a live monitor with windows ending every `step_min` tells of a sample alarm."""
    if delay_min is None:
        return None
    return (delay_min // step_min + 1) * step_min + grace_min


def sample_report(runs, records, replaced, args) -> int:
    import tempfile
    from pathlib import Path

    from bench_scenarios import ONSET_H, fleet_for
    from corvane_kit.monitor.charts import ChartSettings
    from corvane_kit.monitor.sample_alarms import SampleSettings

    range_out = ChartSettings().range_out
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="corvane-samples-") as scratch:
        fleet, _ = fleet_for(Path(scratch) / "fleet")
        all_stats = []
        for k, ((fault, seed), (plant, trip)) in enumerate(zip(runs, records, strict=True)):
            all_stats.append((fault, seed, trip, run_statistics(plant, fleet, ONSET_H)))
            print(
                f"  run {k + 1}/{len(runs)} ({fault or 'normal'}, seed {seed})", file=sys.stderr, flush=True
            )
    print(f"{len(runs)} runs' input models and sample statistics in {time.perf_counter() - started:.0f} s\n")
    if replaced:
        print("Replaced by a spare seed (trips before the onset): " + "; ".join(replaced) + "\n")
    sensors = list(all_stats[0][3])
    settings = [(c, r) for c in SAMPLE_CONFIDENCES for r in RUNS]
    table = {}  # (fault, sensor, setting) -> list of (seed, trip, figures)
    for fault, seed, trip, stats in all_stats:
        for name in sensors:
            for c, r in settings:
                table.setdefault((fault, name, (c, r)), []).append(
                    (seed, trip, figures(stats[name], c, r, range_out))
                )
    faults = sorted({f for f, *_ in all_stats if f is not None})
    normal_seeds = sum(f is None for f, *_ in all_stats)
    normal_days = normal_seeds * (96 - ONSET_H) / 24
    before_days = len(all_stats) * (ONSET_H - FIRST * PERIOD_MIN / 60) / 24
    print(
        f"Sensors: {' and '.join(sensors)} (product_G reads feed_A's inputs); {normal_seeds} normal runs "
        f"({normal_days:g} days from hour 48), {len(all_stats)} runs before their onset ({before_days:g} days, "
        f"hours 12-48); range test at {range_out:g} training ranges; told: windows ending every "
        f"{TELL_STEP_MIN} min, {GRACE_MIN} min grace.\n"
    )

    def count(fault, name, setting, test):
        rows = table.get((fault, name, setting), [])
        return sum(bool(test(f, trip)) for _, trip, f in rows), len(rows)

    def episodes(name, setting):
        normal = sum(f["after"] for _, _, f in table.get((None, name, setting), []))
        before = sum(
            f["before"] for key, rows in table.items() if key[1:] == (name, setting) for _, _, f in rows
        )
        return normal / normal_days * 14, before / before_days * 14

    fast = [f for f in ("idv_04", "idv_07", "idv_14") if f in faults]
    print(
        "Settings (sample limit quantile, run of samples): false episodes per 14 days normal / before onset, per "
        "sensor; seeds detected of "
        + ", ".join(f"{f} within 30 min" for f in fast)
        + ", idv_06 before the trip, idv_01 within 4 h naming an A or A+C feed (all sensors' worst)"
    )
    for setting in settings:
        cells = [f"{a:4.1f}/{b:4.1f}" for a, b in (episodes(n, setting) for n in sensors)]
        det = []
        for f in fast:
            det.append(
                min(
                    count(f, n, setting, lambda g, t: g["delay"] is not None and g["delay"] <= 30)[0]
                    for n in sensors
                )
            )
        if "idv_06" in faults:
            det.append(
                min(
                    count(
                        "idv_06",
                        n,
                        setting,
                        lambda g, t: g["delay"] is not None and (t is None or ONSET_H + g["delay"] / 60 <= t),
                    )[0]
                    for n in sensors
                )
            )
        if "idv_01" in faults:
            det.append(
                min(
                    count(
                        "idv_01",
                        n,
                        setting,
                        lambda g, t: (
                            g["delay"] is not None
                            and g["delay"] <= 240
                            and any(FEED.search(c) for c in g["contributors"])
                        ),
                    )[0]
                    for n in sensors
                )
            )
        print(
            f"  {setting[0]:<7} {setting[1]:>2}  "
            + "  ".join(cells)
            + "   "
            + " ".join(f"{d:>2}" for d in det)
        )
    print()
    default = (SampleSettings().confidence, SampleSettings().run)
    print(f"Goals at the default (quantile {default[0]}, run {default[1]}):")
    for f in fast:
        for n in sensors:
            got = count(f, n, default, lambda g, t: g["delay"] is not None and g["delay"] <= 30)
            print(f"  {f} first inputs alarm within 30 min, {n}: {got[0]}/{got[1]}")
    if "idv_06" in faults:
        for n in sensors:
            got = count(
                "idv_06",
                n,
                default,
                lambda g, t: g["delay"] is not None and (t is None or ONSET_H + g["delay"] / 60 <= t),
            )
            print(f"  idv_06 inputs alarm before the trip, {n}: {got[0]}/{got[1]}")
    if "idv_01" in faults:
        for n in sensors:
            within = count("idv_01", n, default, lambda g, t: g["delay"] is not None and g["delay"] <= 240)
            named = count(
                "idv_01",
                n,
                default,
                lambda g, t: (
                    g["delay"] is not None
                    and g["delay"] <= 240
                    and any(FEED.search(c) for c in g["contributors"])
                ),
            )
            print(
                f"  idv_01 inputs alarm within 4 h, {n}: {within[0]}/{within[1]}, "
                f"naming an A or A+C feed {named[0]}/{named[1]}"
            )
    for n in sensors:
        a, b = episodes(n, default)
        print(f"  false inputs episodes per 14 days, {n}: normal runs {a:.1f}, before the onsets {b:.1f}")
    print()
    print(
        "Per fault at the default against the plain PCA (sample level, 99 % pooled normal limits, no run rule): "
        "seeds with an alarm, median first-alarm delay (told at the step), share of post-onset samples in alarm"
    )
    for n in sensors:
        print(f"  {n}:")
        for f in [None, *faults]:
            rows = table.get((f, n, default), [])
            refs = [reference(st[n]) for ff, _, _, st in all_stats if ff == f]
            delays = sorted(g["delay"] for _, _, g in rows if g["delay"] is not None)
            rdel = sorted(r["delay"] for r in refs if r["delay"] is not None)
            med = f"{delays[len(delays) // 2]} min ({told(delays[len(delays) // 2])})" if delays else "-"
            rmed = f"{rdel[len(rdel) // 2]} min" if rdel else "-"
            share = np.mean([g["share"] for _, _, g in rows]) * 100 if rows else 0.0
            rshare = np.mean([r["share"] for r in refs]) * 100 if refs else 0.0
            contrib = next(
                (
                    ";".join(t.split(".")[-1] for t in g["contributors"])
                    for _, _, g in rows
                    if g["contributors"]
                ),
                "-",
            )
            print(
                f"    {f or 'normal':>7}  ours {len(delays):>2}/{len(rows)} {med:>16} {share:5.1f} %   "
                f"PCA {len(rdel):>2}/{len(refs)} {rmed:>8} {rshare:5.1f} %   first seed: {contrib}"
            )
    return 0
