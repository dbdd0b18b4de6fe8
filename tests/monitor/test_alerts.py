"""Alerts: the start and end of each of a sensor's alarm episodes, each alert raised once (also
after a restart), the webhook on loopback (retries, no redirects, delivery ledger), and the
fleet's live tables."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

import pytest

from corvane_kit.monitor import charts
from corvane_kit.monitor.alerts import ALERTS_FILE, AlertLog, alert_events
from corvane_kit.monitor.engine import Episode, _episode_contributors
from corvane_kit.monitor.fleet import FleetError, parse_fleet
from corvane_kit.monitor.live_settings import webhook_problem
from corvane_kit.platform import parse_time
from monitor_helpers import fleet_text


def window(i, status, kind=None, contributors=""):
    row = {"sensor": "s", "start": f"2026-03-06 {i:02d}:00:00", "end": f"2026-03-06 {i + 1:02d}:00:00",
           "status": status, "route": "cleaning", "samples": "20", "rmse": "0.5", "bias": "0.1",
           "error": "", "alarm_kind": ("residual" if status == "alarm" else "") if kind is None
           else kind, "contributors": contributors}
    return row


def assessment(rows):
    """What the alerts read of an assessment: rows, each kind's chart states (None for a window
    without figures) and the episodes the charts find in them."""
    flags = {kind: [None if r["status"] not in ("ok", "alarm") else kind in r["alarm_kind"].split("+")
                    for r in rows] for kind in ("residual", "inputs")}
    found = [Episode(kind, a, b, rows[a]["start"], rows[b]["end"],
                     _episode_contributors(rows[a:b + 1]) if kind == "inputs" else ())
             for kind, f in flags.items() for a, b in charts.episodes(f)]
    return SimpleNamespace(sensor=SimpleNamespace(name="s"), rows=rows, episodes=found,
                           states=flags["residual"], input_states=flags["inputs"])


def series(text):
    """'o a f a o' -> windows ok / alarm / failed, one per hour."""
    code = {"o": "ok", "a": "alarm", "f": "failed", "n": "no-data"}
    return [window(i, code[c]) for i, c in enumerate(text.split())]


@pytest.mark.parametrize("text, expected", [
    ("o o a a o", [("start", 2), ("end", 4)]),
    ("o a a", [("start", 1)]),                     # still in alarm: no end yet
    ("o a f n a o", [("start", 1), ("end", 5)]),   # windows without figures neither end nor start one
    ("a o a o o", [("start", 0), ("end", 1), ("start", 2), ("end", 3)]),
    ("o o o", []),
])
def test_alerts_at_the_start_and_end_of_each_episode(text, expected):
    rows = series(text)
    found = alert_events(assessment(rows))
    assert [(a["event"], a["time"]) for a in found] == [(e, rows[i]["end"]) for e, i in expected]
    assert all(a["kind"] == "residual" and a["contributors"] == [] for a in found)


def test_alerts_per_kind_name_the_episodes_contributors():
    rows = [window(0, "ok", ""), window(1, "alarm", "inputs", "TEP.A;TEP.B"),
            window(2, "alarm", "residual+inputs", "TEP.C;TEP.A"), window(3, "alarm", "residual"),
            window(4, "ok", "")]
    found = {(a["kind"], a["event"]): (a["episode_start"], a["episode_end"], a["contributors"])
             for a in alert_events(assessment(rows))}
    # Ranked over the episode's windows: TEP.A twice, first once; TEP.C first once; TEP.B second.
    inputs = (rows[1]["start"], rows[3]["start"], ["TEP.A", "TEP.C", "TEP.B"])
    residual = (rows[2]["start"], rows[4]["start"], [])
    assert found == {("inputs", "start"): inputs, ("inputs", "end"): inputs,
                     ("residual", "start"): residual, ("residual", "end"): residual}


def test_each_alert_once_also_after_a_restart(tmp_path):
    rows = series("o a a o")
    log = AlertLog(tmp_path)
    first = log.update([assessment(rows)])
    assert [(a["event"], a["time"], a["episode_start"]) for a in first] == [
        ("start", "2026-03-06 02:00:00", "2026-03-06 01:00:00"),
        ("end", "2026-03-06 04:00:00", "2026-03-06 01:00:00")]
    assert first[0]["window"]["rmse"] == 0.5 and first[0]["window"]["samples"] == 20
    assert log.update([assessment(rows)]) == []
    # A restart after a stop in the middle of a line: the cut line goes, nothing is raised twice.
    with open(tmp_path / ALERTS_FILE, "a") as fh:
        fh.write('{"id": "cut sh')
    again = AlertLog(tmp_path)
    assert again.update([assessment(rows + series("o o o o a a")[4:])]) != []
    lines = [json.loads(x) for x in (tmp_path / ALERTS_FILE).read_text().splitlines()]
    assert len(lines) == len({a["id"] for a in lines}) == 3


def test_alerts_only_for_episodes_from_the_origin(tmp_path):
    rows = series("a a o o a o")
    fresh = AlertLog(tmp_path).update([assessment(rows)], parse_time("2026-03-06 02:00:00"))
    assert [a["episode_start"] for a in fresh] == ["2026-03-06 04:00:00"] * 2


class Receiver:
    """An HTTP receiver on loopback; `answers` lists the status codes to give, then 200."""

    def __init__(self, answers=()):
        self.answers, self.posts, self.redirected = list(answers), [], []
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.path == "/moved":
                    receiver.redirected.append(body)
                    status = 200
                else:
                    receiver.posts.append((json.loads(body), self.headers["Idempotency-Key"]))
                    status = receiver.answers.pop(0) if receiver.answers else 200
                self.send_response(status)
                if status in (301, 302, 307, 308):
                    self.send_header("Location", "/moved")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook/token123"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def wait_until(condition, seconds=10.0):
    event = threading.Event()
    while seconds > 0 and not condition():
        event.wait(0.05)
        seconds -= 0.05
    return condition()


@pytest.mark.parametrize("answers", [[], [500], [302]], ids=["first try", "after a 500", "redirect refused"])
def test_webhook_gets_every_alert_once(tmp_path, answers, capsys):
    rows = series("o a a o")
    with Receiver(answers) as receiver:
        log = AlertLog(tmp_path, receiver.url, timeout=2.0)
        raised = log.update([assessment(rows)])
        assert wait_until(lambda: len(receiver.posts) >= len(raised) + len(answers))
        log.close()
    ids = [a["id"] for a in raised]
    assert [p[0]["id"] for p in receiver.posts][len(answers):] == ids
    assert all(body["id"] == key for body, key in receiver.posts)
    assert receiver.redirected == []
    if answers:
        err = capsys.readouterr().err
        assert "not delivered" in err and "token123" not in err
    delivered = [json.loads(x)["id"] for x in (tmp_path / "alerts-delivered.jsonl").read_text().splitlines()]
    assert delivered == ids


def test_webhook_delivers_after_a_restart_what_was_not_delivered(tmp_path):
    rows = series("o a a o")
    # The receiver is down for the first run: the alerts are raised, not delivered.
    log = AlertLog(tmp_path, "http://127.0.0.1:9/hook", timeout=0.5)
    raised = log.update([assessment(rows)])
    log.close(wait=0.2)
    with Receiver() as receiver:
        restarted = AlertLog(tmp_path, receiver.url, timeout=2.0)
        assert restarted.update([assessment(rows)]) == []
        assert wait_until(lambda: len(receiver.posts) == len(raised))
        restarted.close()
        # Once delivered, a third start sends nothing.
        third = AlertLog(tmp_path, receiver.url, timeout=2.0)
        third.close(wait=0.5)
    assert [p[0]["id"] for p in receiver.posts] == [a["id"] for a in raised]


@pytest.mark.parametrize("url, fault", [
    ("https://alerts.example/hook", None),
    ("http://127.0.0.1:8080/x?y=1", None),
    ("ftp://alerts.example/hook", "only http"),
    ("file:///etc/passwd", "only http"),
    ("http:///nohost", "no host"),
    ("http://user:secret@alerts.example/", "credentials"),
    ("http://alerts.example:99999/", "not a URL"),
    ("", "must be"),
])
def test_webhook_urls(url, fault):
    problem = webhook_problem(url)
    assert (problem is None) if fault is None else (fault in problem)


@pytest.mark.parametrize("tables, fault", [
    ('[alerts]\nwebhook = "gopher://x/"\n', "[alerts]: webhook"),
    ('[alerts]\nwebhook_timeout = 0\n', "webhook_timeout"),
    ('[alerts]\nhook = "http://x/"\n', "unknown key 'hook'"),
    ('[follow]\ngrace = "soon"\n', "[follow]: grace"),
    ('[follow]\nbaseline_plant = "tep:nope"\n', "baseline_plant"),
])
def test_live_tables_are_checked(tables, fault):
    with pytest.raises(FleetError) as e:
        parse_fleet(tables + fleet_text())
    assert any(fault in p for p in e.value.problems)


def test_live_tables_are_read():
    fleet = parse_fleet('[follow]\nbaseline_plant = "debutanizer"\ngrace = "90s"\n'
                        '[alerts]\nwebhook = "http://127.0.0.1:1/h"\nwebhook_timeout = 2\n' + fleet_text())
    assert (fleet.live.baseline_plant, fleet.live.grace_ms, fleet.live.webhook,
            fleet.live.webhook_timeout) == ("debutanizer", 90_000, "http://127.0.0.1:1/h", 2.0)
