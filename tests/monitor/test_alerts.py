"""Alerts: the start and end of each of a sensor's alarm episodes, each alert raised once (also
after a restart), the webhook on loopback (retries, no redirects, delivery ledger), and the
fleet's live tables. Also: the one-line message, the chat format, the webhook's secret kept out of
every output whatever the receiver does, and damaged alert files read line by line."""

import io
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from urllib.parse import quote

import pytest

from corvane_kit.monitor import charts
from corvane_kit.monitor.alerts import (
    ALERTS_FILE,
    DELIVERED_FILE,
    AlertError,
    AlertLog,
    alert_events,
    message,
)
from corvane_kit.monitor.assessment import Episode, _episode_contributors
from corvane_kit.monitor.fleet import FleetError, parse_fleet
from corvane_kit.monitor.live_settings import live_settings, webhook_problem
from corvane_kit.platform import parse_time
from monitor_helpers import fleet_text


def window(i, status, kind=None, contributors=""):
    row = {
        "sensor": "s",
        "start": f"2026-03-06 {i:02d}:00:00",
        "end": f"2026-03-06 {i + 1:02d}:00:00",
        "status": status,
        "route": "cleaning",
        "samples": "20",
        "rmse": "0.5",
        "bias": "0.1",
        "error": "",
        "alarm_kind": ("residual" if status == "alarm" else "") if kind is None else kind,
        "contributors": contributors,
    }
    return row


LIMITS = charts.Limits(
    bias_mean=0.0,
    bias_sd=0.1,
    ewma_low=-0.3,
    ewma_high=0.3,
    rmse_mean=0.4,
    rmse_sd=0.05,
    rmse_high=0.55,
    baseline_windows=12,
)


def assessment(rows):
    """What the alerts read of an assessment: rows, each kind's chart states (None for a window
    without figures) and the episodes the charts find in them."""
    flags = {
        kind: [
            None if r["status"] not in ("ok", "alarm") else kind in r["alarm_kind"].split("+") for r in rows
        ]
        for kind in ("residual", "inputs")
    }
    found = [
        Episode(
            kind,
            a,
            b,
            rows[a]["start"],
            rows[b]["end"],
            _episode_contributors(rows[a : b + 1]) if kind == "inputs" else (),
        )
        for kind, f in flags.items()
        for a, b in charts.episodes(f)
    ]
    found.sort(key=lambda e: (e.first, e.kind))
    states = [
        None
        if a is None
        else charts.WindowState(ewma=0.5 if a else 0.05, rmse_out=False, bias_out=a, alarm=a)
        for a in flags["residual"]
    ]
    return SimpleNamespace(
        sensor=SimpleNamespace(name="s"),
        rows=rows,
        episodes=found,
        judged={"residual": states, "inputs": flags["inputs"]},
        states=states,
        limits=LIMITS,
    )


def series(text):
    """'o a f a o' -> windows ok / alarm / failed, one per hour."""
    code = {"o": "ok", "a": "alarm", "f": "failed", "n": "no-data"}
    return [window(i, code[c]) for i, c in enumerate(text.split())]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("o o a a o", [("start", 2), ("end", 4)]),
        ("o a a", [("start", 1)]),  # still in alarm: no end yet
        ("o a f n a o", [("start", 1), ("end", 5)]),  # windows without figures neither end nor start one
        ("a o a o o", [("start", 0), ("end", 1), ("start", 2), ("end", 3)]),
        ("o o o", []),
    ],
)
def test_alerts_at_the_start_and_end_of_each_episode(text, expected):
    rows = series(text)
    found = alert_events(assessment(rows))
    assert [(a["event"], a["time"]) for a in found] == [(e, rows[i]["end"]) for e, i in expected]
    assert all(a["kind"] == "residual" and a["contributors"] == [] for a in found)


