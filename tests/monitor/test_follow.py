"""`monitor --follow` against a living TEP plant: the baseline from the normal record first, then
every window once as it closes, through SIGKILLs of the whole monitor (workers included) and
restarts; alerts once; and, with the input checks of the monitor, the reactor cooling-water fault
named in an inputs alert of every sensor."""

import json
import re
import signal
import time

import pytest

from corvane_kit.monitor.alerts import alert_events
from corvane_kit.monitor.assessment import assess
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.monitor.live_example import write_live_fleet
from corvane_kit.monitor.normal_windows import of_folder
from corvane_kit.monitor.store import COLUMNS, StoreReader
from corvane_kit.platform import SimulatedPlatform, format_time, parse_time
from corvane_kit.tep.live import LivePlant
from corvane_kit.tep.records import QUICK_NORMAL_RECORDS
from live_run import FollowProcess, Watcher, read_alerts, read_windows, step_plant
from sanitizer_run import UNDER_ASAN
from waiting import SteppedClock, wait_until

HOUR_MS = 3_600_000
SPEED = 900  # on the wall clock, plant seconds per second: one plant hour in 4 s
ONSET_H = 2  # idv_04 (reactor cooling-water inlet temperature step)
LAST_H = 14  # windows ending by this plant hour are awaited
# Bounds of the waits for the monitor (a start imports TensorFlow and starts a cluster; the
# ASan runtime and other tests' workers slow both): generous, as a wait that ends early fails.
START_WAIT_S = 600
CATCH_UP_WAIT_S = 600


@pytest.fixture(
    scope="module",
    params=["stepped", pytest.param("wall", marks=pytest.mark.e2e)],
)
def live_run(request, tmp_path_factory):
    """The run: the monitor started, killed twice (SIGKILL) and restarted, until every window to
    plant hour LAST_H is stored. Gives the folder, the fleet and when each row was first seen.

    "stepped": the plant's clock stands until the test moves it to the next kill's hour, so each
    kill falls after the windows before it were stored however slow the machine. "wall": the
    plant runs at SPEED on the wall clock and the monitor keeps up with it (end-to-end)."""
    if request.param == "wall" and UNDER_ASAN:
        pytest.skip(
            f"the living plant runs at {SPEED}x the wall clock; the monitor under the ASan runtime falls behind it"
        )
    base = tmp_path_factory.mktemp("follow")
    if request.param == "stepped":
        clock = SteppedClock()
        plant = LivePlant(speed=3600, disturbances=[("idv_04", ONSET_H)], seed=3, clock=clock)

        def advance(plant_ms):
            step_plant(plant, clock, plant_ms)
    else:
        plant = LivePlant(speed=SPEED, disturbances=[("idv_04", ONSET_H)], seed=3)

        def advance(plant_ms):
            pass  # the wall clock moves the plant

    out = base / "out"
    log = base / "monitor.log"
    with SimulatedPlatform(plant.data) as platform, Watcher(out) as watcher:
        seen = watcher.rows
        # A quick first start: the normal windows on a 1-hour grid are twice as many.
        fleet_path = write_live_fleet(
            base / "fleet",
            platform.ulo_ip,
            platform.clean_ip,
            baseline_h=(12, 24),
            window="1h",
            normal=QUICK_NORMAL_RECORDS,
        )
        fleet = load_fleet(fleet_path)
        monitor = FollowProcess(fleet_path, out, log, scratch=base / "tmp")

        def running():
            assert monitor.proc.poll() is None, log.read_text()
            return True

        def following(starts):
            """Waits until the monitor's `starts`-th start follows the clock (the first one has
            then taken its origin from it)."""
            wait_until(
                lambda: running() and log.read_text().count("following since") >= starts,
                START_WAIT_S,
                lambda: f"start {starts} not following: {log.read_text()}",
            )

        def settled():
            """Every alert the stored windows call for is raised and its line printed: a kill then
            falls between batches (with the plant standing, nothing runs until the clock moves),
            not between an alert's entry in the ledger and its line."""
            origin = json.loads((out / "follow-state.json").read_text())["origin"]
            return _alerts_caught_up(out, fleet, origin) and _alert_lines_printed(out, log)

        try:
            with plant:
                monitor.start()
                kills = []
                for kill_at_h in (5, 9):
                    following(len(kills) + 1)
                    at = plant.serving_ms + kill_at_h * HOUR_MS
                    advance(at)
                    # Kill once a live window has been stored since the last start.
                    wait_until(
                        lambda at=at: (
                            running()
                            and plant.now_ms() >= at
                            and _live_rows(seen, plant, kills)
                            and settled()
                        ),
                        START_WAIT_S,
                        lambda h=kill_at_h: f"no live window stored by plant hour {h}: {log.read_text()}",
                        interval=0.2,
                    )
                    monitor.kill()
                    kills.append(time.monotonic())
                    monitor.start()
                following(len(kills) + 1)
                # From the origin the first start took from the plant's clock, every window.
                advance(plant.serving_ms + (LAST_H + 1) * HOUR_MS)
                origin = json.loads((out / "follow-state.json").read_text())["origin"]
                expected = {
                    (s.name, format_time(a))
                    for s in fleet.sensors
                    for a, _ in s.windows(origin, plant.serving_ms + LAST_H * HOUR_MS)
                    if a >= origin
                }
                wait_until(
                    lambda: running() and expected <= set(seen),
                    CATCH_UP_WAIT_S,
                    lambda: f"windows not stored: {sorted(expected - set(seen))[:5]}: {log.read_text()}",
                )
                # A stop right after a batch's rows leaves its alerts to the next start: wait for
                # them before the last stop.
                wait_until(
                    lambda: running() and _alerts_caught_up(out, fleet, origin),
                    CATCH_UP_WAIT_S,
                    lambda: f"alerts not raised: {log.read_text()}",
                    interval=0.2,
                )
                # The last stop as Ctrl-C gives it: SIGINT to the whole process group.
                before_stop = log.stat().st_size
                monitor.kill(signal.SIGINT)
                stopped = monitor.proc.returncode
        finally:
            if monitor.proc is not None and monitor.proc.poll() is None:
                monitor.kill()
    return {
        "clock": request.param,
        "out": out,
        "fleet": fleet,
        "plant": plant,
        "seen": seen,
        "kills": kills,
        "expected": expected,
        "log": log.read_text(),
        "stop": (log.read_bytes()[before_stop:].decode(), stopped),
        "scratch": sorted(p.name for p in (base / "tmp").glob("corvane-monitor-*")),
    }


