"""The monitor on a cluster of hosts: a Dask scheduler and three workers, each in a network
namespace of its own, a platform serving a TEP record on a fourth and the monitor on a fifth, all
on one bridge of a private /24 that exists only between these namespaces. During the run a worker
is killed, another worker's link is cut for 30 s, and the scheduler is restarted; every window
must still be stored once, with the figures of a run on a local cluster.

Needs root and the Debian packages iproute2 and nftables (`make system-packages`); skipped
otherwise, except under CI=true, where it must run."""

import json
import os
import signal
import subprocess
import sys
import threading

import psutil
import pytest

from corvane_kit.monitor.engine import monitor
from corvane_kit.monitor.fleet import parse_fleet
from monitor_helpers import CHILD_ENV, read_rows, stop_group
from system_packages import missing
from waiting import wait_until

NET = "10.213.7"  # private, and only inside the namespaces made here
SCHEDULER, PLATFORM, CLIENT = 1, 5, 6
WORKERS = (2, 3, 4)
CUT_S = 30.0


def _can_run() -> str | None:
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    return missing("iproute2", "nftables")


pytestmark = pytest.mark.skipif(
    _can_run() is not None and os.environ.get("CI") != "true", reason=_can_run() or ""
)


def sh(*args, check=True, stdin=None):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30, input=stdin)


class Hosts:
    """Namespaces <tag>h<N> with address NET.N on a bridge inside namespace <tag>hub."""

    def __init__(self, numbers, scratch):
        # The hosts' processes keep their scratch space (Dask's, TensorFlow's) in the test's folder.
        self.env = {**CHILD_ENV, "TMPDIR": str(scratch)}
        self.tag = f"cv{os.getpid() % 100000}"
        self.hub = f"{self.tag}hub"
        self.numbers = list(numbers)
        self.made: list[str] = []

    def ns(self, n: int) -> str:
        return f"{self.tag}h{n}"

    def up(self) -> None:
        sh("ip", "netns", "add", self.hub)
        self.made.append(self.hub)
        hub = ("ip", "netns", "exec", self.hub)
        sh(*hub, "ip", "link", "add", "br0", "type", "bridge")
        sh(*hub, "ip", "link", "set", "br0", "up")
        for n in self.numbers:
            name = self.ns(n)
            sh("ip", "netns", "add", name)
            self.made.append(name)
            inside, outside = f"{self.tag}a{n}", f"{self.tag}b{n}"
            sh("ip", "link", "add", inside, "type", "veth", "peer", "name", outside)
            sh("ip", "link", "set", inside, "netns", name)
            sh("ip", "link", "set", outside, "netns", self.hub)
            sh(*hub, "ip", "link", "set", outside, "master", "br0", "up")
            run = ("ip", "netns", "exec", name)
            sh(*run, "ip", "link", "set", "lo", "up")
            sh(*run, "ip", "addr", "add", f"{NET}.{n}/24", "dev", inside)
            sh(*run, "ip", "link", "set", inside, "up")

    def down(self) -> None:
        for name in reversed(self.made):
            sh("ip", "netns", "del", name, check=False)
        self.made.clear()

    def start(self, n: int, *command, log) -> subprocess.Popen:
        return subprocess.Popen(
            ["ip", "netns", "exec", self.ns(n), *command],
            stdout=log,
            stderr=log,
            start_new_session=True,
            env=self.env,
        )

    def cut(self, n: int) -> None:
        """Every packet in or out of host n dropped (its loopback aside)."""
        rules = (
            "table inet corvane_cut {\n"
            "  chain in { type filter hook input priority 0; policy drop; iif lo accept; }\n"
            "  chain out { type filter hook output priority 0; policy drop; oif lo accept; }\n"
            "}\n"
        )
        sh("ip", "netns", "exec", self.ns(n), "nft", "-f", "-", stdin=rules)

    def heal(self, n: int) -> None:
        sh("ip", "netns", "exec", self.ns(n), "nft", "delete", "table", "inet", "corvane_cut")


PY = sys.executable
SCHEDULER_CMD = (
    PY,
    "-m",
    "distributed.cli.dask_scheduler",
    "--host",
    f"{NET}.{SCHEDULER}",
    "--port",
    "8786",
    "--dashboard-address",
    ":0",
)
# A supervisor's loop, as an operator runs workers: a worker that stops is started again.
WORKER_LOOP = (
    "while true; do {py} -m distributed.cli.dask_worker tcp://{net}.{s}:8786 --nthreads 1 "
    "--host {net}.{n} --dashboard-address :0 --death-timeout 120; sleep 1; done"
)
PLATFORM_SCRIPT = """
import json, sys, threading
from corvane_kit.monitor.plants import load_plant
from corvane_kit.platform import SimulatedPlatform
p = SimulatedPlatform(load_plant("tep:kinetics_drift"), host=sys.argv[1]).start()
# Slower answers, so that the run lasts through the faults.
if float(sys.argv[2]):
    p.set_fault("cleaning", "delay", seconds=float(sys.argv[2]))
print(json.dumps(p.config_values()), flush=True)
threading.Event().wait()
"""


