"""The suite's own temp folder: shared by the xdist workers and their subprocesses, holding
pytest's basetemp, and named when something is left in it, then removed."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "support"

CONFTEST = textwrap.dedent("""
    import os
    from session_temp import SessionTemp

    SESSION = SessionTemp.enter()

    def pytest_sessionfinish(session):
        left = SESSION.leave()
        if SESSION.owner:
            with open(os.environ["REPORT"], "w") as report:
                report.write(f"{SESSION.folder}\\n" + "\\n".join(left))
""")
TESTS = textwrap.dedent("""
    import os, subprocess, sys, tempfile

    def test_a_leftover(worker_id):
        fd, _ = tempfile.mkstemp(prefix=f"left-by-{worker_id}-")
        os.close(fd)

    def test_the_folder_is_shared(tmp_path):
        folder = os.environ["CORVANE_TEST_TMPDIR"]
        child = subprocess.run([sys.executable, "-c", "import tempfile; print(tempfile.gettempdir())"],
                               capture_output=True, text=True, check=True)
        assert tempfile.gettempdir() == folder == child.stdout.strip()
        assert str(tmp_path).startswith(folder + os.sep)
""")


def test_the_run_keeps_its_temp_files_in_a_folder_of_its_own(tmp_path):
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "test_inner.py").write_text(TESTS)
    system_temp = tmp_path / "system-temp"
    system_temp.mkdir()
    report = tmp_path / "report.txt"
    # A fresh run: nothing of this suite's own run in the environment.
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("CORVANE_TEST_TMPDIR", "PYTEST_XDIST_WORKER", "PYTEST_ADDOPTS")
    }
    env.update(TMPDIR=str(system_temp), REPORT=str(report), PYTHONPATH=str(SUPPORT))
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-n",
            "2",
            "-p",
            "no:cacheprovider",
            "--rootdir",
            str(tmp_path),
            "-c",
            os.devnull,
            str(tmp_path),
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    folder, *left = report.read_text().splitlines()
    assert Path(folder).parent == system_temp and not Path(folder).exists()
    # The worker's file is named; pytest's basetemp is not a leftover.
    assert len(left) == 1 and left[0].startswith("left-by-gw")
    assert list(system_temp.iterdir()) == []
