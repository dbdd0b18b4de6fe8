"""The live report page in a real headless Chromium: it loads, shows every sensor, and a window
stored after it loaded appears on it without a reload."""

import json
import urllib.request

import numpy as np
import pytest

from browser import chromium_page
from corvane_kit.monitor import dashboard
from corvane_kit.monitor.dashboard import Dashboard, parse_address
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.monitor.live_example import write_live_fleet
from corvane_kit.monitor.store import WindowStore
from corvane_kit.platform import format_time, parse_time
from system_packages import needs

HOUR_MS = 3_600_000
LIVE = parse_time("2026-03-06 12:00:00")


@pytest.fixture
def results(tmp_path):
    """A live fleet and its output folder holding the baseline windows and two live ones."""
    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1"))
    store = WindowStore(tmp_path / "out")
    rng = np.random.default_rng(5)
    for s in fleet.sensors:
        starts = [a for a, _ in s.windows(LIVE, LIVE + 4 * HOUR_MS)]
        for a in starts:
            store.append(
                window_row(s.name, a, 0.5 + 0.05 * rng.standard_normal(), 0.05 * rng.standard_normal())
            )
    store.close()
    return fleet, tmp_path / "out"


def window_row(sensor, start, rmse, bias):
    return {
        "sensor": sensor,
        "start": format_time(start),
        "end": format_time(start + 2 * HOUR_MS),
        "route": "cleaning",
        "samples": 24,
        "spe": 0.05,
        "rmse": rmse,
        "mae": rmse * 0.8,
        "bias": bias,
        "r2": 0.5,
        "status": "ok",
        "error": "",
    }


@needs("chromium")
def test_the_page_shows_every_sensor_and_a_new_window_without_a_reload(results):
    fleet, out = results
    with Dashboard(fleet, out) as page, chromium_page() as browser:
        browser.goto(page.url)
        names = [s.name for s in fleet.sensors]
        for n in names:
            browser.wait_for_selector(f"[id={json.dumps(n)}]", state="attached", timeout=60_000)
        table = browser.evaluate("document.querySelector('#live table').innerText")
        assert all(n in table for n in names)
        new = format_time(LIVE + 4 * HOUR_MS)
        marker = f'[data-window="feed_A {new}"]'
        assert browser.query_selector(marker) is None
        loaded = browser.evaluate("performance.timeOrigin")
        store = WindowStore(out)
        store.append(window_row("feed_A", LIVE + 4 * HOUR_MS, 0.55, 0.01))
        store.close()
        browser.wait_for_selector(marker, state="attached", timeout=60_000)
        # Not reloaded: the page that shows the window is the one that was loaded.
        assert browser.evaluate("performance.timeOrigin") == loaded


def test_the_state_answer_carries_the_body_only_when_it_moved(results, monkeypatch):
    fleet, out = results
    monkeypatch.setattr(dashboard, "ROWS_CHUNK", 300)  # /windows.json in many writes
    with Dashboard(fleet, out) as page:

        def state(v):
            with urllib.request.urlopen(f"{page.url}state?v={v}", timeout=10) as answer:
                return json.load(answer)

        first = state("")
        assert "feed_A" in first["body"]
        assert "body" not in state(first["version"])
        WindowStore(out).append(window_row("purge_B", LIVE + 4 * HOUR_MS, 0.4, 0.0))
        moved = state(first["version"])
        assert (
            moved["version"] != first["version"]
            and f"purge_B {format_time(LIVE + 4 * HOUR_MS)}" in moved["body"]
        )
        with urllib.request.urlopen(f"{page.url}windows.json", timeout=10) as answer:
            rows = json.load(answer)
        assert len(rows) == sum(len(s.windows(LIVE, LIVE + 4 * HOUR_MS)) for s in fleet.sensors) + 1
        assert rows == dashboard.read_rows(out)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("127.0.0.1:8050", ("127.0.0.1", 8050)),
        ("[::1]:0", ("::1", 0)),
        ("localhost", None),
        (":80", None),
        ("127.0.0.1:http", None),
        ("127.0.0.1:70000", None),
    ],
)
def test_serve_report_addresses(text, expected):
    if expected is None:
        with pytest.raises(ValueError, match="HOST:PORT"):
            parse_address(text)
    else:
        assert parse_address(text) == expected


