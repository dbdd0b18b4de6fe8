"""The package as a user meets it: plant tables with the mistakes people make, the command line's
exit codes and its clean-up, and plots without matplotlib (the documentation's own examples run in
tests/docs)."""

import json
import runpy
import signal
import subprocess
import sys

import numpy as np
import pytest

from corvane_kit import data_path
from corvane_kit.platform import PlantData
from corvane_kit.tables import TableError, read_table
from doc_pages import user_env
from waiting import wait_until

MODEL = data_path("debutanizer_model.json")
RECORD = data_path("debutanizer.txt")


def cli(tmp_path, *args, timeout=180, **env):
    return subprocess.run(
        [sys.executable, "-m", "corvane_kit", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=tmp_path,
        env=user_env(tmp_path, **env),
    )


def leftovers(tmp_path):
    return sorted(p.name for p in (tmp_path / "tmp").iterdir())


# --- the one table reader ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "the table is empty"),
        ("1 2 3\n4 5 6\n", ":1: found numbers where the header row of column names was expected"),
        ("nan 0.5 1\n4 5 6\n", ":1: found numbers where the header row"),
        ("a b a\n1 2 3\n", "column name(s) a appear more than once"),
        ("a b\n", "no data rows after the header row"),
        ("a b\n1 2\n3 4 5\n", ":3: 3 cells, but the header row names 2 columns"),
        ("a b\n1 2\n3 x\n", ":3: column b (column 2): 'x' is not a number"),
        (
            "a b\n1 2\nNaN 4\n",
            ":3: column a (column 1): the value is missing ('NaN'); fix the cell or pass --drop-missing",
        ),
        ("a b\n1 -\n", ":2: column b (column 2): the value is missing ('-')"),
        ("a b\n1 inf\n", ":2: column b (column 2): 'inf' is not a number"),
        # Spreadsheet exports: one line on the separator, not a message about the first cell.
        (
            "a,b,c\n1,2,3\n",
            ":1: the columns are separated by ',', but a plant table separates them "
            "by whitespace; convert it first, e.g. tr ',' ' ' < plant.txt > "
            "plant-spaced.txt",
        ),
        (
            "a;b\n1,5;2,5\n",
            ":1: the columns are separated by ';' and the numbers have decimal "
            "commas, but a plant table separates them by whitespace; convert it first, "
            "e.g. tr ';,' ' .' < plant.txt > plant-spaced.txt",
        ),
        ("a,\tb\n\n1,\t2\n", ":1: the columns are separated by ','"),
        # ", " and a separator at the end of the line are named as what they are, on the line where
        # they are found, never as a bad cell to fix or drop.
        (
            "a, b, c\n1, 2, 3\n",
            ":1: the columns are separated by ', ', but a plant table separates "
            "them by whitespace; convert it first, e.g. tr ',' ' ' < plant.txt > "
            "plant-spaced.txt",
        ),
        ("a b c\n1, 2, 3\n", ":2: the columns are separated by ', ', but"),
        ("a,b,c,\n1,2,3\n", ":1: the columns are separated by ',' and the line ends with ',', but"),
        ("a;b;\n1;2;\n", ":1: the columns are separated by ';' and the line ends with ';', but"),
        (
            "a b c\n1 2 3\n4 5 6,\n",
            ":3: the line ends with ',' after its last cell, but a plant "
            "table has nothing but whitespace between and after its cells; "
            "convert it first, e.g. tr ',' ' ' < plant.txt > plant-spaced.txt",
        ),
        ("a b\n1 2 ;\n", ":2: the line ends with ';' after its last cell, but"),
        # Converting the separators alone would shift the cells after an empty one.
        (
            "a,b,c\n1,,3\n",
            ":1: the columns are separated by ',' and some cells are empty, but a "
            "plant table separates them by whitespace; convert it first: whitespace for "
            "',' and nan in every empty cell",
        ),
        # A decimal comma in a whitespace table is a bad cell, not a separator.
        (
            "a b\n1,5 2\n",
            ":2: column a (column 1): '1,5' is not a number: it has a decimal comma, but "
            "a plant table writes a decimal point; convert it first, e.g. tr ',' '.' < "
            "plant.txt > plant-points.txt",
        ),
        (
            "a b\n1,5,2 2\n",
            ":2: column a (column 1): '1,5,2' is not a number; fix the cell or pass --drop-missing",
        ),
        ("a b\n1 " + "x" * 100_000 + "\n", ":2: column b (column 2): '" + "x" * 40 + "...' is not a number"),
        (
            " ".join(f"c{i % 7}" for i in range(14)) + "\n" + "1 " * 14 + "\n",
            "column name(s) c0, c1, c2, c3, c4 and 2 more appear more than once",
        ),
    ],
)
def test_bad_tables_name_file_line_and_column(tmp_path, text, message):
    path = tmp_path / "plant.txt"
    path.write_text(text)
    with pytest.raises(TableError) as caught:
        read_table(path)
    assert str(caught.value).startswith(str(path)) and message in str(caught.value)
    assert "\n" not in str(caught.value) and len(str(caught.value)) < 400


