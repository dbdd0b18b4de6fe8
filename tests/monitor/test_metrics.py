"""/metrics: the folder's state in the Prometheus text format, read back by the official parser and
by a real Prometheus server scraping a live run; the docs' alerting rule checked by promtool."""

import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from corvane_kit.monitor.dashboard import Dashboard
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.platform import parse_time
from monitor_helpers import EXAMPLE_TO, example_run, read_rows, stop_group
from waiting import wait_until

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
NEEDS_PROMETHEUS = "needs the Debian package prometheus (tools/system-packages.txt)"
DOCS = Path(__file__).parents[2] / "docs" / "guide" / "operations.md"


def scrape(url, token=None) -> dict:
    """{(name, labels...): value} of one scrape."""
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    with urllib.request.urlopen(
        urllib.request.Request(f"{url}metrics", headers=headers), timeout=10
    ) as answer:
        assert answer.headers["Content-Type"].startswith("text/plain; version=")
        text = answer.read().decode()
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, *sorted(s.labels.items()))] = s.value
    return out


def free_ports(n: int) -> list[int]:
    """n different free ports (held together while picked)."""
    with contextlib.ExitStack() as stack:
        held = [stack.enter_context(socket.socket()) for _ in range(n)]
        for s in held:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]


def last_rows(folder):
    rows = read_rows(folder)
    by_sensor = {}
    for r in sorted(rows, key=lambda r: r["start"]):
        if r["status"] in ("ok", "alarm"):
            by_sensor[r["sensor"]] = r
    return rows, by_sensor


def test_metrics_of_a_finished_folder(finished):
    fleet = load_fleet(finished / "fleet.toml")
    # Alerts as a follow run writes them; a damaged line counts for nothing.
    (finished / "alerts.jsonl").write_text(
        "".join(
            json.dumps({"id": f"c4-bottoms/{k}/x/start", "kind": k}) + "\n"
            for k in ("inputs", "inputs", "residual")
        )
        + "{damaged\n"
    )
    (finished / "alerts-delivered.jsonl").write_text('{"id": "c4-bottoms/inputs/x/start"}\n')
    rows, last = last_rows(finished)
    clock = parse_time(EXAMPLE_TO) + 600_000
    page = Dashboard(fleet, finished, started=time.time() - 5)
    page.clock_ms = clock
    with page:
        got = scrape(page.url)
    names = {k[0] for k in got}
    assert all(n.startswith("corvane_") for n in names)
    # Counters end in _total, as the text format's conventions want.
    assert {"corvane_alerts_raised_total", "corvane_alerts_delivered_total"} <= names
    for sensor, row in last.items():
        # The example ends with both sensors' inputs in alarm, the residual charts quiet.
        assert got[("corvane_sensor_alarm", ("kind", "inputs"), ("sensor", sensor))] == 1
        assert got[("corvane_sensor_alarm", ("kind", "residual"), ("sensor", sensor))] == 0
        assert got[("corvane_sensor_state", ("sensor", sensor), ("state", "alarm"))] == 1
        assert got[("corvane_sensor_state", ("sensor", sensor), ("state", "ok"))] == 0
        for key in ("rmse", "bias", "t2", "t2_limit", "q", "q_limit"):
            assert got[(f"corvane_window_{key}", ("sensor", sensor))] == pytest.approx(float(row[key]))
        assert (
            got[("corvane_window_end_timestamp_seconds", ("sensor", sensor))] == parse_time(row["end"]) / 1000
        )
        low = got[("corvane_window_bias_ewma_limit", ("bound", "low"), ("sensor", sensor))]
        high = got[("corvane_window_bias_ewma_limit", ("bound", "high"), ("sensor", sensor))]
        assert low < got[("corvane_window_bias_ewma", ("sensor", sensor))] < high
    for status in ("ok", "alarm", "failed", "no-data"):
        assert got[("corvane_windows_stored", ("status", status))] == sum(r["status"] == status for r in rows)
    assert got[("corvane_alerts_raised_total", ("kind", "inputs"))] == 2
    assert got[("corvane_alerts_raised_total", ("kind", "residual"))] == 1
    assert got[("corvane_alerts_delivered_total",)] == 1
    last_end = max(parse_time(r["end"]) for r in rows)
    assert got[("corvane_follow_lag_seconds",)] == (clock - last_end) / 1000
    assert got[("corvane_plant_clock_timestamp_seconds",)] == clock / 1000
    assert got[("corvane_run_duration_seconds",)] >= 5