def test_alerts_per_kind_name_the_episodes_contributors():
    rows = [
        window(0, "ok", ""),
        window(1, "alarm", "inputs", "TEP.A;TEP.B"),
        window(2, "alarm", "residual+inputs", "TEP.C;TEP.A"),
        window(3, "alarm", "residual"),
        window(4, "ok", ""),
    ]
    found = {
        (a["kind"], a["event"]): (a["episode_start"], a["episode_end"], a["contributors"])
        for a in alert_events(assessment(rows))
    }
    # Ranked over the episode's windows: TEP.A twice, first once; TEP.C first once; TEP.B second.
    inputs = (rows[1]["start"], rows[3]["start"], ["TEP.A", "TEP.C", "TEP.B"])
    residual = (rows[2]["start"], rows[4]["start"], [])
    assert found == {
        ("inputs", "start"): inputs,
        ("inputs", "end"): inputs,
        ("residual", "start"): residual,
        ("residual", "end"): residual,
    }


def kinds(text):
    """'o i r b f n' -> windows ok / inputs alarm / residual alarm / both / failed / no-data."""
    code = {
        "o": ("ok", ""),
        "i": ("alarm", "inputs"),
        "r": ("alarm", "residual"),
        "b": ("alarm", "residual+inputs"),
        "f": ("failed", ""),
        "n": ("no-data", ""),
    }
    return [
        window(i, *code[c], contributors="TEP.CW" if "inputs" in code[c][1] else "")
        for i, c in enumerate(text.split())
    ]


# (kind, event, window of the alert, first window of its episode)
@pytest.mark.parametrize(
    "text, expected",
    [
        # Both charts together: the residual rides in the inputs alerts.
        ("o b b o", [("inputs", "start", 1, 1), ("inputs", "end", 3, 1)]),
        # The residual starting later inside the inputs episode: carried too.
        ("o i b i o", [("inputs", "start", 1, 1), ("inputs", "end", 4, 1)]),
        # Outlasting the inputs episode: its start is raised where the inputs episode ends.
        (
            "o b b r r o",
            [
                ("inputs", "start", 1, 1),
                ("inputs", "end", 3, 1),
                ("residual", "start", 3, 1),
                ("residual", "end", 5, 1),
            ],
        ),
        # A residual episode first: alerted as it starts; the inputs episode alerts of its own.
        (
            "o r b i o",
            [
                ("residual", "start", 1, 1),
                ("inputs", "start", 2, 2),
                ("residual", "end", 3, 1),
                ("inputs", "end", 4, 2),
            ],
        ),
        # Starting in the very window that ends the inputs episode: no inputs episode is open.
        (
            "o i r o",
            [
                ("inputs", "start", 1, 1),
                ("inputs", "end", 2, 1),
                ("residual", "start", 2, 2),
                ("residual", "end", 3, 2),
            ],
        ),
        (
            "o b o r o",
            [
                ("inputs", "start", 1, 1),
                ("inputs", "end", 2, 1),
                ("residual", "start", 3, 3),
                ("residual", "end", 4, 3),
            ],
        ),
        # Windows without figures neither end the inputs episode nor free the residual.
        ("o b f n b o", [("inputs", "start", 1, 1), ("inputs", "end", 5, 1)]),
        ("o b r f r", [("inputs", "start", 1, 1), ("inputs", "end", 2, 1), ("residual", "start", 2, 1)]),
        # Still open: nothing more yet.
        ("o i b b", [("inputs", "start", 1, 1)]),
    ],
)
def test_a_residual_alarm_inside_an_inputs_episode_is_carried_by_it(text, expected):
    rows = kinds(text)
    found = alert_events(assessment(rows))

    def order(a):
        return a["time"], a["kind"], a["event"]

    assert sorted((a["kind"], a["event"], a["time"], a["episode_start"]) for a in found) == sorted(
        (k, e, rows[i]["end"], rows[f]["start"]) for k, e, i, f in expected
    ), sorted(found, key=order)
    # As the windows arrive one by one, an alert once raised is raised the same (id and window).
    final = {a["id"]: (a["time"], a["kind"]) for a in found}
    for n in range(1, len(rows)):
        for a in alert_events(assessment(rows[:n])):
            assert final.get(a["id"]) == (a["time"], a["kind"]), (n, a["id"])


