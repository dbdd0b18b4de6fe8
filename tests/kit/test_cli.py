"""The companion command line: subcommands, help and exit codes."""

import itertools
import json
import os
import socket
import subprocess
import sys
from importlib import resources
from pathlib import Path

import pytest

from corvane_kit import cli as cli_module

SAMPLE = str(resources.files("corvane_kit").joinpath("data/debutanizer_model.json"))
TABLE = str(resources.files("corvane_kit").joinpath("data/debutanizer.txt"))


def cli(*args, timeout=180):
    return subprocess.run(
        [sys.executable, "-m", "corvane_kit", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )


@pytest.mark.parametrize(
    "args, usage",
    [
        (["--help"], "usage: corvane-kit [-h]"),
        (["demo", "--help"], "usage: corvane-kit demo "),
        (["serve", "--help"], "usage: corvane-kit serve "),
        (["evaluate", "--help"], "usage: corvane-kit evaluate "),
        (["check", "--help"], "usage: corvane-kit check "),
        (["convert", "--help"], "usage: corvane-kit convert "),
        (["monitor", "--help"], "usage: corvane-kit monitor "),
    ],
)
def test_help_everywhere_names_the_command(args, usage):
    out = cli(*args)
    assert out.returncode == 0 and out.stdout.startswith(usage)


@pytest.mark.parametrize(
    "args, code, needle",
    [
        ([], 2, "required"),
        (["nonsense"], 2, "invalid choice"),
        (["check", SAMPLE], 0, "ok"),
        (["evaluate", SAMPLE, TABLE, "--outputs", "nope"], 1, "no column nope"),
    ],
)
def test_exit_codes(args, code, needle):
    out = cli(*args)
    assert out.returncode == code, out.stderr
    assert needle in out.stdout + out.stderr
    assert "Traceback" not in out.stderr


@pytest.fixture(scope="module")
def bad_files(tmp_path_factory):
    """One of each thing a user may name by mistake."""
    folder = tmp_path_factory.mktemp("bad")
    (folder / "adir").mkdir()
    os.mkfifo(folder / "fifo")
    (folder / "comma.txt").write_text("u1,u2,u3,u4,u5,u6,u7,y\n" + "0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8\n")
    (folder / "semicolon.txt").write_text("u1;u2;y\n0.1;0.2;0.3\n")
    (folder / "out").mkdir()
    return folder


@pytest.fixture(scope="module")
def busy():
    """A loopback address and port where something else already listens."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield listener.getsockname()


# One line on stderr, naming the program, the thing at fault and what to do.
@pytest.mark.parametrize(
    "args, code, line",
    [
        (
            ["evaluate", "nosuch.json", TABLE],
            1,
            "corvane-kit evaluate: model document nosuch.json: no such file",
        ),
        (
            ["evaluate", "{d}/adir", TABLE],
            1,
            "corvane-kit evaluate: model document {d}/adir: is a folder, not a file",
        ),
        (
            ["evaluate", "/dev/zero", TABLE],
            1,
            "corvane-kit evaluate: model document /dev/zero: is "
            "not a regular file (a device, pipe or socket)",
        ),
        (
            ["evaluate", SAMPLE, "{d}/fifo"],
            1,
            "corvane-kit evaluate: table {d}/fifo: is not a regular file (a device, pipe or socket)",
        ),
        (["evaluate", SAMPLE, "nosuch.txt"], 1, "corvane-kit evaluate: table nosuch.txt: no such file"),
        (
            ["evaluate", SAMPLE, "{d}/comma.txt", "--drop-missing"],
            1,
            "corvane-kit evaluate: {d}/comma.txt:1: the columns are separated by ',', but a plant table "
            "separates them by whitespace; convert it first, e.g. tr ',' ' ' < comma.txt > "
            "comma-spaced.txt",
        ),
        (
            ["evaluate", SAMPLE, TABLE, "--rows", "5000:"],
            1,
            f"corvane-kit evaluate: --rows 5000: leaves no rows of the 2394 in {TABLE}; choose a range "
            "within 0:2394",
        ),
        (
            ["check", "{d}/fifo"],
            1,
            "corvane-kit check: model document {d}/fifo: is not a regular file (a device, pipe or socket)",
        ),
        (
            ["convert", "/dev/zero", "{d}/out/x.json"],
            1,
            "corvane-kit convert: model document /dev/zero: is not a regular file (a device, pipe or socket)",
        ),
        (
            ["convert", SAMPLE, "{d}/adir"],
            2,
            "corvane-kit convert: OUT.json {d}/adir: is a folder; name a file in it",
        ),
        (
            ["evaluate", SAMPLE, TABLE, "--plot", "{d}/nosuch/e.png"],
            2,
            "corvane-kit evaluate: --plot {d}/nosuch/e.png: there is no folder {d}/nosuch; create it or "
            "name another file",
        ),
        (
            ["demo", "--plot", "{d}/adir"],
            2,
            "corvane-kit demo: --plot {d}/adir: is a folder; name a file in it",
        ),
        (["demo", "--data", "nosuch.txt"], 1, "corvane-kit demo: table nosuch.txt: no such file"),
        (
            ["serve", "--data", "{d}/semicolon.txt"],
            2,
            "corvane-kit serve: {d}/semicolon.txt:1: the columns are separated by ';', but a plant "
            "table separates them by whitespace; convert it first, e.g. tr ';' ' ' < semicolon.txt > "
            "semicolon-spaced.txt",
        ),
        (["serve", "--data", "{d}/adir"], 2, "corvane-kit serve: table {d}/adir: is a folder, not a file"),
        (
            ["serve", "--host", "{host}", "--port", "{port}"],
            1,
            "corvane-kit serve: the historian address {host}:{port} is in use; choose another address "
            "with --host or another port with --port",
        ),
        (
            ["serve", "--host", "{host}", "--port", "0", "--cleaning-port", "{port}"],
            1,
            "corvane-kit serve: the cleaning address {host}:{port} is in use; choose another address "
            "with --host or another port with --cleaning-port",
        ),
        (
            ["serve", "--host", "192.0.2.1"],
            1,
            "corvane-kit serve: cannot listen on 192.0.2.1: Cannot assign requested address; name an "
            "address of this machine with --host",
        ),
        # Said at once, before the living plant settles (which takes a while).
        (
            ["demo", "--live", "--page", "{host}:{port}"],
            1,
            "corvane-kit demo: the live page cannot listen on {host}:{port}: the address is in use "
            "(another monitor or program listens there); choose another with --page HOST:PORT (port 0 "
            "picks a free one)",
        ),
        (
            ["serve", "--port", "70000"],
            2,
            "corvane-kit serve: error: argument --port: '70000' is not a port number (0 to 65535)",
        ),
    ],
)
def test_bad_invocations_say_what_to_fix_in_one_line(bad_files, busy, args, code, line):
    fill = dict(d=bad_files, host=busy[0], port=busy[1])
    out = cli(*[a.format(**fill) for a in args], timeout=120)
    assert out.returncode == code, out.stderr
    assert out.stderr.strip().splitlines()[-1] == line.format(**fill)
    assert "Traceback" not in out.stderr and "usage" not in out.stdout


def test_check_reports_faults_with_exit_1(tmp_path):
    doc = json.loads(Path(SAMPLE).read_text())
    doc["weight"].pop()
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    out = cli("check", str(path))
    assert out.returncode == 1 and "holds 5 arrays" in out.stdout


@pytest.mark.parametrize("via, figure", [("main", "SPE (scaled RMSE)"), ("offline", "FAI")])
def test_evaluate_both_functions(tmp_path, via, figure):
    plot = tmp_path / "e.png"
    out = cli("evaluate", SAMPLE, TABLE, "--rows", "1675:", "--via", via, "--plot", str(plot))
    assert out.returncode == 0, out.stderr
    assert figure in out.stdout and "y                    719" in out.stdout
    assert plot.read_bytes()[:4] == b"\x89PNG"


def test_a_broken_document_is_refused_before_the_run(tmp_path):
    doc = json.loads(Path(SAMPLE).read_text())
    doc["weight"][0] = [[0.0]]
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    out = cli("evaluate", str(path), TABLE, "--rows", ":50")
    assert out.returncode == 1
    # The document is checked before the run, so the fault is named instead of Keras's failure.
    first, last = out.stderr.strip().splitlines()
    assert first == f'{path}: "weight"[0] has shape [1, 1], the network needs [7, 16]'
    assert (
        last == f"corvane-kit evaluate: {path}: 1 fault(s) in the model document "
        "(corvane-kit check lists them)"
    )
    assert "Traceback" not in out.stderr


def _chained(*errors):
    """The first of `errors`, each raised while handling the next."""
    for error, behind in itertools.pairwise(errors):
        error.__context__ = behind
    return errors[0]


def _cycle():
    first, second = ValueError("a"), RuntimeError("b")
    first.__context__, second.__context__ = second, first
    return first


@pytest.mark.parametrize(
    "error, behind",
    [
        # pybind11's import wrapper: ImportError("initialization failed") from the KeyboardInterrupt.
        (_chained(ImportError("initialization failed"), KeyboardInterrupt()), KeyboardInterrupt),
        (_chained(RuntimeError("x"), OSError("y"), cli_module.Terminated()), cli_module.Terminated),
        (ValueError("a plain failure"), None),
        (_cycle(), None),
    ],
)
def test_an_interrupt_behind_a_library_error_is_found(error, behind):
    found = cli_module._interrupt_behind(error)
    assert (None if found is None else type(found)) is behind


def test_a_failed_import_of_the_module_is_shown_in_its_own_words(tmp_path):
    # A TensorFlow that cannot be imported, as a release combination can break it; the message
    # that comes out of `import Corvane` names what to do, so the command shows it whole.
    fake = tmp_path / "tensorflow"
    fake.mkdir()
    (fake / "__init__.py").write_text(
        "raise ImportError('TensorFlow 9.9.9 cannot be imported with NumPy 9.9.9 here: '\n"
        "                  + 'x' * 400 + ' install numpy<9.9 (pip install \"numpy<9.9\")'\n"
        "                  + '\\nsecond line of the same message')\n"
    )
    env = {
        **os.environ,
        "TF_CPP_MIN_LOG_LEVEL": "3",
        "PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]),
    }
    # What `import Corvane` raises here: the first line of its message, then its notes.
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "try:\n import Corvane\nexcept ImportError as e:"
            "\n print(str(e).splitlines()[0])\n print(*getattr(e, '__notes__', "
            "()), sep='\\n')",
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=tmp_path,
    )
    first, *notes = probe.stdout.strip().splitlines()
    assert "install numpy<9.9" in first, probe.stderr
    out = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "demo", "--no-plot"],
        capture_output=True,
        text=True,
        timeout=180,
        env=env,
        cwd=tmp_path,
    )
    assert out.returncode == 1 and "Traceback" not in out.stderr
    lines = out.stderr.splitlines()
    assert f"corvane-kit demo: ImportError: {first}" in lines, out.stderr
    assert all(f"corvane-kit demo: {note}" in lines for note in notes), out.stderr


def test_a_tensorflow_that_cannot_import_is_named_with_the_fix(tmp_path):
    # The way TensorFlow releases break beside a NumPy newer than they support.
    (tmp_path / "tensorflow").mkdir()
    (tmp_path / "tensorflow" / "__init__.py").write_text(
        "raise AttributeError(\"'builtin_function_or_method' object has no attribute '_tf_api_names'\")\n"
    )
    out = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "demo"],
        capture_output=True,
        text=True,
        timeout=180,
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
    )
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert (
        "corvane-kit demo: AttributeError: 'builtin_function_or_method' object has no attribute "
        "'_tf_api_names'" in lines
    )
    assert any(
        line.startswith("corvane-kit demo: Corvane: TensorFlow ") and 'Fix: pip install "numpy' in line
        for line in lines
    ), out.stderr
    assert "Traceback" not in out.stderr


def test_the_top_level_help_lists_each_command_once_and_shows_examples():
    out = cli("--help")
    assert out.returncode == 0
    lines = out.stdout.splitlines()
    for name in cli_module.COMMANDS:
        assert sum(line.split()[:1] == [name] for line in lines) == 1, (name, out.stdout)
    examples = lines[lines.index("examples:") + 1 :]
    shown = [line.split()[1] for line in examples if line.startswith("  corvane-kit ")]
    # Every example names a command that exists (COMMAND stands for any of them).
    assert shown and set(shown) <= set(cli_module.COMMANDS) | {"COMMAND"}
