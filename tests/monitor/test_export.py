"""`monitor export`: the stored windows as CSV (windows.csv's own form), JSON lines and Parquet that
pandas, Polars and Dask read without options; one sensor and a span; refusals in one line."""

import csv
import io
import json
import math

import pytest

from corvane_kit.cli import main as cli_main
from corvane_kit.monitor.export import export
from corvane_kit.monitor.store import COLUMNS, CSV_FILE, WindowStore

NAN = float("nan")


@pytest.fixture
def folder(tmp_path):
    """Two sensors' windows, one failed (no figures), one with input figures, assessed and
    listed in windows.csv as a run leaves them."""
    out = tmp_path / "out"
    store = WindowStore(out, say=lambda line: None)
    for sensor in ("b", "a"):
        for h in range(0, 24, 4):
            store.append(
                {
                    "sensor": sensor,
                    "start": f"2026-01-05 {h:02}:00:00",
                    "end": f"2026-01-05 {h + 3:02}:59:59",
                    "route": "cleaning",
                    "samples": 48,
                    "spe": 0.1,
                    "rmse": 0.25 + h / 100,
                    "mae": 0.2,
                    "bias": -1 / 3,
                    "r2": NAN,
                    "status": "ok",
                    "error": "",
                    "t2": 3.5,
                    "t2_limit": 9.0,
                    "q": 1.0,
                    "q_limit": 2.0,
                    "contributors": "x;y",
                    "furthest": "x 0.1",
                }
            )
    store.append(
        {
            "sensor": "a",
            "start": "2026-01-06 00:00:00",
            "end": "2026-01-06 03:59:59",
            "status": "failed",
            "error": "ValueError: no, really",
        }
    )
    rows = list(store.load().values())
    for r in rows:
        r["status"], r["alarm_kind"] = (
            ("alarm", "residual") if r["start"].endswith("08:00:00") else (r["status"], "")
        )
    store.set_assessed(rows)
    store.publish(["b", "a"])
    store.close()
    return out


def run_export(capsysbinary, *args):
    code = cli_main(["monitor", "export", *map(str, args)])
    got = capsysbinary.readouterr()
    return code, got.out, got.err.decode()


def sorted_csv(path):
    rows = list(csv.reader(io.StringIO(path.read_text())))
    return [rows[0], *sorted(rows[1:], key=lambda r: (r[0], r[1]))]


def test_csv_is_windows_csv_by_sensor_then_time(folder, capsysbinary):
    code, out, _ = run_export(capsysbinary, folder, "--format", "csv")
    assert code == 0
    rows = list(csv.reader(io.StringIO(out.decode())))
    assert rows == sorted_csv(folder / CSV_FILE)
    assert rows[0] == COLUMNS and [r[0] for r in rows[1:]] == ["a"] * 7 + ["b"] * 6


def test_jsonl_holds_typed_values(folder, capsysbinary):
    code, out, _ = run_export(capsysbinary, folder, "--format", "jsonl", "--sensor", "a")
    items = [json.loads(line) for line in out.decode().splitlines()]
    assert code == 0 and len(items) == 7 and list(items[0]) == COLUMNS
    assert items[0]["samples"] == 48 and items[0]["r2"] is None
    assert items[0]["bias"] == pytest.approx(-1 / 3, rel=1e-7)
    assert items[2]["status"] == "alarm" and items[2]["alarm_kind"] == "residual"
    assert items[-1]["status"] == "failed" and items[-1]["rmse"] is None


@pytest.mark.parametrize(
    "args, starts",
    [
        (
            ["--from", "2026-01-05 08:00:00", "--to", "2026-01-05 16:00:00"],
            ["2026-01-05 08:00:00", "2026-01-05 12:00:00"],
        ),
        (["--from", "2026-01-05 20:00:00"], ["2026-01-05 20:00:00", "2026-01-06 00:00:00"]),
        (["--to", "2026-01-05 04:00:00"], ["2026-01-05 00:00:00"]),
    ],
    ids=["span", "from", "to"],
)
def test_a_span_takes_the_windows_starting_inside(folder, capsysbinary, args, starts):
    code, out, _ = run_export(capsysbinary, folder, "--format", "jsonl", "--sensor", "a", *args)
    assert code == 0 and [json.loads(line)["start"] for line in out.decode().splitlines()] == starts


def test_parquet_reads_in_pandas_polars_and_dask_without_options(folder, tmp_path, capsysbinary):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    dd = pytest.importorskip("dask.dataframe")
    path = tmp_path / "w.parquet"
    code, _, err = run_export(capsysbinary, folder, "--format", "parquet", "--output", path)
    assert code == 0 and err == f"{path}: 13 window(s)\n"
    expected = list(csv.DictReader(io.StringIO((folder / CSV_FILE).read_text())))
    expected.sort(key=lambda r: (r["sensor"], r["start"]))
    frames = {
        "pandas": pd.read_parquet(path),
        "polars": pl.read_parquet(path).to_pandas(),
        "dask": dd.read_parquet(path).compute(),
    }
    for name, frame in frames.items():
        assert list(frame.columns) == COLUMNS, name
        assert len(frame) == 13, name
        assert str(frame["start"].dtype).startswith("datetime64"), name
        got = frame.iloc[7]
        want = expected[7]
        assert got["start"].strftime("%Y-%m-%d %H:%M:%S") == want["start"], name
        assert got["rmse"] == pytest.approx(float(want["rmse"])) and math.isnan(got["r2"]), name
        assert int(got["samples"]) == 48 and got["contributors"] == "x;y", name
        assert list(frame["sensor"]) == [r["sensor"] for r in expected], name
        assert list(frame["status"]) == [r["status"] for r in expected], name


@pytest.mark.parametrize(
    "args, message",
    [
        (["--sensor", "zz"], "holds no window of sensor 'zz' (sensors: a, b)"),
    ],
    ids=["sensor"],
)
def test_refusals_are_one_line(folder, capsysbinary, args, message):
    code, out, err = run_export(capsysbinary, folder, "--format", "csv", *args)
    assert code == 1 and out == b"" and err.count("\n") == 1 and message in err, err


def test_a_folder_without_a_store_is_refused(tmp_path, capsysbinary):
    code, _, err = run_export(capsysbinary, tmp_path, "--format", "csv")
    assert code == 1 and "no windows store" in err and err.count("\n") == 1


def test_export_streams_what_it_reads(folder, tmp_path):
    """The writer takes batches of rows and never the whole table: a store of more rows than
    one batch comes out whole and in order."""
    from corvane_kit.monitor import export as module

    store = WindowStore(folder, say=lambda line: None)
    store.append_many(
        {
            "sensor": "c",
            "start": f"2026-02-{1 + i // 24:02} {i % 24:02}:00:00",
            "end": "2026-03-01 00:00:00",
            "status": "ok",
            "rmse": i,
        }
        for i in range(27 * 24)
    )
    store.close()
    seen = []
    real = module.batches

    def counted(cursor):
        for batch in real(cursor):
            seen.append(len(batch))
            yield batch

    module.BATCH, old = 100, module.BATCH
    module.batches = counted
    try:
        buf = io.BytesIO()
        n = export(folder, "jsonl", buf, "c")
    finally:
        module.BATCH, module.batches = old, real
    assert n == 27 * 24 and max(seen) == 100 and len(seen) == 7
    assert [json.loads(line)["rmse"] for line in buf.getvalue().splitlines()] == list(range(27 * 24))
