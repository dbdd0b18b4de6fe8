"""The documentation's examples as a user meets them: every Python block of the README and the
pages runs as it stands and prints the output the page shows; every command a page tells the user
to run is run here the same way, or is listed below, with the reason, as one this test does not
run."""

import shlex
import subprocess
import sys

import pytest

from doc_pages import ROOT, all_blocks, apart_from_what_varies, commands, user_env

# Commands the pages show that this test does not run, and why. Everything else is run.
NOT_RUN = {
    "make demo": "builds the checkout; the demo itself runs here as corvane-kit demo",
    "make test": "the suite itself",
    'pip install ".[plot,monitor]"': "installs into the environment; CI's interpreters job installs from the checkout",
    "pip install .": "installs into the environment; CI's interpreters job installs from the checkout",
    "pip install dist/corvane-0.2.0-cp312-cp312-manylinux_2_34_x86_64.whl": (
        "needs make wheels; CI's interpreters job installs each wheel in a fresh venv"
    ),
    "corvane-kit monitor --example tep --out out/tep": (
        "minutes of work (the normal records' windows); the example runs in tests/monitor"
    ),
    "corvane-kit demo --live": "runs until Ctrl-C; tests/kit/test_live_demo.py runs it with --hours",
    "corvane-kit serve --plant tep --live --speed 360 --disturbance idv_04@12": (
        "runs until stopped; tests/platform run serve --live and stop it"
    ),
    "corvane-kit monitor fleet.toml --follow --out out/live --serve-report 127.0.0.1:8050": (
        "needs a living plant and runs until stopped; tests/monitor/test_follow.py follows one"
    ),
}


def leftovers(tmp_path):
    return sorted(p.name for p in (tmp_path / "tmp").iterdir())


@pytest.mark.parametrize("block", all_blocks("python"), ids=lambda b: b.where)
def test_python_blocks_run_as_written_and_print_what_they_show(tmp_path, block):
    (tmp_path / "host.py").write_text(block.code)
    done = subprocess.run(
        [sys.executable, "host.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        env=user_env(tmp_path),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    if block.shown is not None:
        assert done.stdout == block.shown
    # Nothing left behind: neither in the current folder nor in the temp folder.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["host.py", "tmp"]
    assert leftovers(tmp_path) == []


def test_the_hosts_output_is_shown_on_the_pages_that_teach_it():
    shown = {b.page for b in all_blocks("python") if b.shown is not None}
    assert {"README.md", "docs/guide/host-api.md", "docs/guide/request-limits.md"} <= shown


def shell_commands():
    """(block, command, the output shown for it) of every shell block; the output only where
    the block holds the one command."""
    out = []
    for block in all_blocks("sh"):
        found = commands(block)
        out += [(block, c, block.shown if len(found) == 1 else None) for c in found]
    return out


def run_commands():
    return [
        pytest.param(c, shown, id=f"{b.where} {c}") for b, c, shown in shell_commands() if c not in NOT_RUN
    ]


def test_the_not_run_list_names_only_commands_the_pages_show():
    shown = {c for _, c, _ in shell_commands()}
    assert set(NOT_RUN) <= shown, sorted(set(NOT_RUN) - shown)


@pytest.mark.parametrize("command, shown", run_commands())
def test_commands_run_as_written_and_print_what_the_pages_show(tmp_path, command, shown):
    words = shlex.split(command)
    assert words[0] == "corvane-kit", f"{command!r}: run it here or list it in NOT_RUN with the reason"
    # Run from a checkout: the package's files are where the pages name them.
    (tmp_path / "python").symlink_to(ROOT / "python")
    done = subprocess.run(
        [sys.executable, "-m", "corvane_kit", *words[1:]],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        env=user_env(tmp_path),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    if shown is not None:
        # The pages show the folder a user runs in as ~/corvane.
        got = done.stdout.replace(str(tmp_path), "~/corvane")
        assert apart_from_what_varies(got) == apart_from_what_varies(shown)
    assert leftovers(tmp_path) == []