def test_the_scratch_folders_of_killed_runs_are_removed_by_the_next(live_run):
    # Two starts were SIGKILLed with their cluster; the last one ended by Ctrl-C.
    assert live_run["scratch"] == []


def test_the_report_covers_every_window_since_the_origin(live_run):
    # Each batch plans only its own windows; the report it writes still spans the whole follow.
    html = (live_run["out"] / "report.html").read_text()
    first, last = (
        parse_time(t if len(t) == 19 else t + ":00")
        for t in re.search(
            r"span (\d{4}-\d\d-\d\d \d\d:\d\d(?::\d\d)?) to (\d{4}-\d\d-\d\d \d\d:\d\d(?::\d\d)?)", html
        ).groups()
    )
    origin = json.loads((live_run["out"] / "follow-state.json").read_text())["origin"]
    assert first == origin
    planned, before, run = map(
        int, re.search(r"(\d+) windows \((\d+) from earlier runs, (\d+) this run", html).groups()
    )
    assert planned == sum(s.count_windows(origin, last) for s in live_run["fleet"].sensors)
    assert before + run == planned  # every window to the span's end stored by then


def _called_for(out, fleet, origin) -> set[str]:
    """The ids of the alerts the stored windows call for (the store's: windows.csv takes a
    batch's rows at its end)."""
    with StoreReader(out) as reader:
        rows = list(reader.rows())
    normal = of_folder(fleet, out)  # the residual limits' normal figures the run pooled
    return {
        a["id"]
        for s in fleet.sensors
        for a in alert_events(
            assess(s, [r for r in rows if r["sensor"] == s.name], normal.get(s.name)), origin
        )
    }


