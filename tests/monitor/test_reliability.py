"""A monitor run always ends: the stall's cause (collections off the task thread), the window time
limit that ends any other hang, a lost scheduler, signals at any moment, the exit codes, the Dask
extra checked first, and the progress line's estimate."""

import io
import os
import signal
import subprocess
import sys

import psutil
import pytest

from corvane_kit.monitor.engine import Progress, RunAborted, dask_client, monitor, warm_up_workers
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.store import STATUSES, StoreReader
from corvane_kit.platform import parse_time
from monitor_helpers import (
    CHILD_ENV,
    TAG_LIST,
    cli_command,
    fleet_text,
    free_port,
    read_rows,
    sensor_block,
    stop_group,
    wait_until_gone,
)
from sanitizer_run import UNDER_ASAN
from waiting import wait_until

T0, T1 = parse_time("2026-01-06 04:00:00"), parse_time("2026-01-07 04:00:00")
# A sensor whose baseline is two windows: the run has just these when from == to.
TWO_WINDOWS = sensor_block(
    "pair", baseline='["2026-01-05 04:00:00", "2026-01-05 12:00:00"]', monitor="{ min_baseline = 2 }"
)
BROKEN = sensor_block(
    "broken",
    points="[" + ", ".join(f'"{t}"' for t in [*TAG_LIST, "DB.NOPE"]) + "]",
    types="[0, 0, 0, 0, 0, 0, 0, 1, 2]",
    dead=None,
    limit=None,
    uplow=None,
)


# --- the stall's cause: every collection on the task thread ---------------------------------


def _window_then_look(model_text, request, addresses):
    """In a worker: one window, then what a collection started now would free."""
    import gc

    from distributed import get_worker

    from corvane_kit.monitor.worker import evaluate_window

    result = evaluate_window(model_text, request, addresses, 60.0)
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        gc.collect()
        left = sorted(
            {type(o).__module__.split(".")[0] for o in gc.garbage} & {"tensorflow", "keras", "tf_keras"}
        )
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
    profiler = get_worker().periodic_callbacks.get("profile")
    return {
        "error": result.get("error"),
        "gc_enabled": gc.isenabled(),
        "tf_garbage": left,
        "profiler_running": bool(profiler and profiler.is_running()),
    }


def test_worker_leaves_no_tensorflow_garbage_for_other_threads():
    from corvane_kit.monitor.engine import platform_addresses

    fleet = parse_fleet(fleet_text(TWO_WINDOWS))
    sensor = fleet.sensors[0]
    (start, end), _ = sensor.windows(T0, T0)
    with platform_addresses(fleet) as addresses, dask_client(workers=1) as client:
        warm_up_workers(client, addresses)
        seen = client.submit(
            _window_then_look, sensor.model_text, sensor.request(start, end), addresses, pure=False
        ).result(timeout=120)
    assert seen["error"] is None
    # No automatic collection (which any thread may start), no profiler thread to start one, and
    # nothing of TensorFlow's left for a later collection on another thread to free.
    assert seen == {"error": None, "gc_enabled": False, "tf_garbage": [], "profiler_running": False}


# --- the bound that ends any other hang ------------------------------------------------------


@pytest.mark.parametrize("disarm, code", [(False, 1), (True, 0)])
def test_watchdog_ends_a_process_stuck_holding_the_interpreter_lock(disarm, code):
    # libc's sleep called through PyDLL keeps the interpreter lock, as the hung workers did.
    script = (
        "import ctypes\nfrom corvane_kit.monitor.worker import WATCHDOG\n"
        "t = WATCHDOG.arm(1.0)\n"
        + ("WATCHDOG.disarm(t)\n" if disarm else "")
        + f"ctypes.PyDLL(None).sleep(3 if {disarm!r} else 60)\n"
    )
    # A watchdog that fires ends the 60 s sleep, which would outlast the 30 s wait.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == code, done.stderr
    if not disarm:
        assert "Timeout" in done.stderr and "File" in done.stderr  # every thread's stack, for the log


@pytest.mark.skipif(
    UNDER_ASAN,
    reason="each 2 s cut restarts a worker, which imports TensorFlow "
    "again: under the ASan runtime, beside other tests' workers, that outlasts the "
    "run's stall limit",
)
def test_a_window_past_its_limit_is_tried_again_then_failed(tmp_path):
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.platform import SimulatedPlatform

    with SimulatedPlatform(load_plant("debutanizer")) as platform:
        # The cleaning service only: the historian answers the client's input models and each
        # window's data check at once, so every try reaches the evaluation and is cut there.
        platform.set_fault("cleaning", "delay", seconds=10.0)
        cfg = platform.config_values()
        text = fleet_text(
            TWO_WINDOWS,
            platform=(
                f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"\n'
                "connect_timeout = 30\nread_timeout = 30"
            ),
        )
        with dask_client(workers=2) as client:
            summary = monitor(
                parse_fleet(text), T0, T0, tmp_path, client=client, report=False, window_limit=2.0
            )
            tried = platform.request_count("cleaning")
    rows = read_rows(tmp_path)
    assert summary.run == summary.failed == len(rows) == 2
    assert all("died 3 times" in r["error"] and "2 s limit" in r["error"] for r in rows)
    # Run again after a death, and given up after the stated number: three deaths of a worker
    # holding it (one queued behind a running window shares its worker's death). Each run was cut
    # at 2 s, where the platform would have answered at 10 s.
    assert 2 < tried <= 2 * 3


