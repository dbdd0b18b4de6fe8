"""windows.csv: rows appended and read back, a row cut short by a stop, a folder of another fleet."""
import pytest

from corvane_kit.monitor.store import COLUMNS, StoreError, WindowStore


def row(sensor, start, **kw):
    base = {"sensor": sensor, "start": start, "end": "2026-01-06 00:00:00", "route": "cleaning", "samples": 48,
            "spe": 0.1, "rmse": 0.25, "mae": 0.2, "bias": -0.05, "r2": float("nan"),
            "status": "ok", "error": ""}
    return {**base, **kw}


def test_rows_read_back_by_window(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    store.append(row("a", "2026-01-05 04:00:00", status="failed", error="ValueError: x, y"))
    store.append(row("b", "2026-01-05 00:00:00", rmse=1 / 3))
    store.close()
    lines = (tmp_path / "windows.csv").read_text().splitlines()
    assert lines[0] == ",".join(COLUMNS)
    rows = WindowStore(tmp_path).load()
    assert set(rows) == {("a", "2026-01-05 00:00:00"), ("a", "2026-01-05 04:00:00"),
                         ("b", "2026-01-05 00:00:00")}
    assert rows[("a", "2026-01-05 04:00:00")]["error"] == "ValueError: x, y"
    assert float(rows[("b", "2026-01-05 00:00:00")]["rmse"]) == pytest.approx(1 / 3, rel=1e-7)
    assert rows[("a", "2026-01-05 00:00:00")]["r2"] == ""     # NaN is an empty cell


def test_a_row_cut_short_is_dropped_and_appending_goes_on(tmp_path):
    store = WindowStore(tmp_path)
    store.append(row("a", "2026-01-05 00:00:00"))
    store.append(row("a", "2026-01-05 04:00:00"))
    store.close()
    path = tmp_path / "windows.csv"
    path.write_bytes(path.read_bytes()[:-9])          # a stop in the middle of the last row
    again = WindowStore(tmp_path)
    assert set(again.load()) == {("a", "2026-01-05 00:00:00")}
    again.append(row("a", "2026-01-05 08:00:00"))
    again.close()
    assert set(WindowStore(tmp_path).load()) == {("a", "2026-01-05 00:00:00"),
                                                 ("a", "2026-01-05 08:00:00")}


def test_a_folder_of_other_settings_is_refused(tmp_path):
    WindowStore(tmp_path).check_fleet({"a": "111", "b": "222"})
    WindowStore(tmp_path).check_fleet({"a": "111", "c": "333"})    # a new sensor is fine
    with pytest.raises(StoreError, match="sensor\\(s\\) b were made with other settings"):
        WindowStore(tmp_path).check_fleet({"a": "111", "b": "999"})


def test_a_file_that_is_not_a_windows_file_is_refused(tmp_path):
    (tmp_path / "windows.csv").write_text("a,b\n1,2\n")
    with pytest.raises(StoreError, match="not a windows file"):
        WindowStore(tmp_path).load()
