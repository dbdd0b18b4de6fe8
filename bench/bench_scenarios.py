"""TEP scenarios through the fleet monitor: normal runs and faults of seeds the limits never saw,
the example fleet (three shipped sensors, 2-hour windows, baseline hours 12-48, normal data from
the shipped normal records), and per sensor and kind of alarm the detection delay, the share of
post-onset windows in alarm and the false alarm episodes per normal day, for several input-limit
settings; beside it a plain PCA T²/Q reference on the same inputs and data.

    python bench/bench_scenarios.py [--seeds 5] [--normal-seeds 8] [--workers 4] [--procs 6]

Runs last 96 h with idv_08 on throughout; a fault starts at hour 48. Records are simulated in a
pool of at most --procs processes and cached (CORVANE_TEP_CACHE). A run that trips keeps its
record up to the trip: the windows after it are no-data.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

FAULTS = ("idv_01", "idv_02", "idv_04", "idv_05", "idv_06", "idv_07", "idv_13", "idv_14",
          "idv_03", "idv_09", "idv_15")
ONSET_H, HOURS = 48.0, 96.0
CONFIDENCES = (0.99, 0.995, 0.999)
FAULT_SEED0, NORMAL_SEED0 = 101, 201
# The embedded platform answers in milliseconds; a request it leaves unanswered (seen about once
# in 1 500 windows here) then costs seconds, not minutes, before the window goes on or fails.
READ_TIMEOUT = 10.0
HOUR_MS = 3_600_000
START = "2026-03-09 00:00:00"      # where the example fleet's grid lies (the shipped drift record)


def simulate_run(fault: str | None, seed: int):
    """The record of one run (up to the trip, if the plant trips) and the trip hour or None."""
    from corvane_kit import tep

    disturbances = [("idv_08", 0.0)] + ([(fault, ONSET_H)] if fault else [])
    try:
        return tep.simulate(HOURS, disturbances=disturbances, seed=seed, start=START), None
    except tep.PlantShutdown as e:
        trip = float(re.search(r"hour ([\d.]+)", str(e)).group(1))
        hours = int(trip * 20) / 20          # whole 3-minute samples before the trip
        return tep.simulate(hours, disturbances=disturbances, seed=seed, start=START), trip


def fleet_for(folder):
    from corvane_kit.monitor.examples import tep as tep_example
    from corvane_kit.monitor.fleet import load_fleet

    path, start, _ = tep_example(folder)
    return load_fleet(path), start


def with_limits(rows, t2_limit, q_limit):
    """Rows with other input limits (the same PCA at another confidence)."""
    return [{**r, "t2_limit": format(t2_limit, ".8g"), "q_limit": format(q_limit, ".8g")}
            if r.get("t2") else dict(r) for r in rows]


def run_figures(a, start, onset_ms):
    """Per kind: (delay h or None, share of post-onset windows in alarm, episodes after the
    baseline, contributors of the first inputs episode after the onset)."""
    out = {}
    post = [r for r in a.rows if r["start"] >= fmt(onset_ms)]
    for kind in ("residual", "inputs"):
        eps = [e for e in a.episodes if e.kind == kind and not e.in_baseline]
        after = [e for e in eps if e.start >= fmt(onset_ms)]
        first = after[0] if after else None
        delay = (parse(a.rows[first.first]["end"]) - onset_ms) / HOUR_MS if first else None
        share = sum(kind in r["alarm_kind"].split("+") for r in post) / len(post) if post else 0.0
        out[kind] = (delay, share, len(eps), first.contributors if first else ())
    return out


def fmt(ms):
    from corvane_kit.platform.plant import format_time

    return format_time(ms)


def parse(text):
    from corvane_kit.platform.plant import parse_time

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
        _NORMAL["x"] = np.concatenate([seg for src in sensor.inputs.normal
                                       for seg in _record_rows(src, input_tags(sensor), 180_000)])
    nt2, nq, _, _ = pca.sample_statistics(p, _NORMAL["x"])
    x = np.column_stack([plant[t].values for t in p.tags])
    t2, q, _, _ = pca.sample_statistics(p, x)
    first = int((onset_ms - start) / 180_000)
    return t2[first:] > np.quantile(nt2, 0.99), q[first:] > np.quantile(nq, 0.99)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=5, help="seeds per fault")
    ap.add_argument("--normal-seeds", type=int, default=8)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--procs", type=int, default=6)
    args = ap.parse_args(argv)
    import numpy as np

    from corvane_kit.monitor import health, pca
    from corvane_kit.monitor.engine import assess, dask_client, monitor
    from corvane_kit.platform import SimulatedPlatform

    runs = [(None, NORMAL_SEED0 + i) for i in range(args.normal_seeds)]
    runs += [(f, FAULT_SEED0 + i) for f in FAULTS for i in range(args.seeds)]
    started = time.perf_counter()
    with ProcessPoolExecutor(min(args.procs, 6)) as pool:
        records = list(pool.map(simulate_run, *zip(*runs)))
    print(f"{len(runs)} runs simulated (or read from the cache) in {time.perf_counter() - started:.0f} s",
          flush=True)
    results = []      # (fault, seed, sensor, confidence) -> figures
    reference = {}    # fault -> lists of (t2, q) sample statistics past the onset
    with tempfile.TemporaryDirectory(prefix="corvane-scenarios-") as scratch, \
            dask_client(workers=args.workers) as client:
        from pathlib import Path

        fleet, start = fleet_for(Path(scratch) / "fleet")
        onset = start + int(ONSET_H * HOUR_MS)
        t_mon = time.perf_counter()
        windows = 0
        for k, ((fault, seed), (plant, trip)) in enumerate(zip(runs, records)):
            with SimulatedPlatform(plant) as platform:
                cfg = platform.config_values()
                addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, READ_TIMEOUT)
                summary = monitor(fleet, start, start + int(HOURS * HOUR_MS),
                                  os.path.join(scratch, f"run{k}"), client=client, report=False,
                                  progress_stream=open(os.devnull, "w"), addresses=addresses)
                windows += summary.run
                print(f"  run {k + 1}/{len(runs)} ({fault or 'normal'}, seed {seed}): "
                      f"{summary.run} windows, {time.perf_counter() - t_mon:.0f} s", file=sys.stderr,
                      flush=True)
                # The same models the run used (same data, same PCA), with the limits at every
                # confidence compared.
                models = {sen.name: health.input_model(sen, addresses, CONFIDENCES)
                          for sen in fleet.sensors}
            for a in summary.assessments:
                for conf in CONFIDENCES:
                    t2_lim, q_lim = models[a.sensor.name]["limits"][conf]
                    again = assess(a.sensor, with_limits(a.rows, t2_lim, q_lim))
                    results.append((fault, seed, a.sensor.name, conf, trip,
                                    run_figures(again, start, onset)))
            m = models[fleet.sensors[0].name]
            reference.setdefault(fault, []).append(
                pca_reference(plant, m, fleet.sensors[0], start, onset))
        t_mon = time.perf_counter() - t_mon
    print(f"{windows} windows monitored in {t_mon:.0f} s ({windows / t_mon:.1f} windows/s, "
          f"{args.workers} workers)\n")
    report(results, reference, args)
    return 0


def report(results, reference, args) -> None:
    sensors = sorted({r[2] for r in results})
    normal_days = (HOURS - ONSET_H) / 24 * args.normal_seeds
    print(f"False alarm episodes on normal runs ({args.normal_seeds} seeds, hours 48-96: "
          f"{normal_days:g} days), per sensor and 14 days:")
    print(f"{'confidence':>10} " + " ".join(f"{s + ' res/inp':>20}" for s in sensors))
    for conf in CONFIDENCES:
        cells = []
        for s in sensors:
            rows = [r[5] for r in results if r[0] is None and r[2] == s and r[3] == conf]
            res = sum(f["residual"][2] for f in rows) / normal_days * 14
            inp = sum(f["inputs"][2] for f in rows) / normal_days * 14
            cells.append(f"{res:9.1f} / {inp:<8.1f}")
        print(f"{conf:>10} " + " ".join(f"{c:>20}" for c in cells))
    print()
    for conf in CONFIDENCES:
        print(f"Faults from hour 48 (input limits at the {conf * 100:g} % window quantile): "
              "seeds detected / seeds, median delay h, mean share of post-onset windows in alarm")
        print(f"{'fault':>7} {'sensor':>10} {'inputs':>26} {'residual':>26}  inputs contributors (first seed)")
        for fault in FAULTS:
            for s in sensors:
                rows = [r for r in results if r[0] == fault and r[2] == s and r[3] == conf]
                cells = []
                for kind in ("inputs", "residual"):
                    delays = [r[5][kind][0] for r in rows if r[5][kind][0] is not None]
                    share = sum(r[5][kind][1] for r in rows) / len(rows)
                    med = f"{sorted(delays)[len(delays) // 2]:.0f} h" if delays else "-"
                    cells.append(f"{len(delays)}/{len(rows)} {med:>6} {share * 100:5.0f} %")
                contrib = next((";".join(t.split(".")[-1] for t in r[5]["inputs"][3])
                                for r in rows if r[5]["inputs"][3]), "")
                print(f"{fault:>7} {s:>10} {cells[0]:>26} {cells[1]:>26}  {contrib}")
        print()
    goals(results, args)
    print("Plain PCA reference on feed_A's inputs (sample-level T² / Q, limits the 99 % quantile "
          "of the normal samples): share of the samples from hour 48 above them")
    for fault in (None, *FAULTS):
        stats = reference.get(fault, [])
        if not stats:
            continue
        import numpy as np

        t2 = np.concatenate([s[0] for s in stats])
        q = np.concatenate([s[1] for s in stats])
        print(f"{fault or 'normal':>8}  T² {np.mean(t2) * 100:5.1f} %  Q {np.mean(q) * 100:5.1f} %")


def goals(results, args) -> None:
    conf = 0.995

    def rows(fault, sensor):
        return [r for r in results if r[0] == fault and r[2] == sensor and r[3] == conf]

    def count(fault, sensor, kind, test):
        rs = rows(fault, sensor)
        return f"{sum(bool(test(r[5][kind], r)) for r in rs)}/{len(rs)}"

    early = lambda f, r: f[0] is not None and f[0] <= 4        # noqa: E731  first or second window
    print(f"Goals (input confidence {conf}):")
    for fault in ("idv_04", "idv_07"):
        print(f"  {fault}: inputs alarm in the first two windows (feed_A): "
              f"{count(fault, 'feed_A', 'inputs', early)}")
    print("  idv_04: reactor cooling water among the contributors: "
          + count("idv_04", "feed_A", "inputs", lambda f, r: any("REACTOR_COOLING_WATER" in t for t in f[3])))
    print("  idv_06: inputs alarm before the trip: " + count(
        "idv_06", "feed_A", "inputs",
        lambda f, r: f[0] is not None and (r[4] is None or ONSET_H + f[0] <= r[4])))
    print("  idv_01: inputs alarm within 12 h: " + count(
        "idv_01", "feed_A", "inputs", lambda f, r: f[0] is not None and f[0] <= 12)
          + ", naming an A or A+C feed flow or valve: " + count(
        "idv_01", "feed_A", "inputs",
        lambda f, r: any(re.search(r"FEED_A_|FEED_AC_|A_FEED|AC_FEED", t) for t in f[3])))
    for s in ("purge_B", "feed_A"):
        print(f"  idv_13: residual alarm within 12 h ({s}): "
              + count("idv_13", s, "residual", lambda f, r: f[0] is not None and f[0] <= 12))
    print()


if __name__ == "__main__":
    sys.exit(main())