# --- a lost scheduler ------------------------------------------------------------------------


def _start_cluster(port: int, log, scratch):
    """A scheduler and one worker (nanny) as processes of their own, as on an operator's hosts;
    their scratch space in `scratch`."""
    addr = f"tcp://127.0.0.1:{port}"
    env = {**CHILD_ENV, "TMPDIR": str(scratch)}
    dask = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
    sched = subprocess.Popen(
        [*dask, "--host", "127.0.0.1", "--port", str(port), "--dashboard-address", ":0"],
        stdout=log,
        stderr=log,
        start_new_session=True,
        env=env,
    )
    worker = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "distributed.cli.dask_worker",
            addr,
            "--nthreads",
            "1",
            "--dashboard-address",
            ":0",
        ],
        stdout=log,
        stderr=log,
        start_new_session=True,
        env=env,
    )
    return addr, [sched, worker]


@pytest.mark.skipif(
    UNDER_ASAN,
    reason="a worker started by hand pauses at 80 % of Dask's default "
    "limit (1/15 of this machine), which a TensorFlow process under the ASan "
    "runtime passes; and its scheduler is not up within the run's 3 s wait",
)
def test_a_lost_scheduler_stops_the_run_and_leaves_its_windows_for_a_rerun(tmp_path):
    fleet = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b", dead=None)))
    port = free_port()
    procs = []
    with open(tmp_path / "cluster.log", "w") as log:
        try:
            addr, procs = _start_cluster(port, log, tmp_path)

            def kill_scheduler(row):
                if len(kill_scheduler.rows) == 3:
                    os.killpg(procs[0].pid, signal.SIGKILL)
                kill_scheduler.rows.append(row)

            kill_scheduler.rows = []
            with pytest.raises(RunAborted, match="lost the Dask scheduler") as aborted:
                monitor(
                    fleet,
                    T0,
                    T1,
                    tmp_path / "out",
                    scheduler=addr,
                    scheduler_wait=3.0,
                    report=False,
                    on_row=kill_scheduler,
                )
            assert "\n" not in str(aborted.value) and "run the same command again" in str(aborted.value)
            with StoreReader(tmp_path / "out") as reader:
                rows = list(reader.rows())
            # What finished is kept; what never ran is not written as failed.
            assert 3 <= len(rows) < 24 and all(r["status"] != "failed" for r in rows)
            for p in procs:
                stop_group(p)
            # A plain rerun against a new cluster does the rest, each window once.
            addr, procs = _start_cluster(port, log, tmp_path)
            again = monitor(
                fleet, T0, T1, tmp_path / "out", scheduler=addr, scheduler_wait=60.0, report=False
            )
            from distributed import Client

            with Client(addr, timeout="30s") as client:
                # A worker started by hand has Dask's defaults; its first window turned them off.
                # (A lambda travels by value: the worker cannot import this test module.)
                hardened = client.run(
                    lambda dask_worker: (
                        dask_worker.periodic_callbacks["profile"].is_running(),
                        __import__("gc").isenabled(),
                    )
                )
        finally:
            for p in procs:
                stop_group(p)
    final = read_rows(tmp_path / "out")
    assert again.run == 24 - len(rows) and again.failed == 0
    assert list(hardened.values()) == [(False, False)]
    assert len(final) == len({(r["sensor"], r["start"]) for r in final}) == 24


def test_no_scheduler_is_one_line_within_the_wait(tmp_path):
    fleet = parse_fleet(fleet_text(TWO_WINDOWS))
    with pytest.raises(RunAborted, match=r"no Dask scheduler answered at tcp://127.0.0.1:\d+ within 2 s"):
        monitor(
            fleet,
            T0,
            T0,
            tmp_path,
            scheduler=f"tcp://127.0.0.1:{free_port()}",
            scheduler_wait=2.0,
            report=False,
        )
    assert not (tmp_path / "windows.csv").exists()


# --- signals ---------------------------------------------------------------------------------


def stored(out) -> int:
    """Windows committed to the folder's store so far (windows.csv takes them once assessed)."""
    with StoreReader(out) as reader:
        return reader.count()


