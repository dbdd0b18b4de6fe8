"""A finished folder of a real batch run, shared by the tests that serve and scrape one."""

import shutil

import pytest

from monitor_helpers import example_run


@pytest.fixture(scope="session")
def finished_folder(tmp_path_factory):
    """The run's folder; tests take a copy of it (`finished`) and never change this one."""
    out = tmp_path_factory.mktemp("finished") / "out"
    done = example_run(out)
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture
def finished(finished_folder, tmp_path):
    out = tmp_path / "finished"
    shutil.copytree(finished_folder, out)
    return out
