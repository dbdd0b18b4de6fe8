"""The output folder under misuse: one run at a time (a lock that a killed run does not leave
stuck), and damaged files named with their line and what to do."""

import os
import signal
import subprocess
import sys

import pytest

from corvane_kit.cli import main as cli_main
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.store import COLUMNS, LOCK_FILE, FolderLock, StoreError, WindowStore
from corvane_kit.platform import parse_time
from monitor_helpers import fleet_text, sensor_block

T0, T1 = parse_time("2026-01-06 04:00:00"), parse_time("2026-01-06 12:00:00")
HEADER = ",".join(COLUMNS)
# A window without input figures: the columns after `error` are empty.
GOOD = "c4,2026-01-05 04:00:00,2026-01-05 08:00:00,cleaning,48,0.1,0.25,0.2,-0.05,,ok," + "," * (
    len(COLUMNS) - 12
)
NUL_ROUTE = "clean\0ing"


class NoCluster:
    """A client that must never be reached: the run is refused before any window."""

    def __getattr__(self, name):
        raise AssertionError(f"the refused run used the client ({name})")


@pytest.fixture
def holder(tmp_path):
    """Another process holding tmp_path/out, killed (not let go) when the test ends."""
    folder = tmp_path / "out"
    code = (
        "import sys\nfrom corvane_kit.monitor.store import FolderLock\n"
        f"with FolderLock({str(folder)!r}):\n    print('held', flush=True)\n    sys.stdin.read()\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert proc.stdout.readline() == "held\n"
    yield folder, proc
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    proc.stdin.close()
    proc.stdout.close()


def test_a_second_run_into_a_held_folder_is_refused_at_once(holder, tmp_path, capsys):
    folder, proc = holder
    expected = (
        f"{folder}: another monitor run (pid {proc.pid}) is writing into this folder; "
        "wait for it to end or give another --out"
    )
    with pytest.raises(StoreError) as info:
        monitor(
            parse_fleet(fleet_text()),
            T0,
            T1,
            folder,
            client=NoCluster(),
            addresses=("127.0.0.1", "127.0.0.1:1", 1.0, 1.0),
        )
    assert str(info.value) == expected
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text())
    assert (
        cli_main(
            [
                "monitor",
                str(fleet),
                "--from",
                "2026-01-06 04:00:00",
                "--to",
                "2026-01-06 12:00:00",
                "--out",
                str(folder),
            ]
        )
        == 1
    )
    assert capsys.readouterr().err == f"corvane-kit monitor: error: {expected}\n"
    assert sorted(p.name for p in folder.iterdir()) == [LOCK_FILE]  # nothing of the refused run


def test_a_killed_run_leaves_no_lock_behind(holder):
    folder, proc = holder
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert (folder / LOCK_FILE).exists()  # the file stays, its lock went with the process
    with FolderLock(folder):
        assert (folder / LOCK_FILE).read_text() == f"{os.getpid()}\n"
        with pytest.raises(StoreError, match=f"pid {os.getpid()}"):  # held within one process too
            FolderLock(folder).__enter__()
    assert not (folder / LOCK_FILE).exists()  # a run that ends takes its file away


def test_runs_that_take_and_leave_the_folder_in_quick_turns_never_hold_it_together(tmp_path):
    """Each process adds one to a counter 300 times, each time under the lock, retrying while it
    is refused: a lost update would show two holders at once (the lock file is removed and made
    again between them)."""
    counter = tmp_path / "counter"
    counter.write_text("0")
    code = (
        "import sys\nfrom pathlib import Path\n"
        "from corvane_kit.monitor.store import FolderLock, StoreError\n"
        f"counter = Path({str(counter)!r})\ndone = 0\n"
        "while done < 300:\n"
        "    try:\n"
        f"        with FolderLock({str(tmp_path / 'out')!r}):\n"
        "            n = int(counter.read_text())\n"
        "            counter.write_text(str(n + 1))\n"
        "        done += 1\n"
        "    except StoreError:\n"
        "        pass\n"
    )
    procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(3)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0]
    assert counter.read_text() == "900"
    assert list((tmp_path / "out").iterdir()) == []


def test_an_output_folder_that_is_a_file_is_one_line(tmp_path):
    (tmp_path / "out").write_text("x")
    with pytest.raises(StoreError) as info:
        FolderLock(tmp_path / "out").__enter__()
    assert str(info.value) == (
        f"{tmp_path / 'out'}: cannot be used as the output folder (File exists); give another --out"
    )