def test_metrics_of_an_empty_folder(tmp_path, finished):
    # A folder being followed before its first window: the series that exist, no failure.
    fleet = load_fleet(finished / "fleet.toml")
    with Dashboard(fleet, tmp_path / "empty") as page:
        got = scrape(page.url)
    assert got[("corvane_windows_stored", ("status", "ok"))] == 0
    assert not any(k[0] == "corvane_window_rmse" for k in got)
    assert "corvane_follow_lag_seconds" not in {k[0] for k in got}


def alerting_rule() -> str:
    """The YAML block after the docs' alerting-rule marker."""
    text = DOCS.read_text()
    found = re.search(r"<!-- alerting-rule -->\n```yaml\n(.*?)```", text, re.S)
    assert found, f"no alerting rule in {DOCS}"
    return found.group(1)


class Prometheus:
    """A Prometheus server of the test's own on loopback, scraping `target` every second."""

    def __init__(self, folder: Path, port: int, target: str, token: str | None = None):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "rules.yml").write_text(alerting_rule())
        auth = ""
        if token:
            (folder / "token").write_text(token)
            auth = f"    authorization:\n      credentials_file: {folder / 'token'}\n"
        (folder / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - rules.yml\n"
            "scrape_configs:\n  - job_name: corvane\n"
            f'    static_configs:\n      - targets: ["{target}"]\n' + auth
        )
        self.port = port
        self.log = open(folder / "prometheus.log", "w")  # noqa: SIM115 (closed by stop())
        self.proc = subprocess.Popen(
            [
                PROMETHEUS,
                f"--config.file={folder / 'prometheus.yml'}",
                f"--storage.tsdb.path={folder / 'data'}",
                f"--web.listen-address=127.0.0.1:{self.port}",
            ],
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )

    def query(self, expr: str) -> list:
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                reply = json.load(answer)
        except OSError:
            return []  # not up yet
        assert reply["status"] == "success", reply
        return reply["data"]["result"]

    def wait(self, expr: str, seconds: float = 120.0, until=bool) -> list:
        """The answer to `expr` once `until(answer)` holds (by default: once there is one)."""
        found: list = []

        def answered():
            found[:] = self.query(expr)
            return found if found and until(found) else None

        return wait_until(answered, seconds, lambda: f"no answer to {expr} (last: {found})", interval=0.5)

    def close(self):
        stop_group(self.proc)
        self.log.close()


