"""A full disk: every file the kit and the monitor write is named in the one line that says so,
with what to do, and no half-written temporary file is left beside it. The folder written to is
on a tmpfs that is full (tests/support/full_disk.py), so the failures are the system's own."""

import os
import sys
from pathlib import Path

import pytest

from full_disk import run_on_full_disk, unavailable

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")

TESTS = Path(__file__).resolve().parents[1]
FULL = "no space left on the device; free some space there or write elsewhere"

# Runs one writer into the full folder F (argv[1]); prints what it raised and what is left in F.
CHILD = """\
import sys
from pathlib import Path
sys.path[:0] = [{support!r}, {monitor_tests!r}]
F = Path(sys.argv[1])
try:
{body}
except OSError as e:
    print(f"{{type(e).__name__}}: {{e}}")
else:
    print("written")
print(sorted(p.name for p in F.rglob("*") if p.name != ".filler" and p.is_file()))
"""

ROW = "{'sensor': 's', 'start': '2026-01-05 00:00:00', 'end': '2026-01-05 04:00:00'}"

# (what is written, the file named, the code that writes it)
WRITERS = [
    (
        "state file",
        "fleet-state.json",
        "from corvane_kit.monitor.store import WindowStore\nWindowStore(F).check_fleet({'s': 'x'})",
    ),
    (
        "window store",
        "windows.sqlite",
        f"from corvane_kit.monitor.store import WindowStore\nWindowStore(F).append({ROW})",
    ),
    (
        "window store",
        "windows.sqlite",
        f"from corvane_kit.monitor.store import WindowStore\nWindowStore(F).append_many([{ROW}])",
    ),
    (
        "follow state",
        "follow-state.json",
        "from corvane_kit.monitor.follow import _save_state\n_save_state(F, {'origin': 0})",
    ),
    (
        "normal windows cache",
        "normal-windows.json",
        "from corvane_kit.monitor.normal_windows import write_cache\nwrite_cache(F, {})",
    ),
    (
        "alerts file",
        "alerts.jsonl",
        "from corvane_kit.monitor.alerts import AlertLog\nfrom test_alerts import assessment, series\n"
        "AlertLog(F).update([assessment(series('o a a o'))])",
    ),
    # The page itself is not what is tested: only its writing.
    (
        "report",
        "report.html",
        "from corvane_kit.monitor import html\nhtml.page_view = lambda *a: None\n"
        "html.render = lambda view: '<html></html>'\nhtml.write_report(F / 'report.html', 0, 0, 0)",
    ),
    (
        "plot",
        "plot.png",
        "from corvane_kit.report import plot\nplot(F / 'plot.png', ['y'], [[1, 2, 3]], [[1, 2, 2]])",
    ),
    (
        "example fleet file",
        "fleet.toml",
        "from corvane_kit.monitor.examples import write_example\nwrite_example('debutanizer', F)",
    ),
    (
        "deployment's config module",
        "config.py",
        "from corvane_kit.deployment import write_deployment\n"
        "write_deployment(F, '127.0.0.1', '127.0.0.1:9')",
    ),
]


@pytest.mark.parametrize("what, name, body", WRITERS, ids=[f"{w[0]}-{i}" for i, w in enumerate(WRITERS)])
def test_each_file_written_names_itself_when_the_disk_is_full(tmp_path, what, name, body):
    folder = tmp_path / "full"
    code = CHILD.format(
        support=str(TESTS / "support"),
        monitor_tests=str(TESTS / "monitor"),
        body="\n".join("    " + line for line in body.splitlines()),
    )
    done = run_on_full_disk(folder, [sys.executable, "-c", code, str(folder)], timeout=120)
    said, left = done.stdout.splitlines()
    assert said == f"WriteFailed: cannot write the {what} {folder / name}: {FULL}", done.stderr
    assert not [n for n in eval(left) if n.endswith((".tmp", ".part"))]


def test_the_monitor_log_says_it_once(tmp_path):
    folder = tmp_path / "full"
    code = (
        "import logging, sys\nfrom corvane_kit.monitor.engine import quiet_logs\n"
        "with quiet_logs(sys.argv[1] + '/monitor.log'):\n"
        "    for i in range(3):\n"
        "        logging.getLogger('distributed').warning('line %d', i)\n"
    )
    done = run_on_full_disk(folder, [sys.executable, "-c", code, str(folder)], timeout=120)
    assert done.returncode == 0
    assert done.stderr.splitlines() == [
        f"corvane-kit monitor: cannot write the log "
        f"{folder / 'monitor.log'}: {FULL} (Dask's lines are lost "
        "from here on)"
    ]


@pytest.mark.parametrize(
    "args, line",
    [
        (["demo", "--plot", "{d}/demo.png"], "corvane-kit demo: cannot write the plot {d}/demo.png"),
        (
            ["monitor", "--example", "debutanizer", "--out", "{d}/out"],
            "corvane-kit monitor: cannot write the example fleet file {d}/out/fleet.toml",
        ),
    ],
)
def test_a_command_on_a_full_disk_ends_with_one_line_naming_the_file(tmp_path, args, line):
    folder = tmp_path / "full"
    argv = [a.format(d=folder) for a in args]
    done = run_on_full_disk(
        folder,
        [sys.executable, "-m", "corvane_kit", *argv],
        timeout=300,
        env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.splitlines()[-1] == f"{line.format(d=folder)}: {FULL}"


def test_a_delivery_that_cannot_be_recorded_is_one_line_and_the_sender_goes_on(tmp_path):
    # The alerts file lies elsewhere (a link: the full folder has no room for its lines); the
    # receiver takes both alerts, the ledger of deliveries beside the link cannot record them.
    healthy = tmp_path / "alerts.jsonl"
    healthy.write_text("".join(f'{{"id": "s/residual/{i}/start", "sensor": "s"}}\n' for i in (1, 2)))
    folder = tmp_path / "full"
    # A short relative target: tmpfs keeps a short link in its inode, a long one needs a page
    # the full folder does not have.
    body = (
        "import os\nos.symlink('../alerts.jsonl', F / 'alerts.jsonl')\n"
        "from test_alerts import Receiver, wait_until\n"
        "from corvane_kit.monitor.alerts import AlertLog\n"
        "with Receiver([]) as receiver:\n"
        "    log = AlertLog(F, receiver.url, timeout=2.0, err=sys.stdout)\n"
        "    assert wait_until(lambda: log.sender.delivered == 2)\n"
        "    log.close()\n"
    )
    code = CHILD.format(
        support=str(TESTS / "support"),
        monitor_tests=str(TESTS / "monitor"),
        body="\n".join("    " + line for line in body.splitlines()),
    )
    done = run_on_full_disk(folder, [sys.executable, "-c", code, str(folder)], timeout=120)
    ledger = folder / "alerts-delivered.jsonl"
    said = [
        f"corvane-kit monitor: cannot write the delivery ledger {ledger}: {FULL} (alert "
        f"s/residual/{i}/start may be delivered again after a restart)"
        for i in (1, 2)
    ]
    assert done.stdout.splitlines()[:3] == [*said, "written"]