def _alerts_caught_up(out, fleet, origin) -> bool:
    ledger = out / "alerts.jsonl"
    raised = {json.loads(x)["id"] for x in ledger.read_text().splitlines()} if ledger.exists() else set()
    return _called_for(out, fleet, origin) <= raised


def _alert_lines_printed(out, log) -> bool:
    text = log.read_text()
    return all(f"alert: {a['message']}\n" in text for a in read_alerts(out / "alerts.jsonl"))


def _live_rows(seen, plant, kills):
    after = kills[-1] if kills else 0
    # The watcher's thread adds rows meanwhile: a copy (made in one step, under the interpreter
    # lock) is iterated, not the dict itself.
    return any(t > after and parse_time(k[1]) >= plant.serving_ms for k, t in list(seen.items()))


def test_every_window_once_through_kills_and_restarts(live_run):
    out, fleet, plant = live_run["out"], live_run["fleet"], live_run["plant"]
    rows = read_windows(out / "windows.csv")
    keys = [(r["sensor"], r["start"]) for r in rows]
    assert len(keys) == len(set(keys)), "a window stored twice"
    assert live_run["expected"] <= set(keys), live_run["log"]
    baseline = {(s.name, format_time(a)) for s in fleet.sensors for a, _ in s.windows(0, 0)}
    assert baseline <= set(keys)
    origin = json.loads((out / "follow-state.json").read_text())["origin"]
    assert plant.serving_ms <= origin < plant.serving_ms + 4 * HOUR_MS
    # Nothing before the origin except the baseline; no live window missed from the origin on.
    assert all(k in baseline or parse_time(k[1]) >= origin for k in keys)
    assert all(r["status"] in ("ok", "alarm") for r in rows), [r["error"] for r in rows if r["error"]]
    assert live_run["log"].count("following since") == 3
    # Each alert once, and exactly the alerts the stored windows call for.
    alerts = (
        [json.loads(x) for x in (out / "alerts.jsonl").read_text().splitlines()]
        if (out / "alerts.jsonl").exists()
        else []
    )
    ids = [a["id"] for a in alerts]
    assert len(ids) == len(set(ids))
    assert set(ids) == _called_for(out, fleet, origin)
    if live_run["clock"] == "wall":
        # Close-to-row latency of the windows stored while the monitor was up (not caught up
        # after a restart): printed, for the figures.
        grace = fleet.live.grace_ms
        lat = sorted(
            live_run["seen"][k] - plant.wall_time_of(parse_time(k[1]) + 3_600_000 + grace)
            for k in live_run["expected"]
            if parse_time(k[1]) >= origin
            and not any(0 <= live_run["seen"][k] - kill < 15 for kill in live_run["kills"])
        )
        if lat:
            print(
                f"\nclose+grace -> row at {SPEED}x: median {lat[len(lat) // 2]:.2f} s, "
                f"max {lat[-1]:.2f} s over {len(lat)} windows"
            )


def test_ctrl_c_ends_a_follow_run_with_one_line(live_run):
    text, code = live_run["stop"]
    # The workers' tracebacks go to the folder's monitor.log, as in a batch run.
    assert code == 130 and "Traceback" not in text and "KeyboardInterrupt" not in text, text
    assert text.splitlines()[-1] == (
        "corvane-kit monitor: stopped by SIGINT; run the same command again to go on where it stopped"
    )


def test_alert_lines_give_the_episode_start_and_the_deciding_window(live_run):
    alerts = [json.loads(x) for x in (live_run["out"] / "alerts.jsonl").read_text().splitlines()]
    assert alerts
    for a in alerts:
        assert f"alert: {a['message']}\n" in live_run["log"]
        # An inputs alarm is since the sample at which the inputs left normal operation.
        since = (a.get("inputs_left") or a["episode_start"]) if a["event"] == "start" else a["episode_end"]
        assert since in a["message"]
        assert f"decided by the window {a['window']['start']} to {a['window']['end']}" in a["message"]


