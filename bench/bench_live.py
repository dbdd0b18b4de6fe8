"""Live operation end to end: a living TEP plant, `monitor --follow` with the live page, killed
(SIGKILL, workers included) and restarted during the run. Prints the plant's speed, the latency
from a window's close to its row, from the row to its alert and to the page, checks every window
and alert once, each alert's delay from the onset in plant minutes, and whether the goal's alerts
came: for every sensor an inputs alert raised within 30 plant minutes of the onset naming the
reactor cooling water, and no other alert.

    python bench/bench_live.py [--hours 24] [--speed 360] [--onset 12] [--kill-at 2,19]
                               [--workers 3] [--seed 3] [--screenshot docs/live-dashboard.png]

Defaults: 24 plant hours at 360x (4 minutes) with idv_04 from plant hour 12, the monitor killed
at plant hours 2 and 19: the first inside the first start (the baseline's and the normal
records' windows, 12 per 2 plant hours on the live fleet's 10-minute step), the second inside
windows after the fault's first alerts, so those are raised by a running monitor and their
latency is measured (each start's catch-up is left out of the latencies). The screenshot is
the page down to the first sensor's charts, in 128 colours (Pillow) to keep it small.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

HOUR_MS = 3_600_000


def figures(values) -> str:
    if not values:
        return "none"
    values = sorted(values)
    return (
        f"median {statistics.median(values):.2f} s, 90 % {values[int(0.9 * (len(values) - 1))]:.2f} s, "
        f"max {values[-1]:.2f} s (n={len(values)})"
    )


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=24)
    ap.add_argument("--speed", type=float, default=360)
    ap.add_argument("--onset", type=float, default=12)
    ap.add_argument(
        "--kill-at", default="2,19", help="plant hours (after serving starts) at which the monitor is killed"
    )
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--screenshot", help="PNG of the live page at the end")
    args = ap.parse_args()
    kill_at = sorted(float(h) for h in args.kill_at.split(",") if h.strip())
    # A stop from outside unwinds like Ctrl-C: the monitor, the browser and the folders go with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    from browser import CHROMIUM
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.alerts import AlertLog
    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.fleet import load_fleet
    from corvane_kit.monitor.live_example import write_live_fleet
    from corvane_kit.platform import SimulatedPlatform, format_time, parse_time
    from corvane_kit.tep.live import LivePlant
    from corvane_kit.tep.records import QUICK_NORMAL_RECORDS
    from live_run import FollowProcess, Watcher, read_alerts, read_windows

    plant = LivePlant(speed=args.speed, disturbances=[("idv_04", args.onset)], seed=args.seed)
    end_ms = plant.serving_ms + int(args.hours * HOUR_MS)
    with tempfile.TemporaryDirectory(prefix="corvane-bench-live-") as tmp:
        tmp = Path(tmp)
        out = tmp / "out"
        page_port = _free_port()
        with SimulatedPlatform(plant.data) as platform, Watcher(out) as watcher:
            # At 360x the twelve records' first-start evaluation (minutes of wall time) would
            # outlast the plant hours before the first kill.
            fleet_path = write_live_fleet(
                tmp / "fleet", platform.ulo_ip, platform.clean_ip, normal=QUICK_NORMAL_RECORDS
            )
            fleet = load_fleet(fleet_path)
            monitor = FollowProcess(
                fleet_path,
                out,
                tmp / "monitor.log",
                workers=args.workers,
                extra=["--serve-report", f"127.0.0.1:{page_port}"],
                scratch=tmp / "scratch",
            )
            page_seen: dict = {}
            browser_stop = threading.Event()
            started = time.monotonic()
            settle_s = None
            browser = None
            try:
                with plant:
                    settle_s = time.monotonic() - started
                    monitor.start()
                    kills = []
                    starts = [time.monotonic()]
                    browser = (
                        threading.Thread(
                            target=_watch_page,
                            daemon=True,
                            args=(
                                f"http://127.0.0.1:{page_port}/",
                                page_seen,
                                browser_stop,
                                args.screenshot,
                                [s.name for s in fleet.sensors][1:2],
                            ),
                        )
                        if CHROMIUM
                        else None
                    )
                    if browser:
                        browser.start()
                    for hour in kill_at:
                        at = plant.wall_time_of(plant.serving_ms + int(hour * HOUR_MS))
                        while time.monotonic() < at:
                            time.sleep(0.05)
                        monitor.kill()
                        kills.append(time.monotonic())
                        print(
                            f"killed the monitor (SIGKILL) at plant {format_time(plant.now_ms())}", flush=True
                        )
                        monitor.start()
                        starts.append(time.monotonic())
                    origin = json.loads((out / "follow-state.json").read_text())["origin"]
                    expected = {
                        (s.name, format_time(a))
                        for s in fleet.sensors
                        for a, _ in s.windows(origin, end_ms)
                        if a >= origin
                    }
                    while time.monotonic() < plant.wall_time_of(end_ms) + 60 and not expected <= set(
                        watcher.rows
                    ):
                        time.sleep(0.1)
                    time.sleep(1.5)  # the page catches up
                    plant_rate = (
                        (plant.data.known_end_ms() - plant.serving_ms)
                        / 1000
                        / (time.monotonic() - plant.wall_time_of(plant.serving_ms))
                    )
                    monitor.kill(signal.SIGTERM)
            finally:
                browser_stop.set()
                if browser is not None:
                    browser.join(60)
                if monitor.proc is not None and monitor.proc.poll() is None:
                    monitor.kill()
        rows = read_windows(out / "windows.csv")
        alerts = read_alerts(out / "alerts.jsonl")
        keys = [(r["sensor"], r["start"]) for r in rows]
        ids = [a["id"] for a in alerts]
        by = {s.name: [r for r in rows if r["sensor"] == s.name] for s in fleet.sensors}
        normal = normal_windows.of_folder(fleet, out)
        due = {
            a["id"]
            for a in AlertLog(tmp / "again").update(
                [assess(s, by[s.name], normal.get(s.name)) for s in fleet.sensors], origin
            )
        }
        grace = fleet.live.grace_ms

        # A start has caught up when it stores a window that closed after it began: the rows
        # before that and beside it (baseline, normal windows, windows closed while it was down,
        # stored in the same commit) are caught up, not followed.
        closes = {
            key: plant.wall_time_of(parse_time(key[1]) + fleet.sensor(key[0]).window_ms)
            for key in watcher.rows
        }
        caught = []
        for i, k in enumerate(starts):
            until = starts[i + 1] if i + 1 < len(starts) else float("inf")
            caught.append(
                min(
                    (t for key, t in watcher.rows.items() if k <= t < until and closes[key] >= k),
                    default=until,
                )
            )

        def after_restart(t):
            return any(k <= t <= c for k, c in zip(starts, caught, strict=True))

        lat_row, lat_row_close, lat_alert, lat_row_alert, lat_page, lat_close_page = [], [], [], [], [], []
        lat_alert_close = []
        for key in expected & set(watcher.rows):
            t = watcher.rows[key]
            if after_restart(t):
                continue
            close = plant.wall_time_of(parse_time(key[1]) + fleet.sensor(key[0]).window_ms)
            lat_row.append(t - close - grace / 1000 / args.speed)
            if lat_row[-1] > 2:
                print(
                    f"slow: {key} stored {lat_row[-1]:.2f} s after close + grace, "
                    f"{min(t - k for k in starts if k <= t):.1f} s after the last start"
                )
            lat_row_close.append(t - close)
            if key in page_seen:
                lat_page.append(page_seen[key] - t)
                lat_close_page.append(page_seen[key] - close)
        for a in alerts:
            t = watcher.alerts.get(a["id"])
            if t is not None and not after_restart(t):
                lat_alert.append(t - plant.wall_time_of(parse_time(a["time"]) + grace))
                lat_alert_close.append(t - plant.wall_time_of(parse_time(a["time"])))
                row_t = watcher.rows.get((a["sensor"], a["window"]["start"]))
                if row_t is not None:
                    lat_row_alert.append(t - row_t)
                print(
                    f"alert {a['id']}: {lat_alert[-1]:.2f} s after close + grace, "
                    f"{(t - row_t) if row_t else float('nan'):+.2f} s after its row"
                )
        print(
            f"\nlive plant: {args.hours:g} plant hours at {args.speed:g}x, settling "
            f"{plant.settling_hours:g} h run ahead in {settle_s:.1f} s; it kept "
            f"{plant_rate:.0f} plant s per s; idv_04 from plant hour {args.onset:g}"
            f"{'; ' + plant.tripped if plant.tripped else ''}"
        )
        print(
            f"monitor: {args.workers} workers, {len(kills)} SIGKILLs and restarts "
            f"(plant hours {', '.join(f'{h:g}' for h in kill_at)}), grace "
            f"{grace / 60000:g} plant min; latencies leave out each start's catch-up: "
            + ", ".join(f"{c - k:.1f} s" for k, c in zip(starts, caught, strict=True))
            + " (first start, restarts)"
        )
        print(
            f"windows: {len(expected)} live expected, {len(expected & set(keys))} stored, "
            f"{len(keys) - len(set(keys))} stored twice, {len(rows)} rows in all (baseline "
            f"included), {sum(r['status'] == 'failed' for r in rows)} failed"
        )
        print(
            f"alerts: {len(alerts)} in alerts.jsonl, {len(ids) - len(set(ids))} twice, "
            f"{len(due - set(ids))} missing of those the windows call for"
        )
        onset_ms = plant.serving_ms + int(args.onset * HOUR_MS)

        def plant_ms_of(wall: float) -> int:
            return plant.serving_ms + int((wall - plant.wall_time_of(plant.serving_ms)) * args.speed * 1000)

        raised = {i: plant_ms_of(t) for i, t in watcher.alerts.items()}
        print("alerts (delay from the onset to the alert's window close / to the alert, plant min):")
        for a in alerts:
            at = raised.get(a["id"])
            print(
                f"  {a['time']}  {a['sensor']:<10} {a['kind']:<9} {a['event']:<6} "
                f"{_minutes(parse_time(a['time']) - onset_ms)} / "
                f"{'-' if at is None else _minutes(at - onset_ms)}  {', '.join(a['contributors'])}"
            )
        print(f"close + grace -> row:   {figures(lat_row)}")
        print(f"close -> row:           {figures(lat_row_close)}")
        print(f"close + grace -> alert: {figures(lat_alert)}")
        print(f"close -> alert:         {figures(lat_alert_close)}")
        print(f"row -> alert:           {figures(lat_row_alert)}")
        print(
            f"row -> on the page:     {figures(lat_page)}"
            if CHROMIUM
            else "row -> on the page:     not measured (no Chromium)"
        )
        print(f"close -> on the page:   {figures(lat_close_page)}" if CHROMIUM else "")
        goal = _goal(alerts, fleet, onset_ms, origin, raised, grace)
        for line in goal:
            print(line)
        ok = (
            expected <= set(keys)
            and len(keys) == len(set(keys))
            and len(ids) == len(set(ids))
            and due <= set(ids)
        )
        return 0 if ok else 1


GOAL_MIN = 30  # plant minutes from the onset to each sensor's inputs alert


def _minutes(ms: int) -> str:
    return f"{ms / 60000:+.0f}"


def _goal(alerts, fleet, onset_ms, origin_ms, raised, grace_ms) -> list[str]:
    """The goal's alerts: per sensor, the first inputs alert whose window closed after the onset
    (or the origin, if following began after it), raised within GOAL_MIN plant minutes of it
    (when the bench saw it; one raised while the monitor caught up after a restart: its window's
    close plus the grace) and naming the reactor cooling water; then every other alert."""
    from corvane_kit.platform import parse_time

    judged = max(onset_ms, origin_ms)
    lines = [
        f"goal: every sensor's inputs alert within {GOAL_MIN} plant minutes of the onset, naming "
        "the reactor cooling water; no other alert"
    ]
    wanted = set()
    for s in fleet.sensors:
        first = next(
            (
                a
                for a in alerts
                if a["sensor"] == s.name
                and a["kind"] == "inputs"
                and a["event"] == "start"
                and parse_time(a["time"]) > judged
            ),
            None,
        )
        if first is None:
            lines.append(f"goal: {s.name}: no inputs alert after the onset - NOT MET")
            continue
        wanted.add(first["id"])
        at = raised.get(first["id"], parse_time(first["time"]) + grace_ms)
        left = first.get("inputs_left")
        cooling = any("REACTOR_COOLING_WATER" in t for t in first["contributors"])
        carried = first.get("residual") or {}
        lines.append(
            f"goal: {s.name}: inputs alert {_minutes(at - judged)} plant min after the onset "
            f"(inputs out at {'-' if not left else _minutes(parse_time(left) - judged)}, window "
            f"closed at {_minutes(parse_time(first['time']) - judged)}), naming "
            f"{', '.join(first['contributors'])}"
            f"{'; residual also in alarm (carried)' if carried.get('in_alarm') else ''}"
            f" - {'met' if at - judged <= GOAL_MIN * 60000 and cooling else 'NOT MET'}"
        )
    others = [a["id"] for a in alerts if a["id"] not in wanted]
    lines.append(
        f"goal: other alerts: {len(others)}{' (' + ', '.join(others) + ')' if others else ''}"
        f" - {'met' if not others else 'NOT MET'}"
    )
    return lines


def _free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _screenshot(page, path, cut_at) -> None:
    """The page down to the section of sensor `cut_at` (all of it without one or without
    Pillow), in 128 colours."""
    import io

    data = page.screenshot(full_page=True)
    try:
        from PIL import Image
    except ImportError:
        Path(path).write_bytes(data)
        return
    image = Image.open(io.BytesIO(data)).convert("RGB")
    if cut_at:
        top = page.evaluate(
            f"(() => {{ const e = document.getElementById({json.dumps(cut_at[0])});"
            " return e ? (e.getBoundingClientRect().top + window.scrollY)"
            " * window.devicePixelRatio : null; })()"
        )
        if top:
            image = image.crop((0, 0, image.width, min(image.height, int(top) - 8)))
    image.quantize(colors=128, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)


def _watch_page(url, seen, stop, screenshot, cut_at=()):
    """Keeps the live page open and notes when each window first shows on it."""
    from browser import chromium_page

    while not stop.is_set():
        try:
            with chromium_page(1000, 1400) as page:
                page.goto(url)
                while not stop.wait(0.05):
                    marks = page.evaluate(
                        "Array.from(document.querySelectorAll('[data-window]'), e => e.dataset.window)"
                    )
                    now = time.monotonic()
                    for m in marks or []:
                        sensor, _, start = m.partition(" ")
                        seen.setdefault((sensor, start), now)
                if screenshot:
                    _screenshot(page, screenshot, cut_at)
                return
        except Exception:  # noqa: BLE001 (the page is down while the monitor restarts)
            stop.wait(0.5)


if __name__ == "__main__":
    sys.exit(main())