@pytest.mark.skipif(PROMETHEUS is None, reason=NEEDS_PROMETHEUS)
def test_prometheus_scrapes_a_live_run_and_its_folder_served_again(tmp_path):
    port, own, token = *free_ports(2), "scraper-token-0123456789"
    target = f"127.0.0.1:{port}"
    env = {**os.environ, "CORVANE_MONITOR_TOKEN": token}
    out = tmp_path / "out"
    prometheus = Prometheus(tmp_path / "prometheus", own, target, token)
    try:
        # A batch run with its page: scraped while it runs, with the token the page asks for. The
        # scraper is scraping first (its target's `up` recorded, down until the page is there),
        # and the run goes the TensorFlow way, whose workers take seconds to start: natively the
        # 50 windows can be done before a 1-second scrape comes.
        prometheus.wait('up{job="corvane"}')
        done = example_run(out, "--page", target, "--evaluator", "tensorflow", env=env)
        assert done.returncode == 0, done.stderr
        assert f"live page: http://{target}/" in done.stdout
        # The run lasts seconds: its scrapes show its clock running and its windows arriving.
        grew = prometheus.wait("max_over_time(corvane_run_duration_seconds[10m]) > 0")
        assert float(grew[0]["value"][1]) > 0
        # The folder, served again: the scraper reads its final state.
        serve = subprocess.Popen(
            [sys.executable, "-m", "corvane_kit", "monitor", "serve", str(out), "--listen", target],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            start_new_session=True,
        )
        try:
            rows, last = last_rows(out)
            # Scraped from `serve` (no run behind it), the run's series marked stale.
            prometheus.wait("count(corvane_windows_stored) and on() absent(corvane_run_duration_seconds)")
            inputs = prometheus.wait('corvane_sensor_alarm{kind="inputs"} == 1')
            assert {r["metric"]["sensor"] for r in inputs} == set(last)
            stored = prometheus.wait('corvane_windows_stored{status="alarm"}')
            assert float(stored[0]["value"][1]) == sum(r["status"] == "alarm" for r in rows)
            rmse = {
                r["metric"]["sensor"]: float(r["value"][1]) for r in prometheus.wait("corvane_window_rmse")
            }
            assert rmse == pytest.approx({s: float(r["rmse"]) for s, r in last.items()})
            # The docs' rule, evaluated by the server on these series, fires for both sensors.
            # (each sensor's rule fires on its own evaluation: wait for both, the check is the set)
            firing = prometheus.wait(
                'ALERTS{alertname="SoftSensorInputsAlarm",alertstate="firing"}',
                until=lambda found: len(found) >= len(last),
            )
            assert {r["metric"]["sensor"] for r in firing} == set(last)
            up = prometheus.wait('up{job="corvane"}')
            assert up[0]["value"][1] == "1"
        finally:
            serve.send_signal(2)
            _stdout, stderr = serve.communicate(timeout=30)
        assert serve.returncode == 130, stderr
    finally:
        prometheus.close()


@pytest.mark.skipif(PROMTOOL is None, reason=NEEDS_PROMETHEUS)
def test_the_docs_alerting_rule_fires_on_an_inputs_alarm(tmp_path):
    (tmp_path / "rules.yml").write_text(alerting_rule())
    check = subprocess.run(
        [PROMTOOL, "check", "rules", str(tmp_path / "rules.yml")], capture_output=True, text=True
    )
    assert check.returncode == 0, check.stdout + check.stderr
    # promtool's own rule test: an inputs alarm from the third minute fires it, a residual one not.
    (tmp_path / "test.yml").write_text(
        "rule_files: [rules.yml]\nevaluation_interval: 1m\ntests:\n"
        "  - interval: 1m\n    input_series:\n"
        '      - series: \'corvane_sensor_alarm{sensor="purge_B",kind="inputs"}\'\n'
        "        values: '0 0 1 1 1'\n"
        '      - series: \'corvane_sensor_alarm{sensor="feed_A",kind="residual"}\'\n'
        "        values: '1 1 1 1 1'\n"
        "    alert_rule_test:\n"
        "      - eval_time: 1m\n        alertname: SoftSensorInputsAlarm\n        exp_alerts: []\n"
        "      - eval_time: 3m\n        alertname: SoftSensorInputsAlarm\n        exp_alerts:\n"
        "          - exp_labels: {severity: warning, sensor: purge_B, kind: inputs}\n"
        "            exp_annotations:\n"
        "              summary: 'purge_B: inputs alarm'\n"
        "              description: 'The soft sensor purge_B sees inputs unlike its training data;"
        " its estimate is not to be trusted.'\n"
    )
    test = subprocess.run(
        [PROMTOOL, "test", "rules", str(tmp_path / "test.yml")], capture_output=True, text=True, cwd=tmp_path
    )
    assert test.returncode == 0, test.stdout + test.stderr