@pytest.mark.skipif(
    "alarm_kind" not in COLUMNS,
    reason="windows have no alarm_kind yet: the input checks of the sensor-health "
    "work give the inputs alarm this test looks for",
)
def test_cooling_water_fault_raises_an_inputs_alert_for_every_sensor(live_run):
    plant, fleet = live_run["plant"], live_run["fleet"]
    onset = plant.serving_ms + ONSET_H * HOUR_MS
    # A monitor slow to start may begin following after the onset: its first window then counts.
    origin = json.loads((live_run["out"] / "follow-state.json").read_text())["origin"]
    judged = max(onset, origin)
    alerts = [json.loads(x) for x in (live_run["out"] / "alerts.jsonl").read_text().splitlines()]
    for s in fleet.sensors:
        starts = [
            a for a in alerts if a["sensor"] == s.name and a["kind"] == "inputs" and a["event"] == "start"
        ]
        assert starts, f"{s.name}: no inputs alert"
        first = starts[0]
        assert parse_time(first["episode_start"]) < judged + 2 * s.window_ms
        assert any("REACTOR_COOLING_WATER" in tag for tag in first["contributors"])
        assert first["inputs_left"], first  # the live fleet's samples alarmed
    # No inputs alert before the fault. Residual alarms come with it (the networks extrapolate on
    # these inputs; feed_A's bias moves by 3-5 baseline sd): inside an inputs episode they ride
    # in its alerts; with these 1-hour windows an inputs episode may end while the residual
    # stays in alarm, which then alerts of its own.
    # Stepped windows that close after the onset start before it: an alert is early when its
    # inputs left normal operation before the onset, or its first window closed by then.
    early = [
        a["id"]
        for a in alerts
        if a["kind"] == "inputs"
        and a["event"] == "start"
        and (parse_time(a["inputs_left"]) < onset if a.get("inputs_left") else parse_time(a["time"]) <= onset)
    ]
    assert not early, early


def test_after_a_trip_the_clock_goes_on_and_the_windows_are_no_data(tmp_path):
    """idv_06 (A feed loss) trips the plant about 6 plant hours after its onset; the follow
    monitor, in this process, goes on closing windows on the plant's clock after it."""
    import threading

    from corvane_kit.monitor.follow import follow

    clock = SteppedClock()
    plant = LivePlant(speed=3600, disturbances=[("idv_06", 1)], seed=2, clock=clock)
    out, stop, failure = tmp_path / "out", threading.Event(), []
    with SimulatedPlatform(plant.data) as platform, plant:
        # Limits from the baseline alone: what is shown here is the clock, not the limits.
        fleet = load_fleet(
            write_live_fleet(
                tmp_path / "fleet",
                platform.ulo_ip,
                platform.clean_ip,
                baseline_h=(12, 24),
                window="1h",
                normal=(),
            )
        )

        def run():
            try:
                with open(tmp_path / "follow.log", "w") as log:
                    follow(fleet, out, workers=2, from_ms=plant.serving_ms, stop=stop, stream=log)
            except BaseException as e:  # noqa: BLE001 (shown by the assertion below)
                failure.append(e)

        thread = threading.Thread(target=run)
        thread.start()
        try:
            # Hour by hour up to the trip, the monitor following meanwhile.
            for hour in range(1, 25):
                step_plant(plant, clock, plant.serving_ms + hour * HOUR_MS)
                if plant.finished.is_set():
                    break
            assert plant.tripped, plant.error
            trip = plant.data.values_end_ms()
            # Windows ending three plant hours past the trip: only a clock that runs on closes them.
            wanted = {
                (s.name, format_time(a))
                for s in fleet.sensors
                for a, _ in s.windows(plant.serving_ms, trip + 3 * HOUR_MS)
            }
            step_plant(plant, clock, trip + 4 * HOUR_MS)
            wait_until(
                lambda: (
                    failure
                    or wanted <= {(r["sensor"], r["start"]) for r in read_windows(out / "windows.csv")}
                ),
                CATCH_UP_WAIT_S,
                lambda: (tmp_path / "follow.log").read_text(),
                interval=0.2,
            )
        finally:
            stop.set()
            thread.join(60)
    assert not failure and not thread.is_alive(), failure
    rows = [r for r in read_windows(out / "windows.csv") if (r["sensor"], r["start"]) in wanted]
    assert len(rows) == len(wanted), (tmp_path / "follow.log").read_text()
    for r in rows:
        start, end = parse_time(r["start"]), parse_time(r["end"])
        if start >= trip:
            assert r["status"] == "no-data", r
        elif end <= trip:
            assert r["status"] in ("ok", "alarm"), r


