"""make install rebuilds exactly when what the build is made of changes: a source, a file added or
removed under python/, pyproject.toml, CMakeLists.txt, the README (the package's description) or a build
switch; and never otherwise (a warm make demo does not reinstall)."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


@pytest.fixture
def tree(tmp_path):
    """A checkout in miniature with the real Makefile, and a venv whose python only logs its calls."""
    shutil.copy(CHECKOUT / "Makefile", tmp_path)
    for name in ("src/module/a.cpp", "python/corvane_kit/x.py", "pyproject.toml", "CMakeLists.txt",
                 "README.md", "constraints.txt"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x\n")
    python = tmp_path / ".venv/bin/python"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\necho "$*" >> "$(dirname "$0")/../calls"\n')
    python.chmod(0o755)
    (tmp_path / ".venv/.deps-installed").touch()
    return tmp_path


def builds(tree, **switches):
    """Runs make install; how many times it ran pip's build of the package."""
    calls = tree / ".venv/calls"
    build = "pip install --quiet --no-build-isolation --no-deps"
    before = calls.read_text().count(build) if calls.exists() else 0
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_") and k != "MAKEFLAGS"}
    subprocess.run(["make", "-s", "install"], cwd=tree, env={**env, **switches}, check=True,
                   capture_output=True)
    after = calls.read_text().count(build) if calls.exists() else 0
    return after - before


def later(path: Path):
    """Gives a file a time past every stamp."""
    time.sleep(0.01)
    os.utime(path)


def remove_file(tree):
    time.sleep(0.01)
    (tree / "python/corvane_kit/x.py").unlink()


@pytest.mark.parametrize("change", [
    lambda t: later(t / "src/module/a.cpp"),
    lambda t: later(t / "python/corvane_kit/x.py"),
    remove_file,
    lambda t: later(t / "pyproject.toml"),
    lambda t: later(t / "CMakeLists.txt"),
    lambda t: later(t / "README.md"),
], ids=["source", "python-file", "removed-file", "pyproject", "cmakelists", "readme"])
def test_a_change_rebuilds_once(tree, change):
    assert builds(tree) == 1
    assert builds(tree) == 0
    change(tree)
    assert builds(tree) == 1
    assert builds(tree) == 0


def test_a_build_switch_rebuilds_once_and_builds_in_makes_own_folder(tree):
    assert builds(tree) == 1
    assert builds(tree, CORVANE_WERROR="ON") == 1
    assert builds(tree, CORVANE_WERROR="ON") == 0
    assert builds(tree) == 1
    assert "-C build-dir=build/{wheel_tag}" in (tree / ".venv/calls").read_text()


def test_a_file_outside_the_build_does_not_rebuild(tree):
    assert builds(tree) == 1
    (tree / "notes.txt").write_text("z\n")
    later(tree / "notes.txt")
    assert builds(tree) == 0


def test_make_test_installs_no_system_packages_unless_asked(tree):
    # Installing Debian packages changes the machine outside the checkout: only on request.
    script = tree / "tools/system-packages.sh"
    script.parent.mkdir()
    script.write_text('#!/bin/sh\necho asked >> "$(dirname "$0")/../system-packages-ran"\n')
    script.chmod(0o755)
    ran = tree / "system-packages-ran"
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_") and k != "MAKEFLAGS"}
    subprocess.run(["make", "-s", "test"], cwd=tree, env=env, check=True, capture_output=True)
    assert "pytest" in (tree / ".venv/calls").read_text() and not ran.exists()
    subprocess.run(["make", "-s", "system-packages"], cwd=tree, env=env, check=True,
                   capture_output=True)
    assert ran.read_text() == "asked\n"