def test_inputs_alerts_carry_the_residual_state_and_figures():
    rows = kinds("o b b r r o")
    rows[1]["bias"] = "0.7"
    found = {(a["kind"], a["event"]): a for a in alert_events(assessment(rows))}
    start, end = found["inputs", "start"]["residual"], found["inputs", "end"]["residual"]
    assert start == {
        "in_alarm": True,
        "since": rows[1]["start"],
        "bias": 0.7,
        "rmse": 0.5,
        "ewma": 0.5,
        "ewma_low": -0.3,
        "ewma_high": 0.3,
        "rmse_high": 0.55,
    }
    # At the end of the inputs episode the residual is still in alarm: its own alert follows.
    assert end["in_alarm"] is True and end["since"] == rows[1]["start"] and end["bias"] == 0.1
    assert found["residual", "start"]["carried_by"] == rows[1]["start"]
    assert found["residual", "start"]["window"]["start"] == rows[3]["start"]
    # The residual back in control before the inputs: the end alert tells it was in alarm.
    ended = {(a["kind"], a["event"]): a for a in alert_events(assessment(kinds("o b i o")))}
    assert ended["inputs", "end"]["residual"]["in_alarm"] is False
    assert ended["inputs", "end"]["residual"]["since"] == kinds("o b i o")[1]["start"]
    # Never in alarm: nothing carried; a residual alert without an inputs episode: carried by none.
    plain = {(a["kind"], a["event"]): a for a in alert_events(assessment(kinds("o i o r o")))}
    assert plain["inputs", "start"]["residual"] is None and plain["inputs", "end"]["residual"] is None
    assert plain["residual", "start"]["carried_by"] is None


def test_a_ledger_from_before_the_carried_residual_resumes(tmp_path):
    # Written when every residual episode alerted at its start: the ids are the same, so a
    # restart raises nothing twice and only what is still due.
    rows = kinds("o b b r r o")
    old = [
        {
            "id": f"s/{k}/{rows[1]['start']}/start",
            "event": "start",
            "kind": k,
            "sensor": "s",
            "time": rows[1]["end"],
        }
        for k in ("inputs", "residual")
    ]
    (tmp_path / ALERTS_FILE).write_text("".join(json.dumps(a) + "\n" for a in old))
    fresh = AlertLog(tmp_path).update([assessment(rows)])
    assert [(a["kind"], a["event"]) for a in fresh] == [("inputs", "end"), ("residual", "end")]
    lines = [json.loads(x)["id"] for x in (tmp_path / ALERTS_FILE).read_text().splitlines()]
    assert len(lines) == len(set(lines)) == 4


def test_each_alert_once_also_after_a_restart(tmp_path):
    rows = series("o a a o")
    log = AlertLog(tmp_path)
    first = log.update([assessment(rows)])
    assert [(a["event"], a["time"], a["episode_start"]) for a in first] == [
        ("start", "2026-03-06 02:00:00", "2026-03-06 01:00:00"),
        ("end", "2026-03-06 04:00:00", "2026-03-06 01:00:00"),
    ]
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
        self.answers, self.posts, self.redirected, self.headers = list(answers), [], [], []
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.path == "/moved":
                    receiver.redirected.append(body)
                    status = 200
                else:
                    receiver.posts.append((json.loads(body), self.headers["Idempotency-Key"]))
                    receiver.headers.append(dict(self.headers))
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
    assert [p[0]["id"] for p in receiver.posts][len(answers) :] == ids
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


@pytest.mark.parametrize(
    "url, fault",
    [
        ("https://alerts.example/hook", None),
        ("http://127.0.0.1:8080/x?y=1", None),
        ("ftp://alerts.example/hook", "only http"),
        ("file:///etc/passwd", "only http"),
        ("http:///nohost", "no host"),
        ("http://user:secret@alerts.example/", "credentials"),
        ("http://alerts.example:99999/", "not a URL"),
        ("", "must be"),
    ],
)
def test_webhook_urls(url, fault):
    problem = webhook_problem(url)
    assert (problem is None) if fault is None else (fault in problem)