@pytest.mark.parametrize(
    "signum, when",
    [(signal.SIGINT, "start"), (signal.SIGTERM, "start"), (signal.SIGINT, "run"), (signal.SIGTERM, "run")],
)
@pytest.mark.skipif(
    UNDER_ASAN,
    reason="the stop waits for workers starting under the ASan runtime beside other tests' workers",
)
def test_a_signal_stops_the_run_at_once_and_leaves_nothing(tmp_path, signum, when):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    out = tmp_path / "out"
    proc = subprocess.Popen(
        cli_command("--example", "debutanizer", "--out", str(out), "--workers", "2"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**CHILD_ENV, "TMPDIR": str(scratch)},
    )
    try:
        me = psutil.Process(proc.pid)
        # "start": as soon as the cluster's first worker process exists; "run": after some rows.
        wait_until(
            lambda: (
                proc.poll() is not None
                or (when == "start" and len(me.children(recursive=True)) >= 1)
                or (when == "run" and stored(out) > 5)
            ),
            300,
            f"the run's {when}",
        )
        assert proc.poll() is None, proc.communicate()
        children = me.children(recursive=True)
        rows_before = stored(out) if when == "run" else 0
        proc.send_signal(signum)
        # Stopped, not run to its end: the exit status says which.
        _stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 128 + signum, stderr
    assert "Traceback" not in stderr and "Error" not in stderr.replace("error:", ""), stderr
    last = stderr.strip().splitlines()[-1]
    assert last.startswith(f"corvane-kit monitor: stopped by {signal.Signals(signum).name}: ")
    wait_until_gone(children)
    assert list(scratch.iterdir()) == []
    if when == "run":
        with StoreReader(out) as reader:  # every stored row complete, none lost
            rows = list(reader.rows())
        # and listed in windows.csv, one row each
        assert sorted((r["sensor"], r["start"]) for r in read_rows(out)) == [
            (r["sensor"], r["start"]) for r in rows
        ]
        # Rows come whole (a batch's windows are stored as they are assessed from the kept
        # chart states, so windows past the baseline may already be in alarm).
        assert len(rows) >= rows_before and all(r["status"] in STATUSES and r["end"] for r in rows)
        assert f"{len(rows)} window(s) stored in this run" in last


# --- exit codes, quiet output, the Dask extra ------------------------------------------------


def test_failed_windows_exit_1_with_the_count_last_and_nothing_but_progress_on_stderr(tmp_path):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text(sensor_block("c4"), BROKEN))
    done = subprocess.run(
        cli_command(
            str(fleet),
            "--from",
            "2026-01-06 04:00:00",
            "--to",
            "2026-01-07 04:00:00",
            "--out",
            str(tmp_path / "out"),
            "--workers",
            "2",
        ),
        capture_output=True,
        text=True,
        timeout=300,
        env={**CHILD_ENV, "TMPDIR": str(tmp_path)},
    )
    assert done.returncode == 1, done.stderr
    assert done.stdout.strip().splitlines()[-1].startswith("12 of 24 windows failed")
    # TensorFlow's native lines and Dask's own stay off the terminal: the progress line, and the
    # address of the cluster's dashboard, are all.
    assert all(
        line.startswith(("windows [", "Dask dashboard: http://127.0.0.1:"))
        for line in done.stderr.strip().splitlines()
    ), done.stderr
    assert (tmp_path / "out" / "monitor.log").exists()


def test_without_the_monitor_extra_one_line_before_anything_is_written(tmp_path):
    out = tmp_path / "out"
    script = (
        "import importlib.util, sys\n"
        "real = importlib.util.find_spec\n"
        "importlib.util.find_spec = lambda n, *a: None if n == 'distributed' else real(n, *a)\n"
        "from corvane_kit.cli import main\n"
        f"code = main(['monitor', '--example', 'tep', '--out', {str(out)!r}])\n"
        "print(code, 'tensorflow' in sys.modules)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        env={**CHILD_ENV, "TMPDIR": str(tmp_path)},
    )
    assert done.stdout.split() == ["1", "False"]
    assert done.stderr.strip().splitlines() == [
        "corvane-kit monitor: error: the monitor runs on Dask and distributed is not installed: "
        'pip install "corvane[monitor]"'
    ]
    assert not out.exists()


@pytest.mark.parametrize(
    "done, after, shows_estimate",
    [
        (1, 0.0, False),  # the first window: no rate yet
        (9, 30.0, False),  # too few windows
        (50, 1.0, False),  # too short a time
        (11, 5.0, True),
    ],
)
def test_progress_estimate_waits_until_it_means_something(done, after, shows_estimate):
    progress = Progress(total=200, already=0, stream=io.StringIO())
    progress.first = 1000.0
    progress.done = done
    line = progress.line(now=1000.0 + after)
    assert ("s left" in line) == shows_estimate, line
    if shows_estimate:
        # 10 windows in the 5 s after the first: 2/s, 189 to go.
        assert f"{189 / 2:5.0f} s left" in line