@pytest.mark.parametrize("missing", ["drop", "keep"])
def test_a_separator_is_refused_whatever_is_done_with_missing_cells(tmp_path, missing):
    path = tmp_path / "plant.txt"
    path.write_text("a b\n1 2\n3, 4\n")
    with pytest.raises(TableError, match=r":3: the columns are separated by ', '"):
        read_table(path, missing=missing)


def test_names_with_a_comma_in_a_whitespace_table_are_names(tmp_path):
    path = tmp_path / "plant.txt"
    path.write_text("T,in T,out\n1 2\n")
    assert read_table(path).names == ["T,in", "T,out"]


def test_a_byte_order_mark_is_not_part_of_the_first_name(tmp_path):
    path = tmp_path / "plant.txt"
    path.write_bytes("\ufeffa b\n1 2\n".encode())
    assert read_table(path).names == ["a", "b"]


@pytest.mark.parametrize(
    "missing, rows, dropped",
    [
        ("drop", [[1, 2], [5, 6]], 2),
        ("keep", [[1, 2], [float("nan"), 4], [5, 6], [7, float("nan")]], 0),
    ],
)
def test_missing_cells_dropped_or_kept_on_request(tmp_path, missing, rows, dropped):
    path = tmp_path / "plant.txt"
    path.write_text("\n  a  b\n1 2\nNA 4\n\n5 6\n7 null\n")
    table = read_table(path, missing=missing)
    assert table.names == ["a", "b"] and table.dropped == dropped
    np.testing.assert_array_equal(table.rows, np.array(rows, dtype=float))


def test_dropping_is_also_for_text_but_keeping_is_not(tmp_path):
    path = tmp_path / "plant.txt"
    path.write_text("a b\n1 2\n3 Bad\n")
    assert read_table(path, missing="drop").dropped == 1
    with pytest.raises(TableError, match="'Bad' is not a number"):
        read_table(path, missing="keep")
    # The platform serves tables through the same reader.
    with pytest.raises(TableError, match="'Bad' is not a number"):
        PlantData.from_table(path)


# --- the command line on bad input ------------------------------------------------------------


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tables")
    lines = RECORD.read_text().splitlines()
    (folder / "noheader.txt").write_text("\n".join(lines[1:]) + "\n")
    (folder / "nan.txt").write_text(
        "\n".join([*lines[:3], "0.1 0.2 nan 0.3 0.4 0.5 0.6 0.7", *lines[3:]]) + "\n"
    )
    (folder / "six.txt").write_text("\n".join(" ".join(line.split()[:6]) for line in lines) + "\n")
    doc = json.loads(MODEL.read_text())
    del doc["mms1"]["scale_"]
    (folder / "noscale.json").write_text(json.dumps(doc))
    return folder


@pytest.mark.parametrize(
    "args, code, message",
    [
        (
            ["evaluate", "{model}", "{t}/noheader.txt"],
            1,
            "noheader.txt:1: found numbers where the header row of column names was expected",
        ),
        (
            ["evaluate", "{model}", "{t}/nan.txt"],
            1,
            "nan.txt:4: column u3 (column 3): the value is missing ('nan')",
        ),
        (
            ["evaluate", "{model}", "{t}/six.txt"],
            1,
            "expects 7 input(s) and 1 output(s), but {t}/six.txt gives 5 input column(s) "
            "(u1 u2 u3 u4 u5) and 1 output column(s) (u6)",
        ),
        (["evaluate", "{model}", "{record}", "--outputs", "nope"], 1, "no column nope in"),
        (["evaluate", "{t}/noscale.json", "{record}"], 1, "1 fault(s) in the model document"),
        (
            ["evaluate", "{model}", "{record}", "--rows", "abc"],
            2,
            "argument --rows: 'abc' is not a row range START:END",
        ),
        (["evaluate", "{model}", "{record}", "--rows", "5000:"], 1, "--rows 5000: leaves no rows"),
        (["evaluate", "{model}", "{t}/missing.txt"], 1, "table {t}/missing.txt: no such file"),
    ],
)
def test_evaluate_fails_with_one_line_that_says_what_to_fix(tmp_path, tables, args, code, message):
    fill = dict(model=MODEL, record=RECORD, t=tables)
    out = cli(tmp_path, *[a.format(**fill) for a in args])
    assert out.returncode == code, out.stderr
    last = out.stderr.strip().splitlines()[-1]
    assert message.format(**fill) in last
    assert "Traceback" not in out.stderr and not out.stdout
    assert leftovers(tmp_path) == []