@pytest.mark.parametrize(
    "tables, fault",
    [
        ('[alerts]\nwebhook = "gopher://x/"\n', "[alerts]: webhook"),
        ("[alerts]\nwebhook_timeout = 0\n", "webhook_timeout"),
        ('[alerts]\nhook = "http://x/"\n', "unknown key 'hook'"),
        ('[follow]\ngrace = "soon"\n', "[follow]: grace"),
        ('[follow]\nbaseline_plant = "tep:nope"\n', "baseline_plant"),
    ],
)
def test_live_tables_are_checked(tables, fault):
    with pytest.raises(FleetError) as e:
        parse_fleet(tables + fleet_text())
    assert any(fault in p for p in e.value.problems)


def test_live_tables_are_read():
    fleet = parse_fleet(
        '[follow]\nbaseline_plant = "debutanizer"\ngrace = "90s"\n'
        '[alerts]\nwebhook = "http://127.0.0.1:1/h"\nwebhook_timeout = 2\n' + fleet_text()
    )
    assert (
        fleet.live.baseline_plant,
        fleet.live.grace_ms,
        fleet.live.webhook,
        fleet.live.webhook_timeout,
    ) == ("debutanizer", 90_000, "http://127.0.0.1:1/h", 2.0)


def test_alerts_wait_for_a_gap_left_by_a_killed_batch(tmp_path):
    # A monitor killed inside a batch can leave window 2 unstored while 3 and 4 are: the alarm
    # then seems to start at 3. Raised from that, its alert would carry an episode start that
    # moves once the catch-up stores window 2; held back, the ledger gets the final alert only.
    from corvane_kit.monitor.follow import first_gaps

    hour = 3_600_000
    origin = parse_time("2026-03-06 00:00:00")
    sensor = SimpleNamespace(
        name="s", window_ms=hour, windows=lambda f, t: [(a, a + hour) for a in range(f, t - hour + 1, hour)]
    )
    full = series("o o a a a o")
    with_gap = [r for i, r in enumerate(full) if i != 2]
    partial, complete = assessment(with_gap), assessment(full)
    partial.sensor = complete.sensor = sensor
    assert first_gaps([partial], origin) == {"s": parse_time(full[2]["start"])}
    assert first_gaps([complete], origin) == {}
    log = AlertLog(tmp_path)
    assert log.update([partial], origin, before=first_gaps([partial], origin)) == []
    raised = log.update([complete], origin, before=first_gaps([complete], origin))
    assert [(a["event"], a["episode_start"]) for a in raised] == [
        ("start", full[2]["start"]),
        ("end", full[2]["start"]),
    ]
    # Without holding back, the gap's alert is raised with the start that later moves.
    eager = AlertLog(tmp_path / "eager")
    eager.update([partial], origin)
    assert {a["episode_start"] for a in eager.update([complete], origin) + eager.alerts} == {
        full[2]["start"],
        full[3]["start"],
    }


