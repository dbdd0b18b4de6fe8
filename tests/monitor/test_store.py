"""The folder's store: rows committed and read back, the table's checks, windows.csv kept beside it
(appended, rebuilt when missing or changed), an earlier version's folder taken over, a writer
killed at any moment, readers beside a writer."""

import os
import signal
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

from corvane_kit.monitor.store import (
    COLUMNS,
    CSV_FILE,
    DB_FILE,
    EARLIER_COLUMNS,
    StoreError,
    StoreReader,
    WindowStore,
)


def row(sensor, start, **kw):
    base = {
        "sensor": sensor,
        "start": start,
        "end": "2026-01-06 00:00:00",
        "route": "cleaning",
        "samples": 48,
        "spe": 0.1,
        "rmse": 0.25,
        "mae": 0.2,
        "bias": -0.05,
        "r2": float("nan"),
        "status": "ok",
        "error": "",
    }
    return {**base, **kw}


def assessed(store, rows):
    """What a run's end does: the statuses recorded, the new rows appended to windows.csv."""
    store.set_assessed(rows)
    store.publish()


def csv_rows(folder):
    lines = (folder / CSV_FILE).read_text().splitlines()
    assert lines[0] == ",".join(COLUMNS)
    return lines[1:]


def test_rows_read_back_by_window(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    store.append(row("a", "2026-01-05 04:00:00", status="failed", error="ValueError: x, y"))
    store.append(row("b", "2026-01-05 00:00:00", rmse=1 / 3))
    store.close()
    rows = WindowStore(tmp_path).load()
    assert set(rows) == {
        ("a", "2026-01-05 00:00:00"),
        ("a", "2026-01-05 04:00:00"),
        ("b", "2026-01-05 00:00:00"),
    }
    assert rows[("a", "2026-01-05 04:00:00")]["error"] == "ValueError: x, y"
    assert float(rows[("b", "2026-01-05 00:00:00")]["rmse"]) == pytest.approx(1 / 3, rel=1e-7)
    assert rows[("a", "2026-01-05 00:00:00")]["r2"] == ""  # NaN is an empty cell
    assert rows[("a", "2026-01-05 00:00:00")]["samples"] == "48"
    with sqlite3.connect(tmp_path / DB_FILE) as db:  # typed, not texts
        assert db.execute(
            "SELECT typeof(samples), typeof(rmse), typeof(r2) FROM windows WHERE sensor = 'b'"
        ).fetchone() == ("integer", "real", "null")


def test_a_retried_window_replaces_its_row(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00", status="failed", error="boom", rmse=None))
    store.append(row("a", "2026-01-05 00:00:00", rmse=0.5))
    assert store.load()[("a", "2026-01-05 00:00:00")]["rmse"] == "0.5"
    assert StoreReader(tmp_path).count() == 1


def test_a_tasks_rows_are_stored_all_or_none(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    task = [row("a", f"2026-01-05 {h:02}:00:00") for h in (4, 8, 12)]
    with pytest.raises(StoreError):
        store.append_rows([*task[:2], {**task[2], "status": "pending"}])
    assert set(store.load()) == {("a", "2026-01-05 00:00:00")}
    store.append_rows(task)
    assert len(store.load()) == 4


@pytest.mark.parametrize("listed", [[], ["2026-01-05 04:00:00"]], ids=["fresh", "one-listed"])
def test_a_tasks_rows_replacing_a_listed_row_rebuild_the_file(tmp_path, listed):
    lines = []
    store = WindowStore(tmp_path, say=lines.append)
    for start in listed:
        store.append(row("a", start, rmse=0.25))
    assessed(store, store.load().values())
    store.append_rows([row("a", f"2026-01-05 {h:02}:00:00", rmse=0.5) for h in (0, 4)])
    assessed(store, store.load().values())
    assert sorted(line.split(",")[6] for line in csv_rows(tmp_path)) == ["0.5", "0.5"]
    assert any("rebuilt" in line for line in lines) == bool(listed)


@pytest.mark.parametrize(
    "change, check",
    [
        ({"status": "pending"}, "status IN"),
        ({"bias": float("-inf")}, "bias"),
        ({"rmse": float("inf")}, "rmse"),
        ({"error": "a\0b"}, "error"),
        ({"sensor": "a\0"}, "sensor"),
        ({"start": "2026-02-30 00:00:00"}, "start"),
        ({"start": "2026-13-01 00:00:00"}, "start"),  # a date SQLite cannot read at all
        ({"end": "soon"}, "end"),
        ({"samples": -1}, "samples"),
        ({"alarm_kind": "smoke"}, "alarm_kind"),
        ({"sensor": ""}, "sensor"),
    ],
    ids=["status", "-inf", "inf", "nul", "nul-sensor", "date", "month", "end", "samples", "kind", "empty"],
)
def test_a_row_no_run_writes_is_refused_by_the_table(tmp_path, change, check):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    with pytest.raises(StoreError) as info:
        store.append({**row("a", "2026-01-05 04:00:00"), **change})
    text = str(info.value)
    assert "\n" not in text and "refused by the store" in text and check in text, text
    assert set(store.load()) == {("a", "2026-01-05 00:00:00")}  # nothing of it stored


def test_windows_csv_is_appended_never_rewritten(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    store.append(row("a", "2026-01-05 04:00:00"))
    assessed(store, store.load().values())
    first = (tmp_path / CSV_FILE).read_bytes()
    inode = (tmp_path / CSV_FILE).stat().st_ino
    assert len(csv_rows(tmp_path)) == 2
    store.append(row("b", "2026-01-05 00:00:00"))
    assessed(store, [store.load()[("b", "2026-01-05 00:00:00")]])
    store.close()
    again = WindowStore(tmp_path).open()  # a new run finds the file as it was left
    assert (tmp_path / CSV_FILE).stat().st_ino == inode
    assert (tmp_path / CSV_FILE).read_bytes().startswith(first)
    assert [line.split(",")[0] for line in csv_rows(tmp_path)] == ["a", "a", "b"]
    again.close()


def test_a_status_change_of_a_listed_row_rebuilds_the_file(tmp_path):
    lines = []
    store = WindowStore(tmp_path, say=lines.append)
    store.append(row("a", "2026-01-05 00:00:00"))
    assessed(store, store.load().values())
    changed = {**store.load()[("a", "2026-01-05 00:00:00")], "status": "alarm", "alarm_kind": "residual"}
    assessed(store, [changed])
    assert [line.split(",")[10:13] for line in csv_rows(tmp_path)] == [["alarm", "", "residual"]]
    assert any("rebuilt" in line for line in lines)


@pytest.mark.parametrize(
    "task",
    [
        [("a", 4, 0.9)],
        [("a", 0, 0.3), ("a", 4, 0.9), ("a", 8, 0.3)],
        [("b", 4, 0.3), ("a", 4, 0.9)],
    ],
    ids=["alone", "among-new-windows", "beside-another-sensor"],
)
def test_a_retried_window_already_in_the_file_is_replaced_there(tmp_path, task):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 04:00:00"))
    assessed(store, store.load().values())
    store.append_rows(row(s, f"2026-01-05 {h:02}:00:00", rmse=rmse) for s, h, rmse in task)
    assessed(store, store.load().values())
    listed = {tuple(line.split(",")[:2]): line.split(",")[6] for line in csv_rows(tmp_path)}
    assert listed[("a", "2026-01-05 04:00:00")] == "0.9"
    assert len(listed) == len(csv_rows(tmp_path)) == len(store.load())


@pytest.mark.parametrize(
    "damage, why",
    [
        (lambda p: p.unlink(), "missing"),
        (lambda p: p.write_bytes(p.read_bytes()[:-9]), "changed since the last run"),
        (lambda p: p.write_text("x\n"), "changed since the last run"),
    ],
    ids=["missing", "cut", "replaced"],
)
def test_a_missing_or_damaged_windows_csv_is_rebuilt_from_the_store(tmp_path, damage, why):
    store = WindowStore(tmp_path)
    for hour in (0, 4, 8):
        store.append(row("a", f"2026-01-05 {hour:02}:00:00"))
    assessed(store, store.load().values())
    store.close()
    whole = (tmp_path / CSV_FILE).read_bytes()
    damage(tmp_path / CSV_FILE)
    lines = []
    WindowStore(tmp_path, say=lines.append).open().close()
    assert lines == [f"{tmp_path / CSV_FILE}: {why}; rebuilt from {DB_FILE} (3 row(s))"]
    assert (tmp_path / CSV_FILE).read_bytes() == whole


OLD_HEADER = ",".join(COLUMNS)
OLD = "c4,2026-01-05 {h}:00:00,2026-01-05 {h2}:00:00,cleaning,48,0.1,{rmse},0.2,-0.05,,{status},,," + "," * (
    len(COLUMNS) - 14
)


def old_line(h, rmse="0.25", status="ok"):
    return OLD.format(h=f"{h:02}", h2=f"{h + 4:02}", rmse=rmse, status=status)


def test_an_earlier_versions_folder_is_taken_over_with_every_row(tmp_path):
    # Sorted rows of a finished run, then a failed window retried, then a row cut by a kill.
    text = "\n".join(
        [
            OLD_HEADER,
            old_line(0),
            old_line(4, status="alarm"),
            old_line(8, "", "failed"),
            old_line(8, "0.3"),
            old_line(12)[:20],
        ]
    )
    (tmp_path / CSV_FILE).write_text(text)
    lines = []
    store = WindowStore(tmp_path, say=lines.append)
    rows = store.load()
    assert sorted(rows) == [("c4", f"2026-01-05 {h:02}:00:00") for h in (0, 4, 8)]
    assert [rows[k]["status"] for k in sorted(rows)] == ["ok", "alarm", "ok"]
    assert rows[("c4", "2026-01-05 08:00:00")]["rmse"] == "0.3"
    assert lines[-1] == f"{tmp_path / CSV_FILE}: taken over into {DB_FILE} (3 window(s))"
    assert len(csv_rows(tmp_path)) == 3  # one row per window again
    store.close()
    again = []
    WindowStore(tmp_path, say=again.append).open().close()
    assert again == []  # taken over once


def test_a_writer_killed_at_any_moment_loses_no_committed_row(tmp_path):
    """A writer prints each window once append returned; killed with SIGKILL after each of
    several counts, every printed window is in the store, and the database is sound."""
    code = (
        "import sys\nfrom corvane_kit.monitor.store import WindowStore\n"
        f"s = WindowStore({str(tmp_path)!r})\n"
        "for i in range(100000):\n"
        "    r = {'sensor': 's%d' % (i % 7), 'start': '2026-%02d-%02d %02d:00:00' % "
        "(1 + i // 4000 % 12, 1 + i // 24 % 28, i % 24), 'end': '2026-01-01 00:00:00', "
        "'status': 'ok', 'rmse': i / 7, 'bias': 0.5}\n"
        "    s.append(r)\n"
        "    print(r['sensor'], r['start'], flush=True)\n"
    )
    seen = set()
    for kill_after in (1, 37, 500):
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        got = [proc.stdout.readline() for _ in range(kill_after)]
        os.kill(proc.pid, signal.SIGKILL)
        rest = proc.stdout.read()
        proc.wait()
        assert proc.returncode == -signal.SIGKILL
        seen.update(
            tuple(line.rstrip("\n").split(" ", 1)) for line in got + rest.splitlines() if line.count(" ") == 2
        )
        with sqlite3.connect(tmp_path / DB_FILE) as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert seen <= WindowStore(tmp_path).keys()


def test_a_reader_reads_beside_a_writer(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    store.db.execute("BEGIN IMMEDIATE")  # a write in progress
    store.db.execute("DELETE FROM windows")
    with StoreReader(tmp_path) as reader:
        assert [r["start"] for r in reader.rows("a")] == ["2026-01-05 00:00:00"]
    store.db.execute("ROLLBACK")
    store.close()


def test_buckets_keep_every_extreme_and_alarm(tmp_path):
    store = WindowStore(tmp_path)
    for i in range(100):
        store.append(
            row(
                "a",
                f"2026-01-{1 + i // 24:02} {i % 24:02}:00:00",
                rmse=9.0 if i == 57 else 0.25,
                status="alarm" if i == 58 else "ok",
            )
        )
    store.close()
    with StoreReader(tmp_path) as reader:
        got = reader.buckets("a", "rmse", 8)
    assert len(got) <= 8 and sum(b[4] for b in got) == 100
    assert max(b[3] for b in got) == 9.0 and sum(b[5] for b in got) == 1
    assert [b[0] for b in got] == sorted(b[0] for b in got)


def test_a_folder_of_other_settings_is_refused(tmp_path):
    WindowStore(tmp_path).check_fleet({"a": "111", "b": "222"})
    WindowStore(tmp_path).check_fleet({"a": "111", "c": "333"})  # a new sensor is fine
    with pytest.raises(StoreError, match="sensor\\(s\\) b were made with other settings"):
        WindowStore(tmp_path).check_fleet({"a": "111", "b": "999"})


def test_a_file_that_is_not_a_windows_file_is_refused(tmp_path):
    (tmp_path / CSV_FILE).write_text("a,b\n1,2\n")
    with pytest.raises(StoreError, match="not a windows file"):
        WindowStore(tmp_path).load()
    assert not (tmp_path / DB_FILE).exists()


def test_a_file_that_is_not_a_store_is_refused(tmp_path):
    (tmp_path / DB_FILE).write_text("not sqlite at all, not at all" * 10)
    with pytest.raises(StoreError, match=f"{DB_FILE}: not a windows store"):
        WindowStore(tmp_path).load()


def test_an_earlier_versions_windows_csv_without_the_alarm_time_is_taken_over(tmp_path):
    header = ",".join(EARLIER_COLUMNS)
    line = old_line(0)[: -len(",")]  # one cell fewer
    (tmp_path / CSV_FILE).write_text(f"{header}\n{line}\n")
    with closing(WindowStore(tmp_path, say=lambda text: None)) as store:
        assert store.load()[("c4", "2026-01-05 00:00:00")]["inputs_alarm_at"] == ""
    assert len(csv_rows(tmp_path)) == 1  # rebuilt with the column


def test_an_earlier_versions_database_is_upgraded_and_read_before_that(tmp_path):
    with closing(WindowStore(tmp_path)) as store:
        store.append(row("a", "2026-01-05 00:00:00"))
        assessed(store, [{**row("a", "2026-01-05 00:00:00"), "alarm_kind": ""}])
        store.db.execute("ALTER TABLE windows DROP COLUMN inputs_alarm_at")
    lines = (tmp_path / CSV_FILE).read_text().splitlines()
    (tmp_path / CSV_FILE).write_text("\n".join(line.rsplit(",", 1)[0] for line in lines) + "\n")
    with StoreReader(tmp_path) as reader:  # no run has opened it yet
        assert [r["inputs_alarm_at"] for r in reader.rows("a")] == [""]
    said = []
    with closing(WindowStore(tmp_path, say=said.append)) as store:
        store.append(row("a", "2026-01-05 04:00:00", inputs_alarm_at="2026-01-05 05:21:00"))
        assessed(store, [{**row("a", "2026-01-05 04:00:00"), "alarm_kind": "inputs", "status": "alarm"}])
        assert [r["inputs_alarm_at"] for r in store.rows("a")] == ["", "2026-01-05 05:21:00"]
    assert said and "inputs_alarm_at" in said[0]
    assert csv_rows(tmp_path)[-1].endswith(",2026-01-05 05:21:00")


def test_a_window_alarm_time_that_is_not_a_time_is_refused(tmp_path):
    with closing(WindowStore(tmp_path)) as store, pytest.raises(StoreError, match="refused by the store"):
        store.append(row("a", "2026-01-05 00:00:00", inputs_alarm_at="soon"))