@pytest.mark.parametrize(
    "residual, shown",
    [
        ({"in_alarm": True, "since": "2026-03-06 12:00:00"}, "inputs (+ residual)"),
        ({"in_alarm": False, "since": "2026-03-06 12:00:00"}, "inputs"),
        (None, "inputs"),
        ("missing", "inputs"),  # a line written before alerts carried the residual
    ],
)
def test_an_inputs_alert_says_when_it_carries_a_residual_alarm(results, residual, shown):
    import re

    from corvane_kit.monitor.alerts import ALERTS_FILE
    from corvane_kit.monitor.dashboard import render

    fleet, out = results
    alert = {
        "id": "feed_A/inputs/2026-03-06 12:00:00/start",
        "time": "2026-03-06 14:00:00",
        "sensor": "feed_A",
        "kind": "inputs",
        "event": "start",
        "contributors": ["TEP.X"],
    }
    if residual != "missing":
        alert["residual"] = residual
    (out / ALERTS_FILE).write_text(json.dumps(alert) + "\n")
    row = re.search(r'<tr data-alert="[^"]*">(.*?)</tr>', render(fleet, out)).group(1)
    assert re.findall(r"<td>(.*?)</td>", row)[2] == shown


def test_the_live_page_shows_the_limits_pooled_from_the_normal_data(results):
    # The alerts judge by the limits pooled with the normal windows the run cached; the page
    # must show those limits, not the baseline's alone.
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.dashboard import render

    fleet, out = results
    key = normal_windows.figures_key
    platform = normal_windows.platform_key(fleet)
    figures = normal_windows.NormalFigures(("x",), (0.1, -0.2, 0.05), (0.4, 0.6, 0.5))
    assert "pooled with" not in render(fleet, out)
    normal_windows.write_cache(
        out, {key(s, src, platform): figures for s in fleet.sensors for src in s.inputs.normal}
    )
    page = render(fleet, out)
    n = 3 * len(fleet.sensors[0].inputs.normal)
    assert page.count(f"pooled with {n} windows of normal data") == len(fleet.sensors)


def test_the_live_page_names_a_sensor_evaluated_through_tensorflow_and_why(results):
    from corvane_kit.monitor.dashboard import render

    fleet, out = results
    first = fleet.sensors[0].name
    line = "evaluated through TensorFlow (clean_main): layer 'dense' (Dense): activation 'relu6'"
    page = render(fleet, out, routes={first: line.split(": ", 1)[1]})
    section = page.split(f'id="{first}"', 1)[1].split("<h2", 1)[0]
    assert page.count("evaluated through TensorFlow") == 1 and line.replace("'", "&#39;") in section
    _, body = Dashboard(fleet, out).state()  # the shipped documents take the native route
    assert "evaluated through TensorFlow" not in body


def test_an_alert_shows_its_episodes_start_and_the_window_that_decided_it(results):
    import re

    from corvane_kit.monitor.alerts import ALERTS_FILE
    from corvane_kit.monitor.dashboard import render

    fleet, out = results
    alert = {
        "id": "feed_A/inputs/2026-03-06 14:00:00/start",
        "time": "2026-03-06 18:00:00",
        "sensor": "feed_A",
        "kind": "inputs",
        "event": "start",
        "contributors": ["TEP.X"],
        "episode_start": "2026-03-06 14:00:00",
        "window": {"start": "2026-03-06 16:00:00", "end": "2026-03-06 18:00:00"},
    }
    (out / ALERTS_FILE).write_text(json.dumps(alert) + "\n")
    page = render(fleet, out)
    assert "<th>since</th>" in page and "<th>decided by the window</th>" in page
    row = re.search(r'<tr data-alert="[^"]*">(.*?)</tr>', page).group(1)
    cells = re.findall(r"<td[^>]*>(.*?)</td>", row)
    assert cells[0] == "2026-03-06 14:00"
    assert cells[4] == "2026-03-06 16:00 to 2026-03-06 18:00"


@pytest.mark.parametrize(
    "count, says",
    [(0, "; 0 alert(s)."), (20, "; 20 alert(s)."), (21, "; more than 20 alerts, the latest 20 listed.")],
)
def test_the_page_lists_the_latest_alerts_and_says_when_there_are_more(results, count, says):
    import re

    from corvane_kit.monitor.alerts import ALERTS_FILE
    from corvane_kit.monitor.dashboard import ALERTS_SHOWN, render

    fleet, out = results
    alerts = [
        {"id": f"a{k}", "time": "2026-03-06 14:00:00", "sensor": "feed_A", "kind": "inputs", "event": "start"}
        for k in range(count)
    ]
    (out / ALERTS_FILE).write_text("".join(json.dumps(a) + "\n" for a in alerts))
    body = render(fleet, out)
    assert says in body
    listed = re.findall(r'<tr data-alert="([^"]*)">', body)
    assert listed == [f"a{k}" for k in reversed(range(max(0, count - ALERTS_SHOWN), count))]