# Where the first reading's hourly scan lands depends on the wall clock's minutes and seconds:
# a table of wall clocks, seconds past the last sample among them.
@pytest.mark.parametrize("wall_offset_s", [0, 22, 59, 150, 1799, 3599])
def test_the_historian_clock_is_its_latest_sample(wall_offset_s):
    from corvane_kit.monitor.follow import HistorianClock
    from corvane_kit.tep import shipped_record

    record = shipped_record("normal")
    wall = (record["TEP.PURGE_B_CONCENTRATION"].end_ms // 3_600_000 + 24) * 3600 + wall_offset_s
    with SimulatedPlatform(record) as platform:
        clock = HistorianClock(
            platform.ulo_ip, "TEP.PURGE_B_CONCENTRATION", period_ms=60_000, wall=lambda: float(wall)
        )
        # The last minute at which the historian has a value: the last sample, held for its period.
        last = record["TEP.PURGE_B_CONCENTRATION"].end_ms - 60_000
        assert clock() == last
        assert clock() == last  # a finished record: the clock stands
    # No historian: no reading, no crash.
    assert HistorianClock("127.0.0.1", "X", timeout=0.5)() is None


@pytest.mark.parametrize(
    "case, message",
    [
        ("state", "not a follow state"),
        ("from", "does not fit"),
        ("baseline", "ends after"),
        ('{"origin": -5}', "origin -5 is not a time from 1970 to 9999"),
        ('{"origin": 1e400}', "origin 'inf' is not a whole number"),
        ('{"origin": true}', "origin 'True' is not a whole number"),
        ('{"origin": 253402300800000}', "is not a time from 1970 to 9999"),
        ('{"origin": 1767614400000}', "the baseline of c4 ends after 2026-01-05 12:00:00"),
        ('{"start": 1}', "no origin"),
    ],
)
def test_follow_refuses_with_one_line(tmp_path, case, message):
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.monitor.follow import FollowError, follow
    from monitor_helpers import fleet_text

    fleet = parse_fleet(fleet_text())
    out = tmp_path / "out"
    out.mkdir()
    kwargs = {"from_ms": parse_time("2026-01-05 12:00:00")}  # inside the baseline
    if case == "state":
        (out / "follow-state.json").write_text("{garbage")
    if case == "from":
        (out / "follow-state.json").write_text('{"origin": 1767830400000}')  # after the baseline
        kwargs = {"from_ms": parse_time("2026-01-09 00:00:00")}
    if case.startswith("{"):  # a state file of another fleet or none at all
        (out / "follow-state.json").write_text(case)
        kwargs = {}
    with pytest.raises(FollowError) as e:
        follow(fleet, out, **kwargs)
    assert message in str(e.value) and "\n" not in str(e.value)
    if case == "baseline":
        assert not (out / "follow-state.json").exists()  # a refused start fixes no origin


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--example", "tep", "--follow"], "--follow needs a fleet file"),
        (["fleet.toml", "--follow", "--to", "2026-03-07 00:00:00"], "takes no --to"),
        (["fleet.toml", "--follow", "--workers", "0"], "--workers"),
        (["fleet.toml", "--follow", "--serve-report", "nowhere"], "HOST:PORT"),
        (["fleet.toml", "--follow", "--page", "nowhere"], "--page 'nowhere' is not HOST:PORT"),
        (["fleet.toml", "--follow", "--json"], "--json and --fail-on are for batch runs"),
        (["fleet.toml", "--follow", "--fail-on", "inputs"], "--json and --fail-on are for batch runs"),
        (["fleet.toml", "--follow", "--from", "yesterday"], "YYYY-MM-DD"),
    ],
)
def test_follow_usage_errors(tmp_path, argv, message, capsys):
    from corvane_kit.cli import main

    (tmp_path / "fleet.toml").write_text("")
    argv = [str(tmp_path / a) if a == "fleet.toml" else a for a in argv]
    assert main(["monitor", *argv, "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err
    assert not (tmp_path / "out").exists()