def test_two_runs_at_once_lose_no_row(tmp_path):
    """The second run, started while the first is writing, is refused; rerun afterwards, it
    finds every row of the first and has nothing left to do."""
    fleet = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b", dead=None)))
    refusals = []

    def second_run(row):
        if not refusals:
            with pytest.raises(StoreError) as info:
                monitor(fleet, T0, T1, tmp_path, client=NoCluster(), report=False)
            refusals.append(str(info.value))

    with dask_client(workers=1) as client:
        first = monitor(fleet, T0, T1, tmp_path, client=client, report=False, on_row=second_run)
    assert first.run == first.planned == 2 * 8 and first.failed == 0
    assert refusals == [
        f"{tmp_path}: another monitor run (pid {os.getpid()}) is writing into "
        "this folder; wait for it to end or give another --out"
    ]
    again = monitor(fleet, T0, T1, tmp_path, client=NoCluster(), report=False)
    assert (again.run, again.before) == (0, 2 * 8)
    assert len(WindowStore(tmp_path).load()) == 2 * 8


@pytest.mark.parametrize(
    "content, message",
    [
        (f"{HEADER}\n{GOOD}\n{GOOD[:4]}\xff{GOOD[5:]}\n".encode("latin-1"), "line 3: not UTF-8 text (byte "),
        (f"{HEADER}\n{GOOD}\n{GOOD.replace('0.25', 'abc')}\n", "line 3: rmse 'abc' is not a number"),
        (f"{HEADER}\n{GOOD.replace(',48,', ',4.5,')}\n", "line 2: samples '4.5' is not a whole number"),
        (f"{HEADER}\n{GOOD.replace('2026-01-05 04:00:00', 'soon')}\n", "line 2: start 'soon' is not a time"),
        (f"{HEADER}\n{GOOD},extra\n", f"line 2: has {len(COLUMNS) + 1} cells, the header {len(COLUMNS)}"),
        (
            f"{HEADER}\n{GOOD.rsplit(',', 3)[0]}\n",
            f"line 2: has {len(COLUMNS) - 3} cells, the header {len(COLUMNS)}",
        ),
        (f"{HEADER}\n{GOOD.replace('c4', '', 1)}\n", "line 2: the sensor cell is empty"),
        ("sensor,start\nc4,x\n", "line 1: not a windows file: the columns are sensor,start, not sensor,"),
        (f'{HEADER}\n"{"x" * 200_000}",x\n', "line 2: not a CSV row (field larger than field limit"),
        (
            f"{HEADER}\n{GOOD}\n{GOOD.replace('0.25', '0.5')}\n",
            "line 3: a second row of window c4 2026-01-05 04:00:00 with other figures",
        ),
        (f"{HEADER}\n{GOOD.replace('-0.05', '-inf')}\n", "line 2: bias '-inf' is not a finite number"),
        (f"{HEADER}\n{GOOD.replace('cleaning', NUL_ROUTE)}\n", "line 2: route holds a NUL character"),
        (f"{HEADER}\n{GOOD.replace(',ok,', ',fine,')}\n", "line 2: status 'fine' is not one of ok, alarm"),
    ],
    ids=[
        "byte",
        "cell",
        "samples",
        "time",
        "more",
        "fewer",
        "sensor",
        "columns",
        "csv",
        "twice",
        "-inf",
        "nul",
        "status",
    ],
)
def test_a_damaged_windows_file_is_named_with_its_line(tmp_path, content, message):
    path = tmp_path / "windows.csv"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(StoreError) as info:
        WindowStore(tmp_path).load()
    text = str(info.value)
    line = message.split(":")[0].split()[-1]
    assert text.startswith(f"{path}: {message}") and "\n" not in text, text
    assert text.endswith(f"; fix line {line} or move the file away (its windows are then run again)")


@pytest.mark.parametrize(
    "content, message",
    [
        ('{"c4": "abc",\n garbage}', "line 2: not a state file (Expecting property name"),
        ("[1, 2]", "not a state file (an object of sensor names"),
        ('{"c4": 5}', "not a state file (an object of sensor names"),
        ("[" * 100_000, "not a state file"),
        (b'{"c4": "\xff"}', "line 1: not UTF-8 text"),
        (None, "is a folder, not a file"),
    ],
    ids=["json", "list", "value", "deep", "byte", "folder"],
)
def test_a_damaged_state_file_is_named_with_what_to_do(tmp_path, content, message):
    path = tmp_path / "fleet-state.json"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(StoreError) as info:
        WindowStore(tmp_path).check_fleet({"c4": "abc"})
    text = str(info.value)
    assert text.startswith(f"{path}: {message}") and "\n" not in text, text
    assert "move the file away (the next run records the settings afresh)" in text