def test_a_scaler_record_fault_is_named_before_the_run(tmp_path, tables):
    out = cli(tmp_path, "evaluate", str(tables / "noscale.json"), str(RECORD))
    assert out.stderr.splitlines()[0] == f'{tables / "noscale.json"}: "mms1" lacks "scale_"'


def test_drop_missing_says_how_many_rows_went(tmp_path, tables):
    out = cli(tmp_path, "evaluate", str(MODEL), str(tables / "nan.txt"), "--drop-missing")
    assert out.returncode == 0, out.stderr
    # TensorFlow's native start-up lines are parked; the count is the only line on stderr.
    assert out.stderr.strip() == f"{tables / 'nan.txt'}: dropped 1 row(s) with a missing or non-numeric cell"
    # 2 394 rows of the record plus the one with the gap, less that one.
    assert "y                   2394" in out.stdout
    assert leftovers(tmp_path) == []


def test_version(tmp_path):
    from importlib import metadata

    out = cli(tmp_path, "--version")
    assert out.returncode == 0 and out.stdout.strip() == f"corvane-kit {metadata.version('corvane')}"


def test_interrupted_evaluation_leaves_nothing_behind(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane_kit", "evaluate", str(MODEL), str(RECORD)],
        cwd=tmp_path,
        env=user_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    # Wait until the deployment folder exists: the import of Corvane is under way.
    wait_until(
        lambda: leftovers(tmp_path) or proc.poll() is not None, 120, "the deployment folder", interval=0.01
    )
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=120)
    assert proc.returncode in (130, 0)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_the_command_ends_gives_its_exit_code(tmp_path, sig):
    # Once its report is out, a command with TensorFlow loaded still has the interpreter's
    # teardown ahead (up to seconds), in which the default signal actions are back.
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane_kit", "check", str(MODEL)],
        cwd=tmp_path,
        env=user_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        said = proc.stdout.readline()
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert said == f"{MODEL}: ok\n"
    assert proc.returncode in (0, 128 + sig) and "Traceback" not in err
    assert leftovers(tmp_path) == []


def test_without_matplotlib_the_report_is_complete_and_one_line_says_how(tmp_path):
    code = (
        "import sys; sys.modules['matplotlib'] = None\n"
        "from corvane_kit.cli import main\n"
        f"sys.exit(main(['evaluate', {str(MODEL)!r}, {str(RECORD)!r}, '--rows', '1675:', "
        "'--plot', 'e.png']))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=180,
        cwd=tmp_path,
        env=user_env(tmp_path),
    )
    assert done.returncode == 0, done.stderr
    assert "y                    719" in done.stdout
    assert (
        done.stdout.strip().splitlines()[-1]
        == 'no plot: matplotlib is not installed (pip install "corvane[plot]", or pip install matplotlib)'
    )
    assert not (tmp_path / "e.png").exists()


# --- serve --write-config ---------------------------------------------------------------------


def test_serve_writes_the_whole_deployment_before_it_says_ready(tmp_path):
    folder = tmp_path / "new" / "deployment"
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane_kit", "serve", "--write-config", str(folder)],
        cwd=tmp_path,
        env=user_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        first = proc.stdout.readline()
        # By the time anything is printed, both files are there.
        assert first.startswith("_ULO_IP = ")
        assert sorted(p.name for p in folder.iterdir()) == ["Lutrine.py", "config.py"]
        address = first.split("=", 1)[1].strip().strip("'\"")
        assert runpy.run_path(str(folder / "config.py"))["_ULO_IP"] == address
        said = [proc.stdout.readline() for _ in range(4)]
        # The record's span (2 394 rows of 5 min) and how to stop come before the ready line.
        assert said[1:] == [
            "# record: 2026-01-05 00:00:00 to 2026-01-13 07:30:00 UTC (end exclusive), one sample "
            "every 5 min\n",
            f"# wrote {folder / 'config.py'} and {folder / 'Lutrine.py'}\n",
            "# serving until Ctrl-C (or SIGTERM)\n",
        ]
        assert proc.stdout.readline() == "# points: u1 u2 u3 u4 u5 u6 u7 y\n"
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=20)
    assert proc.returncode == 0


def test_serve_refuses_a_folder_it_cannot_write_before_starting(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    out = cli(tmp_path, "serve", "--write-config", str(blocker / "deployment"), timeout=60)
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.strip().startswith(f"corvane-kit serve: --write-config {blocker / 'deployment'}: ")
