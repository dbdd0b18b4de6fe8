"""pip's own build of the package reads the checkout and writes only into folders of its own: it
succeeds with the checkout mounted read-only, and leaves make's build/ alone."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]
READONLY = CHECKOUT / "tools/readonly-checkout.sh"


def readonly(*command, **kwargs):
    return subprocess.run([str(READONLY), *command], cwd=CHECKOUT, capture_output=True, text=True,
                          **kwargs)


@pytest.fixture(scope="module")
def mount_namespaces():
    probe = readonly("true")
    if probe.returncode != 0:
        if os.environ.get("CI") == "true":
            pytest.fail(f"no read-only mount here: {probe.stderr.strip()}")
        pytest.skip(f"no read-only mount here (needs root or user namespaces): {probe.stderr.strip()}")


def test_the_checkout_is_read_only_inside(mount_namespaces):
    for path in ("README.md", str(CHECKOUT / "README.md")):
        result = readonly("sh", "-c", f"echo >> '{path}'")
        assert result.returncode != 0 and "Read-only file system" in result.stderr


@pytest.mark.skipif(not all(importlib.util.find_spec(m) for m in ("scikit_build_core", "pybind11")),
                    reason="the build requirements are not installed here (make install has them)")
def test_pip_builds_a_read_only_checkout(mount_namespaces, tmp_path):
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    env.pop("PIP_CONSTRAINT", None)
    result = readonly(sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                      "--no-deps", "--wheel-dir", str(tmp_path / "wheels"), ".", env=env)
    assert result.returncode == 0, result.stderr
    assert [w.name.split("-")[0] for w in (tmp_path / "wheels").iterdir()] == ["corvane"]