@pytest.mark.parametrize(
    "text, names, event, message",
    [
        (
            "o i i",
            "A;B",
            "start",
            "s: inputs alarm since 2026-03-06 01:00:00 (A, B); decided by the "
            "window 2026-03-06 01:00:00 to 2026-03-06 02:00:00",
        ),
        (
            "o b b",
            "A",
            "start",
            "s: inputs alarm since 2026-03-06 01:00:00 (A); residual also in "
            "alarm; decided by the window 2026-03-06 01:00:00 to 2026-03-06 02:00:00",
        ),
        (
            "o r r o",
            "",
            "start",
            "s: residual alarm since 2026-03-06 01:00:00; decided by the window "
            "2026-03-06 01:00:00 to 2026-03-06 02:00:00",
        ),
        (
            "o r r o",
            "",
            "end",
            "s: residual alarm over at 2026-03-06 03:00:00 (since 2026-03-06 "
            "01:00:00); decided by the window 2026-03-06 03:00:00 to 2026-03-06 04:00:00",
        ),
    ],
)
def test_an_alert_says_itself_in_one_line(text, names, event, message):
    rows = kinds(text)
    for r in rows:
        if "inputs" in r["alarm_kind"]:
            r["contributors"] = names
    found = [a for a in alert_events(assessment(rows)) if a["event"] == event]
    assert found[0]["message"] == message
    # The episode's start the message gives is the one the page and the ledger give.
    assert f"since {found[0]['episode_start']}" in message


def test_a_message_names_three_contributors_at_most():
    alert = {
        "sensor": "purge_B",
        "kind": "inputs",
        "event": "start",
        "episode_start": "2026-03-06 14:00:00",
        "contributors": ["REACTOR_COOLING_WATER_VALVE", "B", "C", "D"],
        "window": {"start": "2026-03-06 14:00:00", "end": "2026-03-06 16:00:00"},
    }
    assert message(alert) == (
        "purge_B: inputs alarm since 2026-03-06 14:00:00 "
        "(REACTOR_COOLING_WATER_VALVE, B, C, ...); decided by the window "
        "2026-03-06 14:00:00 to 2026-03-06 16:00:00"
    )


def test_a_chat_webhook_gets_the_message_and_the_page(tmp_path):
    rows = series("o a a")
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url, timeout=2.0, format="text", page="http://127.0.0.1:8050/")
        raised = log.update([assessment(rows)])
        assert wait_until(lambda: len(receiver.posts) == 1)
        log.close()
    assert receiver.posts[0][0] == {"text": f"{raised[0]['message']} <http://127.0.0.1:8050/>"}
    # Names that chat services would read as markup or a mention are sent as text.
    hostile = assessment(series("o a a"))
    hostile.sensor = SimpleNamespace(name="<!channel>&<b>")
    with Receiver() as receiver:
        log = AlertLog(tmp_path / "hostile", receiver.url, timeout=2.0, format="text")
        log.update([hostile])
        assert wait_until(lambda: len(receiver.posts) == 1)
        log.close()
    text = receiver.posts[0][0]["text"]
    assert text.startswith("&lt;!channel&gt;&amp;&lt;b&gt;: residual alarm since ")
    assert "<" not in text and ">" not in text
    # The ledger keeps the whole alert, the page's address in it.
    kept = json.loads((tmp_path / ALERTS_FILE).read_text().splitlines()[0])
    assert kept["page"] == "http://127.0.0.1:8050/" and kept["message"] == raised[0]["message"]


def test_the_format_key_is_checked():
    assert (
        parse_fleet(
            '[alerts]\nwebhook = "http://127.0.0.1:1/h"\nformat = "text"\n' + fleet_text()
        ).live.webhook_format
        == "text"
    )
    with pytest.raises(FleetError) as e:
        parse_fleet('[alerts]\nformat = "html"\n' + fleet_text())
    assert any("[alerts]: format must be one of 'json', 'text'" in p for p in e.value.problems)


SECRET_PATH, SECRET_QUERY = "hook/TOKEN123", "key=SECRET456"


