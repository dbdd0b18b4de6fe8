"""What a script reads of a batch run: `--json` (one JSON object on stdout, the rest on stderr),
`--fail-on` (exit 3 when a sensor ends in that alarm), the Dask dashboard's address."""

import json
import re

from monitor_helpers import example_run, read_rows


def test_json_summary_and_fail_on(tmp_path):
    out = tmp_path / "out"
    # A fresh run starts its own cluster: its dashboard is named; both sensors end in inputs alarm.
    done = example_run(out, "--json", "--fail-on", "inputs")
    assert done.returncode == 3, done.stderr
    assert re.search(r"^Dask dashboard: http://\S+:\d+/status$", done.stderr, re.M)
    assert done.stdout.count("\n") == 1
    summary = json.loads(done.stdout)
    rows = read_rows(out)
    sensors = sorted({r["sensor"] for r in rows})
    assert summary["windows"] == summary["run"] == len(rows) and summary["before"] == 0
    assert summary["failed"] == sum(r["status"] == "failed" for r in rows) == 0
    assert summary["no_data"] == sum(r["status"] == "no-data" for r in rows)
    assert summary["alarm"] == {"residual": [], "inputs": sensors}
    assert summary["alerts"] == 0 and summary["stopped"] is None and summary["seconds"] > 0
    assert summary["exit_code"] == 3
    assert set(summary["sensors"]) == set(sensors)
    assert all(s["status"] == "alarm" and s["kind"] == "inputs" for s in summary["sensors"].values())
    # The human lines went to stderr, the reason for the exit code last.
    assert "windows: 0 from earlier runs" in done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        f"corvane-kit monitor: {', '.join(sensors)} in inputs alarm at the end of the run "
        "(--fail-on inputs: exit 3)"
    )
    # Run again into the same folder (nothing left to do): each --fail-on on the same ending.
    for kind, code in (("alarm", 3), ("residual", 0), (None, 0)):
        again = example_run(out, "--json", *(["--fail-on", kind] if kind else []))
        assert again.returncode == code, again.stderr
        summary = json.loads(again.stdout)
        assert (summary["before"], summary["run"], summary["exit_code"]) == (len(rows), 0, code)
    # Without --json, stdout carries the usual lines and no JSON.
    plain = example_run(out)
    assert plain.returncode == 0 and "all 50 windows done" in plain.stdout
    assert not plain.stdout.lstrip().startswith("{")