def tep_fleet(platform: str, sensors: int, windows: int, defaults: str = "") -> tuple[str, int, int]:
    from corvane_kit import tep
    from corvane_kit.vocabulary import format_time

    record = tep.shipped_record("kinetics_drift")
    start = min(p.start_ms for p in record)
    hour = 3_600_000
    blocks = []
    for i in range(sensors):
        s = tep.soft_sensors()[i % 3]
        blocks.append(
            f'[[sensor]]\nname = "s{i}"\nmodel = "package:tep/{s.document_path.name}"\n'
            f"points = {json.dumps(list(s.points))}\n"
            f"types = [{', '.join(s.type_codes)}]\n"
        )
    text = (
        f'[platform]\n{platform}\n\n[defaults]\nwindow = "2h"\nstep = "2h"\n'
        f'baseline = ["{format_time(start + 12 * hour)}", "{format_time(start + 48 * hour)}"]\n'
        f'interval = 180000\ncondition = "()"\n{defaults}\n' + "\n".join(blocks)
    )
    return text, start, start + windows * 2 * hour


# The embedded platform of the runs compared with the cluster's, with its limits: a request cut
# on a loaded machine would take the history route and change the figures compared.
LOCAL_PLATFORM = 'plant = "tep:kinetics_drift"\nconnect_timeout = 60\nread_timeout = 60'


def figures(rows):
    keep = ("route", "samples", "spe", "rmse", "mae", "bias", "r2", "status")
    return {(r["sensor"], r["start"]): tuple(r[k] for k in keep) for r in rows}


def start_cluster(hosts, workers, procs: dict, log, delay: str) -> dict:
    """The hosts up, the scheduler and `workers` started and the platform on its host (cleaning
    answers held back `delay` seconds); returns the platform's config (its two addresses)."""
    hosts.up()
    procs["scheduler"] = hosts.start(SCHEDULER, *SCHEDULER_CMD, log=log)
    for n in workers:
        procs[n] = hosts.start(n, "bash", "-c", WORKER_LOOP.format(py=PY, net=NET, s=SCHEDULER, n=n), log=log)
    platform = subprocess.Popen(
        ["ip", "netns", "exec", hosts.ns(PLATFORM), PY, "-c", PLATFORM_SCRIPT, f"{NET}.{PLATFORM}", delay],
        stdout=subprocess.PIPE,
        stderr=log,
        text=True,
        start_new_session=True,
        env=hosts.env,
    )
    procs["platform"] = platform
    return json.loads(platform.stdout.readline())