class Listener:
    """A receiver that misbehaves: `hangs` accepts and never answers, `drops` closes each
    connection at once, `errors` answers 500 with the URL echoed in the body."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.behaviour == "hangs":
                self.held.append(conn)
                continue
            if self.behaviour == "errors":
                request = conn.recv(65536)
                body = request.split(b"\r\n")[0]
                conn.sendall(b"HTTP/1.1 500 Oops\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            conn.close()

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


@pytest.mark.parametrize("behaviour", ["down", "hangs", "drops", "errors", "bad header"])
def test_the_webhook_secret_is_in_no_output(tmp_path, capsys, behaviour):
    listener = None if behaviour in ("down", "bad header") else Listener(behaviour)
    port = listener.port if listener else free_port_closed()
    url = f"http://127.0.0.1:{port}/{SECRET_PATH}?{SECRET_QUERY}"
    # A value the HTTP client refuses, and names in its error, when it is not checked before.
    header = "Bearer HDRSECRET789" + ("\n" if behaviour == "bad header" else "")
    stream = io.StringIO()
    try:
        log = AlertLog(tmp_path, url, timeout=0.5, err=stream, headers=[("Authorization", header)])
        log.update([assessment(series("o a a o"))])
        # Tried twice at least: the first failure and its retry, each said in a line.
        assert wait_until(lambda: stream.getvalue().count("not delivered") >= 2)
        log.close(wait=0.1)
    finally:
        if listener:
            listener.close()
    out = capsys.readouterr()
    err = stream.getvalue() + out.out + out.err
    assert f"webhook http://127.0.0.1:{port}: alert " in err
    written = b"".join(p.read_bytes() for p in tmp_path.rglob("*") if p.is_file())
    for secret in ("TOKEN123", "SECRET456", "HDRSECRET789"):
        assert secret not in err and secret.encode() not in written
    assert log.sender.delivered == 0


def free_port_closed() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    "url",
    [
        f"ftp://alerts.example/{SECRET_PATH}?{SECRET_QUERY}",
        f"http://alerts.example:99999/{SECRET_PATH}?{SECRET_QUERY}",
        f"http://user:pass@alerts.example/{SECRET_PATH}",
        f"http://alerts.example/{SECRET_PATH}?{SECRET_QUERY} x",
    ],
)
def test_a_refused_webhook_url_is_not_shown(url):
    problems = []
    live_settings({"alerts": {"webhook": url}}, problems)
    assert problems and not any(s in p for p in problems for s in ("TOKEN123", "SECRET456", "pass"))


def test_a_damaged_alert_file_is_read_line_by_line(tmp_path, capsys):
    rows = series("o a a o")
    good = alert_events(assessment(rows))
    (tmp_path / ALERTS_FILE).write_bytes(
        json.dumps(good[0]).encode()
        + b"\n"
        + b'{"a": 1}\n'
        + b"not json\n"
        + b'{"id": "s/x\xff\xfe/start"}\n'
        + b"[1, 2]\n"
        + b'{"id": 5}\n'
        + json.dumps(good[1]).encode()
        + b"\n"
    )
    (tmp_path / DELIVERED_FILE).write_bytes(b'{"id": null}\n\xff\n')
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url, timeout=2.0)
        err = capsys.readouterr().err.splitlines()
        path = tmp_path / ALERTS_FILE
        assert err == [
            f"corvane-kit monitor: {path} line 2: no alert id; skipped",
            f"corvane-kit monitor: {path} line 3: not JSON; skipped",
            f"corvane-kit monitor: {path} line 4: not UTF-8 text; skipped",
            f"corvane-kit monitor: {path} line 5: not a JSON object; skipped",
            f"corvane-kit monitor: {path} line 6: no alert id; skipped",
            f"corvane-kit monitor: {tmp_path / DELIVERED_FILE} line 1: no alert id; skipped",
            f"corvane-kit monitor: {tmp_path / DELIVERED_FILE} line 2: not UTF-8 text; skipped",
        ]
        # The readable alerts are delivered (none was), none is raised again.
        assert wait_until(lambda: len(receiver.posts) == 2)
        assert log.update([assessment(rows)]) == []
        log.close()
    assert [p[0]["id"] for p in receiver.posts] == [a["id"] for a in good]


def test_a_sensor_name_beyond_ascii_is_delivered_once(tmp_path):
    a = assessment(series("o a a o"))
    a.sensor = SimpleNamespace(name="débit-ø€")
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url, timeout=2.0)
        raised = log.update([a])
        assert wait_until(lambda: len(receiver.posts) == 2)
        log.close()
        again = AlertLog(tmp_path, receiver.url, timeout=2.0)
        assert again.update([a]) == []
        again.close(wait=0.3)
    assert [key for _, key in receiver.posts] == [quote(x["id"], safe=" /:-") for x in raised]
    assert [body["id"] for body, _ in receiver.posts] == [x["id"] for x in raised]


def test_a_ledger_that_cannot_be_written_is_said_and_delivery_goes_on(tmp_path, capsys):
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url + "?" + SECRET_QUERY, timeout=2.0)
        (tmp_path / DELIVERED_FILE).mkdir()  # the ledger cannot be written
        log.update([assessment(series("o a a"))])
        assert wait_until(lambda: log.sender.delivered == 1)
        log.update([assessment(series("o a a o"))])  # the run goes on
        log.close()
    assert log.sender.failure is None and len(receiver.posts) == 2
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 2 and all(
        f"delivery ledger {tmp_path / DELIVERED_FILE}" in line
        and "may be delivered again after a restart" in line
        for line in lines
    )
    assert "token123" not in "".join(lines) and "SECRET456" not in "".join(lines)


def test_a_webhook_that_cannot_go_on_ends_the_run_with_one_line(tmp_path, capsys, monkeypatch):
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url + "?" + SECRET_QUERY, timeout=2.0)

        def broken(alert):
            raise RuntimeError(f"cannot post to {receiver.url}?{SECRET_QUERY}")

        monkeypatch.setattr(log.sender, "_post", broken)
        log.update([assessment(series("o a a"))])
        assert wait_until(lambda: log.sender.failure is not None)
        with pytest.raises(AlertError) as e:
            log.update([assessment(series("o a a o"))])
        log.close()
    assert "webhook http://127.0.0.1:" in str(e.value) and "\n" not in str(e.value)
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "stopped" in err
    assert "token123" not in err + str(e.value) and "SECRET456" not in err + str(e.value)


def test_the_fleet_headers_go_with_each_post_and_are_never_shown(tmp_path, monkeypatch):
    monkeypatch.setenv("CORVANE_TEST_ALERT_TOKEN", "hdr-secret-42")
    fleet = parse_fleet(
        '[alerts]\nwebhook = "http://127.0.0.1:1/h"\n'
        'headers = {Authorization = "Bearer ${CORVANE_TEST_ALERT_TOKEN}", X-Site = "a"}\n' + fleet_text()
    )
    assert "hdr-secret-42" not in repr(fleet.live) and "hdr-secret-42" not in repr(fleet)
    with Receiver() as receiver:
        log = AlertLog(tmp_path, receiver.url, timeout=2.0, headers=fleet.live.webhook_headers)
        log.update([assessment(series("o a a"))])
        assert wait_until(lambda: len(receiver.posts) == 1)
        log.close()
    assert receiver.headers[0]["Authorization"] == "Bearer hdr-secret-42"
    assert receiver.headers[0]["X-Site"] == "a"


@pytest.mark.parametrize(
    "table, fault",
    [
        (
            '{Authorization = "Bearer ${CORVANE_NO_SUCH_VARIABLE}"}',
            "Authorization names CORVANE_NO_SUCH_VARIABLE, not set in the environment",
        ),
        ('{Content-Type = "text/plain"}', "Content-Type is set by the monitor itself"),
        ('{"X Bad" = "v"}', "'X Bad' is not a header name"),
        ('{X-Key = "topsecret\\u0007"}', "X-Key: its value must be one line of printable ASCII"),
        ("{X-Key = 5}", "X-Key must be text"),
        ('"Bearer topsecret"', "must be a table"),
    ],
)
def test_the_fleet_headers_are_checked_without_showing_a_value(table, fault):
    with pytest.raises(FleetError) as e:
        parse_fleet(f"[alerts]\nheaders = {table}\n" + fleet_text())
    assert any(fault in p for p in e.value.problems), e.value.problems
    assert not any("topsecret" in p for p in e.value.problems)
