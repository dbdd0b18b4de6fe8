"""Fleet monitor scaling: one fleet (default 40 sensors x 48 windows) on local Dask clusters of 1, 2,
4, 8 and the default number of workers; prints windows per second, speed-up over one worker and
peak memory per worker.

    python bench/bench_monitor.py [--plant tep|debutanizer] [--sensors 40] [--windows 48]
                                  [--workers 1,2,4,8,default] [--normal] [--step 10m] [--samples]

--step steps the windows by less than their length (over the same span of `--windows` windows
end to end, window/step times as many windows), --samples judges every window's samples: what a
live monitor does. The cost per plant hour of one sensor is printed beside the rate.

--normal (TEP) names the shipped normal records in the fleet, as the TEP example does: each
size is then run twice, once evaluating the normal records' windows for the residual limits
(printed apart) and once with them cached in the output folder, as a rerun finds them.

Each cluster is started and every worker has imported Corvane (and TensorFlow) before the clock
starts: the figures are the steady rate of evaluation, start-up is printed beside them.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")


def fleet_text(
    plant: str,
    sensors: int,
    windows: int,
    normal: bool = False,
    step: str | None = None,
    samples: bool = False,
) -> tuple[str, str, str]:
    """A fleet of `sensors` soft sensors (the plant's models, repeated) and its span."""
    from corvane_kit.tep.records import NORMAL_RECORDS
    from corvane_kit.vocabulary import format_time

    if plant == "tep":
        from corvane_kit import tep

        record = tep.shipped_record("kinetics_drift")
        start = min(p.start_ms for p in record)
        models = [(f"package:tep/{s.document_path.name}", s.points, s.type_codes) for s in tep.soft_sensors()]
        platform, hours, condition, interval = 'plant = "tep:kinetics_drift"', 2, "()", 180000
        baseline = (start + 12 * 3_600_000, start + 48 * 3_600_000)
    else:
        from corvane_kit.demo import START, TAGS
        from corvane_kit.platform import parse_time

        start = parse_time(START)
        models = [("package:debutanizer_model.json", list(TAGS.values()), ["0"] * 7 + ["1"])]
        platform, hours, interval = 'plant = "debutanizer"', 4, 300000
        condition = f"[{TAGS['u3']}]>=0.05"
        baseline = (start, start + 24 * 3_600_000)
    # The span is `windows` windows long and holds the baseline, so each sensor has `windows`
    # (window/step times as many with a shorter step).
    span = (start, start + windows * hours * 3_600_000)
    blocks = []
    for i in range(sensors):
        model, points, types = models[i % len(models)]
        blocks.append(
            f'[[sensor]]\nname = "s{i:03d}"\nmodel = "{model}"\npoints = {list(points)!r}\n'
            f"types = [{', '.join(types)}]\n".replace("'", '"')
        )
    text = (
        f'[platform]\n{platform}\n\n[defaults]\nwindow = "{hours}h"\nstep = "{step or str(hours) + "h"}"\n'
        + ("sample_alarms = true\n" if samples else "")
        + f'baseline = ["{format_time(baseline[0])}", "{format_time(baseline[1])}"]\n'
        f'interval = {interval}\ncondition = "{condition}"\n'
        + (f"normal = {list(NORMAL_RECORDS)}\n".replace("'", '"') if normal else "")
        + "\n"
        + "\n".join(blocks)
    )
    return text, format_time(span[0]), format_time(span[1])


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--plant", choices=("tep", "debutanizer"), default="tep")
    ap.add_argument("--sensors", type=int, default=40)
    ap.add_argument("--windows", type=int, default=48)
    ap.add_argument("--workers", default="1,2,4,8,default")
    ap.add_argument("--normal", action="store_true", help="the fleet names normal records (TEP)")
    ap.add_argument("--step", help="window step (default: the window, end to end)")
    ap.add_argument("--samples", action="store_true", help="judge each window's samples (sample_alarms)")
    args = ap.parse_args(argv)
    if args.normal and args.plant != "tep":
        ap.error("--normal needs --plant tep")

    import shutil
    from pathlib import Path

    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.engine import (
        dask_client,
        default_workers,
        monitor,
        platform_addresses,
        warm_up_workers,
    )
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.platform import parse_time

    text, t0, t1 = fleet_text(args.plant, args.sensors, args.windows, args.normal, args.step, args.samples)
    fleet = parse_fleet(text)
    planned = sum(len(x.windows(parse_time(t0), parse_time(t1))) for x in fleet.sensors)
    sizes = [default_workers() if w == "default" else int(w) for w in args.workers.split(",")]
    cores = len(os.sched_getaffinity(0))
    print(
        f"fleet: {args.sensors} sensors x {args.windows} windows on {args.plant} "
        f"({planned} clean_main requests); {cores} cores, default workers "
        f"{default_workers()}; step {args.step or 'the window'}, samples judged: {args.samples}"
    )
    plant_hours = (parse_time(t1) - parse_time(t0)) / 3_600_000
    print(
        f"{'workers':>8} {'start s':>8} {'run s':>8} {'windows/s':>10} {'speed-up':>9} "
        f"{'goal':>6} {'failed':>7} {'peak MB/worker':>15} {'worker ms/sensor/plant h':>25}"
        + (f" {'normal s':>9} {'normal windows':>15}" if args.normal else "")
    )
    base = None
    cache = {}
    with platform_addresses(fleet) as addresses:
        for n in sizes:
            with tempfile.TemporaryDirectory() as out:
                started = time.perf_counter()
                with dask_client(workers=n) as client:
                    warm_up_workers(client, addresses)  # every worker imports Corvane first
                    ready = time.perf_counter() - started
                    for cached in (False, True) if args.normal else (False,):
                        if cached:
                            # A rerun's case: the normal windows' figures are in the folder.
                            shutil.rmtree(out)
                            os.mkdir(out)
                            (Path(out) / normal_windows.CACHE_FILE).write_text(cache["text"])
                        summary = monitor(
                            fleet,
                            parse_time(t0),
                            parse_time(t1),
                            out,
                            client=client,
                            report=False,
                            progress_stream=io.StringIO(),
                            addresses=addresses,
                        )
                        if args.normal and not cached:
                            cache["text"] = (Path(out) / normal_windows.CACHE_FILE).read_text()
                        peaks = [v["peak_rss"] for v in summary.worker_peaks.values()]
                        # The plan's windows per second; the normal windows' time is printed apart.
                        seconds = summary.seconds - summary.normal_seconds
                        rate = summary.run / seconds
                        base = base or rate if n == 1 and not cached else base
                        speed = rate / base if base else float("nan")
                        extra = ""
                        if args.normal:
                            counts = sum(
                                len(v.bias) + v.no_data for v in normal_windows.read_cache(out).values()
                            )
                            extra = (
                                f" {summary.normal_seconds:9.1f} "
                                f"{'cached' if cached else str(counts) + ' evaluated':>15}"
                            )
                        print(
                            f"{n:>8} {ready:8.1f} {seconds:8.1f} {rate:10.2f} {speed:9.2f} "
                            f"{0.7 * n:6.1f} {summary.failed:>7} {max(peaks) / 1e6:15.0f} "
                            f"{1000 * seconds * n / (args.sensors * plant_hours):25.1f}{extra}",
                            flush=True,
                        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
