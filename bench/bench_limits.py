"""Hostile-service figures for the bounded stand-in for `requests`: for each case the time until
the limit ends the request and the peak memory it took, through Corvane.get_history_value and
through the stand-in alone. Each measurement runs in a fresh process (peak RSS during the call
over the RSS at its start); the services run in this one.

    python bench/bench_limits.py [--only CASE ...] [--route module|stand-in|both]
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "python"))
from hostile_services import HostileService, gzip_bomb

MiB = 1 << 20
# name: (behaviour, service options, limits)
CASES = {
    "silent, read=1": ("silent", {}, {"read": 1.0}),
    "silent, deadline=2 (read unset)": ("silent", {}, {"read": None, "deadline": 2.0}),
    "trickle 1 B/s body, deadline=3": (
        "trickle",
        {"interval": 1.0, "body": b"[[0, 1.5]]" * 100},
        {"deadline": 3.0},
    ),
    "trickle 1 B/s head, deadline=3": ("trickle", {"interval": 1.0, "head_too": True}, {"deadline": 3.0}),
    "endless, max_body_bytes=16 MiB": ("endless", {}, {"max_body_bytes": 16 * MiB}),
    "endless, deadline=1 (no cap)": ("endless", {"limit_bytes": 8 << 30}, {"deadline": 1.0}),
    "gzip bomb 4 MB -> 4 GiB, max_body_bytes=16 MiB": (
        "gzip_bomb",
        {"inflated_mib": 4096},
        {"max_body_bytes": 16 * MiB},
    ),
    "redirect, follow_redirects=False": (
        "redirect",
        {"target": "http://127.0.0.1:9"},
        {"follow_redirects": False},
    ),
}


def status_bytes(field: str) -> int:
    """A size from /proc/self/status (VmRSS, VmHWM), in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak_rss() -> bool:
    """Restarts the peak-RSS mark from the current size (Linux 4.0+), so the peak read after the
    call is the call's own and not that of the imports before it."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def peak_rss() -> int:
    try:
        return status_bytes("VmHWM")
    except (OSError, KeyError):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def child(route: str, host: str, limits: dict) -> None:
    """One measurement: imports first, then the request, reporting one JSON line."""
    if route == "module":
        from corvane_kit.deployment import install_request_limits, write_deployment

        with tempfile.TemporaryDirectory(prefix="bench-limits-") as folder:
            write_deployment(folder, host, "127.0.0.1:9")
            sys.path.insert(0, folder)
            import Corvane  # reads config at call time; the folder is needed at import only

        install_request_limits(Corvane, **limits)

        def call():
            return Corvane.get_history_value("P", "2026-01-05 00:00:00,2026-01-05 01:00:00", 300000, "0")
    else:
        from corvane_kit.request_limits import LimitedRequests

        stand_in = LimitedRequests(**limits)

        def call():
            return stand_in.get(
                f"http://{host}:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat", params={"ItemName": "P"}
            )

    reset = reset_peak_rss()
    before = status_bytes("VmRSS") if reset else peak_rss()
    started = time.perf_counter()
    try:
        call()
        outcome = "no error"
    except BaseException as exc:  # noqa: BLE001 (reported, not handled)
        outcome = f"{type(exc).__name__}: {str(exc)[:90]}"
    elapsed = time.perf_counter() - started
    print(
        json.dumps(
            {
                "seconds": elapsed,
                "peak_growth": max(peak_rss() - before, 0),
                "peak": peak_rss(),
                "outcome": outcome,
            }
        )
    )


def measure(route: str, behaviour: str, options: dict, limits: dict) -> dict:
    with HostileService(behaviour, port=9000, lifetime=120, **options) as service:
        done = subprocess.run(
            [sys.executable, __file__, "--child", route, service.host, json.dumps(limits)],
            capture_output=True,
            text=True,
            timeout=180,
        )
        sent = service.sent
    if done.returncode != 0 or not done.stdout.strip():
        return {
            "seconds": float("nan"),
            "peak_growth": 0,
            "peak": 0,
            "outcome": f"child failed: {done.stderr.strip().splitlines()[-1:]}",
            "sent": sent,
        }
    return {**json.loads(done.stdout.strip().splitlines()[-1]), "sent": sent}


def overhead(count: int = 300) -> None:
    """Per-request time against a well-behaved service: the library alone and with every limit."""
    import requests

    from corvane_kit.platform import running_platform
    from corvane_kit.request_limits import LimitedRequests

    bounded = LimitedRequests(deadline=30.0, max_body_bytes=64 * MiB, follow_redirects=False)
    params = {
        "ItemName": "A",
        "StartingTime": "2026-01-05 00:00:00",
        "TerminalTime": "2026-01-05 00:30:00",
        "SamplingPeriod": 300000,
    }
    with running_platform() as platform:
        for name, get in (("requests.get", requests.get), ("stand-in get", bounded.get)):
            get(platform.historian_url, params=params)  # warm-up
            started = time.perf_counter()
            for _ in range(count):
                get(platform.historian_url, params=params).text  # noqa: B018 (reads the body)
            per = (time.perf_counter() - started) / count
            print(f"well-behaved historian, {name:13} {per * 1e3:6.2f} ms per request ({count} requests)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", help="case names (substrings) to run")
    parser.add_argument("--route", choices=["module", "stand-in", "both"], default="both")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        route, host, limits = args.child
        child(route, host, json.loads(limits))
        return 0
    if not args.only:
        overhead()
    gzip_bomb(4096)  # built once here, before any timing
    routes = ["module", "stand-in"] if args.route == "both" else [args.route]
    print(f"{'case':48} {'route':9} {'time s':>7} {'peak +MiB':>9} {'sent MiB':>9}  outcome")
    for name, (behaviour, options, limits) in CASES.items():
        if args.only and not any(part in name for part in args.only):
            continue
        for route in routes:
            row = measure(route, behaviour, options, limits)
            print(
                f"{name:48} {route:9} {row['seconds']:7.2f} {row['peak_growth'] / MiB:9.1f} "
                f"{row['sent'] / MiB:9.1f}  {row['outcome']}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