def test_monitor_survives_a_killed_worker_a_cut_link_and_a_scheduler_restart(tmp_path):
    hosts = Hosts((SCHEDULER, *WORKERS, PLATFORM, CLIENT), tmp_path)
    procs: dict = {}
    log = open(tmp_path / "hosts.log", "w")  # noqa: SIM115 (the finally block closes it)
    try:
        cfg = start_cluster(hosts, WORKERS, procs, log, delay="0.4")
        # Limits longer than the cut: a request in flight on the cut link resumes after it.
        text, t0, t1 = tep_fleet(
            f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"\n'
            "connect_timeout = 60\nread_timeout = 60",
            sensors=6,
            windows=48,
        )
        fleet_file = tmp_path / "fleet.toml"
        fleet_file.write_text(text)
        from corvane_kit.vocabulary import format_time

        out = tmp_path / "out"
        run = hosts.start(
            CLIENT,
            PY,
            "-m",
            "corvane_kit",
            "monitor",
            str(fleet_file),
            "--from",
            format_time(t0),
            "--to",
            format_time(t1),
            "--out",
            str(out),
            "--scheduler",
            f"tcp://{NET}.{SCHEDULER}:8786",
            "--scheduler-wait",
            "90",
            # One window a task: the run lasts through the faults below.
            "--batch",
            "1",
            log=log,
        )
        procs["run"] = run

        def rows_now() -> int:
            from corvane_kit.monitor.store import StoreReader

            with StoreReader(out) as reader:
                return reader.count()

        def when(count: int, limit: float = 300.0) -> None:
            wait_until(
                lambda: rows_now() >= count or run.poll() is not None,
                limit,
                f"stuck below {count} rows",
                interval=0.2,
            )

        when(10)
        # A worker killed: its dask-worker (nanny and worker) ends at once; the supervisor's loop
        # starts a new one.
        victims = psutil.Process(procs[WORKERS[0]].pid).children(recursive=True)
        assert victims
        for v in victims:
            v.kill()
        when(40)
        hosts.cut(WORKERS[1])
        healer = threading.Timer(CUT_S, hosts.heal, (WORKERS[1],))
        healer.start()
        when(80)
        healer.join()
        # The scheduler dies (no goodbye to anyone) and is started again at the same address:
        # the monitor waits for it and goes on.
        os.killpg(procs["scheduler"].pid, signal.SIGKILL)
        procs["scheduler"].wait(30)
        procs["scheduler"] = hosts.start(SCHEDULER, *SCHEDULER_CMD, log=log)
        assert rows_now() < 288, "the run ended before the scheduler restart: make it longer"
        assert run.wait(timeout=300) == 0, (tmp_path / "hosts.log").read_text()[-3000:]
        remote = read_rows(out)
    finally:
        log.close()
        for p in procs.values():
            stop_group(p)
        hosts.down()
    assert len(remote) == len(figures(remote)) == 6 * 48  # every window, once

    # The same fleet on a local cluster and an embedded platform.
    local_text, _, _ = tep_fleet(LOCAL_PLATFORM, sensors=6, windows=48)
    monitor(parse_fleet(local_text), t0, t1, tmp_path / "local", workers=3, report=False)
    assert figures(remote) == figures(read_rows(tmp_path / "local"))


def test_normal_records_are_evaluated_on_workers_that_cannot_reach_the_monitor(tmp_path):
    """The residual limits' normal data (shipped TEP records) on a cluster of other hosts: each
    worker serves the records from its own installed package, and the limits are those of a run
    on a local cluster."""
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.engine import assess
    from corvane_kit.vocabulary import format_time

    workers = WORKERS[:2]
    hosts = Hosts((SCHEDULER, *workers, PLATFORM, CLIENT), tmp_path)
    procs: dict = {}
    log = open(tmp_path / "hosts.log", "w")  # noqa: SIM115 (the finally block closes it)
    normal = 'normal = ["tep:normal", "tep:normal_seed11"]'
    try:
        cfg = start_cluster(hosts, workers, procs, log, delay="0")
        text, t0, t1 = tep_fleet(
            f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"',
            sensors=3,
            windows=24,
            defaults=normal,
        )
        fleet_file = tmp_path / "fleet.toml"
        fleet_file.write_text(text)
        out = tmp_path / "out"
        run = hosts.start(
            CLIENT,
            PY,
            "-m",
            "corvane_kit",
            "monitor",
            str(fleet_file),
            "--from",
            format_time(t0),
            "--to",
            format_time(t1),
            "--out",
            str(out),
            "--scheduler",
            f"tcp://{NET}.{SCHEDULER}:8786",
            log=log,
        )
        procs["run"] = run
        assert run.wait(timeout=600) == 0, (tmp_path / "hosts.log").read_text()[-3000:]
        remote = read_rows(out)
    finally:
        log.close()
        for p in procs.values():
            stop_group(p)
        hosts.down()
    local_text, _, _ = tep_fleet(LOCAL_PLATFORM, sensors=3, windows=24, defaults=normal)
    local_fleet = parse_fleet(local_text)
    monitor(local_fleet, t0, t1, tmp_path / "local", workers=2, report=False)
    got = normal_windows.read_cache(out)
    want = normal_windows.read_cache(tmp_path / "local")
    assert got.keys() == want.keys() and len(got) == 3 * 2  # three documents, two records
    for key, figures_ in want.items():
        assert len(figures_.bias) > 10 and got[key] == figures_, key
    # The limits each sensor's charts use: the baseline's windows pooled with the normal ones.
    remote_normal = normal_windows.of_folder(parse_fleet(text), out)
    local_normal = normal_windows.of_folder(local_fleet, tmp_path / "local")
    local_rows = read_rows(tmp_path / "local")
    for s in local_fleet.sensors:
        mine = [r for r in remote if r["sensor"] == s.name]
        theirs = [r for r in local_rows if r["sensor"] == s.name]
        a = assess(s, mine, remote_normal[s.name]).limits
        b = assess(s, theirs, local_normal[s.name]).limits
        assert a is not None and a == b, s.name
