"""The companion command line: subcommands, help and exit codes."""
import json
import os
import subprocess
import sys
from importlib import resources

import pytest

SAMPLE = str(resources.files("corvane_kit").joinpath("data/debutanizer_model.json"))
TABLE = str(resources.files("corvane_kit").joinpath("data/debutanizer.txt"))


def cli(*args, timeout=180):
    return subprocess.run([sys.executable, "-m", "corvane_kit", *args], capture_output=True,
                          text=True, timeout=timeout, env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})


@pytest.mark.parametrize("args", [["--help"], ["demo", "--help"], ["serve", "--help"],
                                  ["evaluate", "--help"], ["check", "--help"], ["convert", "--help"]])
def test_help_everywhere(args):
    out = cli(*args)
    assert out.returncode == 0 and "usage" in out.stdout.lower()


@pytest.mark.parametrize("args, code, needle", [
    ([], 2, "required"),
    (["nonsense"], 2, "invalid choice"),
    (["check", SAMPLE], 0, "ok"),
    (["check", "/no/such/file.json"], 1, "No such file"),
    (["evaluate", SAMPLE, TABLE, "--outputs", "nope"], 1, "no column nope"),
])
def test_exit_codes(args, code, needle):
    out = cli(*args)
    assert out.returncode == code, out.stderr
    assert needle in out.stdout + out.stderr
    assert "Traceback" not in out.stderr


def test_check_reports_faults_with_exit_1(tmp_path):
    doc = json.loads(open(SAMPLE).read())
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
    doc = json.loads(open(SAMPLE).read())
    doc["weight"][0] = [[0.0]]
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc))
    out = cli("evaluate", str(path), TABLE, "--rows", ":50")
    assert out.returncode == 1
    # The document is checked before the run, so the fault is named instead of Keras's failure.
    first, last = out.stderr.strip().splitlines()
    assert first == f'{path}: "weight"[0] has shape [1, 1], the network needs [7, 16]'
    assert last == f"corvane-kit: error: {path}: 1 fault(s) in the model document " \
                   "(corvane-kit check lists them)"
    assert "Traceback" not in out.stderr