def test_a_damaged_folder_ends_the_command_with_exit_1_and_one_line(tmp_path, capsys):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text())
    out = tmp_path / "out"
    out.mkdir()
    (out / "windows.csv").write_text(f"{HEADER}\n{GOOD.replace('0.25', 'x')}\n")
    assert (
        cli_main(
            [
                "monitor",
                str(fleet),
                "--from",
                "2026-01-06 04:00:00",
                "--to",
                "2026-01-06 12:00:00",
                "--out",
                str(out),
            ]
        )
        == 1
    )
    err = capsys.readouterr().err
    assert err == (
        f"corvane-kit monitor: error: {out / 'windows.csv'}: line 2: rmse 'x' is not a "
        "number; fix line 2 or move the file away (its windows are then run again)\n"
    )
    assert not (out / LOCK_FILE).exists()


def test_a_run_of_steps_holds_the_folder_between_them(tmp_path):
    """A follow run lends its hold to each batch: between batches and during one, a batch run
    from another process is refused naming it; a second step of its own, inside a step, too."""
    folder = tmp_path / "out"
    code = (
        "import sys\nfrom corvane_kit.monitor.store import FolderLock\n"
        f"with FolderLock({str(folder)!r}) as held, held.lend():\n"
        "    for step in range(2):\n"
        f"        with FolderLock({str(folder)!r}):\n"
        "            print('in', flush=True); sys.stdin.readline()\n"
        "        print('between', flush=True); sys.stdin.readline()\n"
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        for expected in ("in", "between", "in", "between"):
            assert proc.stdout.readline() == f"{expected}\n"
            with pytest.raises(StoreError, match=f"another monitor run \\(pid {proc.pid}\\)"):
                monitor(
                    parse_fleet(fleet_text()),
                    T0,
                    T1,
                    folder,
                    client=NoCluster(),
                    addresses=("127.0.0.1", "127.0.0.1:1", 1.0, 1.0),
                )
            proc.stdin.write("\n")
            proc.stdin.flush()
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    with FolderLock(folder) as held, held.lend():
        with FolderLock(folder), pytest.raises(StoreError, match=f"pid {os.getpid()}"):
            FolderLock(folder).__enter__()
        with FolderLock(folder):  # the next step
            pass
    assert not (folder / LOCK_FILE).exists()


def test_follow_takes_the_folder_before_anything_else(holder):
    from corvane_kit.monitor.follow import follow

    folder, proc = holder
    with pytest.raises(StoreError, match=f"another monitor run \\(pid {proc.pid}\\)"):
        follow(parse_fleet(fleet_text()), folder, from_ms=T1)
    assert sorted(p.name for p in folder.iterdir()) == [LOCK_FILE]


@pytest.mark.parametrize(
    "before, message",
    [
        (
            {"fleet.toml": "# my own fleet\n"},
            "fleet.toml: holds another fleet than the example 'debutanizer'",
        ),
        ({"windows.csv": HEADER + "\n"}, "holds windows of another fleet"),
        ({"windows.sqlite": ""}, "holds windows of another fleet"),
    ],
    ids=["fleet", "old-rows", "rows"],
)
def test_an_example_never_replaces_what_a_folder_holds(tmp_path, capsys, before, message):
    out = tmp_path / "out"
    out.mkdir()
    for name, text in before.items():
        (out / name).write_text(text)
    assert cli_main(["monitor", "--example", "debutanizer", "--out", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("corvane-kit monitor: error: ") and message in err and err.count("\n") == 1
    assert {p.name: p.read_text() for p in out.iterdir()} == before  # nothing changed


def test_an_example_into_its_own_folder_writes_nothing_new(tmp_path):
    from corvane_kit.monitor.examples import write_example

    first = write_example("debutanizer", tmp_path)
    stamp = first[0].stat().st_mtime_ns
    assert write_example("debutanizer", tmp_path) == first
    assert first[0].stat().st_mtime_ns == stamp and sorted(p.name for p in tmp_path.iterdir()) == [
        "fleet.toml"
    ]
