"""The monitor's state in the Prometheus text format, for a plant's own scraper and alert rules.

Every scrape reads the folder as it stands (the same rows, limits and alarms as the live page), so
a page served for a finished folder gives its final state. Series (every sensor labelled
`sensor`):

    corvane_sensor_alarm{kind}                  1 while the sensor is in that alarm (residual,
                                                inputs), else 0
    corvane_sensor_state{state}                 1 for the state the sensor is in now (ok, alarm,
                                                no-data, no baseline, no data)
    corvane_window_rmse, _bias, _bias_ewma,     the latest window with figures, in the output's
    _t2, _q                                     own unit (T² and Q without one)
    corvane_window_rmse_limit,                  their limits (bound="low"/"high" for the EWMA)
    corvane_window_bias_ewma_limit{bound},
    corvane_window_t2_limit, _q_limit
    corvane_window_end_timestamp_seconds        end of that window (plant clock)
    corvane_windows_stored{status}              windows stored, by status (ok, alarm, failed,
                                                no-data)
    corvane_alerts_raised_total{kind},          lines of alerts.jsonl and alerts-delivered.jsonl
    corvane_alerts_delivered_total
    corvane_plant_clock_timestamp_seconds       the plant's clock, while following
    corvane_follow_lag_seconds                  plant clock minus the end of the last stored window
    corvane_run_duration_seconds                since the run serving the metrics began
"""

from __future__ import annotations

import math
import time
from pathlib import Path

from corvane_kit.monitor import alarms
from corvane_kit.monitor.alerts import ALERTS_FILE, DELIVERED_FILE
from corvane_kit.monitor.ledger import LedgerCount
from corvane_kit.monitor.store import number
from corvane_kit.vocabulary import parse_time

STATES = ("ok", "alarm", "no-data", "no baseline", "no data")
STATUSES = ("ok", "alarm", "failed", "no-data")


def standings(fleet, folder: Path) -> list:
    """Where each sensor stands, from its kept chart state and the rows stored after it (see
    `summaries.standing`), with the limits its run pooled."""
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.store import StoreReader
    from corvane_kit.monitor.summaries import standing

    normal = normal_windows.of_folder(fleet, folder)
    with StoreReader(folder) as reader, reader.snapshot():
        return [standing(reader, s, normal.get(s.name)) for s in fleet.sensors]


def _finite(value) -> float | None:
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None


class FolderMetrics:
    """A prometheus_client collector over one output folder. `clock()` gives the plant's clock
    in ms or None; `started` is the run's start (time.time()), None when no run is serving."""

    def __init__(self, fleet, folder, clock=None, started: float | None = None):
        self.fleet, self.folder = fleet, Path(folder)
        self.clock = clock or (lambda: None)
        self.started = started
        # The ledgers are counted on from where the last scrape stopped.
        self._raised = LedgerCount(self.folder / ALERTS_FILE)
        self._delivered = LedgerCount(self.folder / DELIVERED_FILE)

    def describe(self):
        return []

    def collect(self):
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        def gauge(name, doc, labels=("sensor",)):
            return GaugeMetricFamily(name, doc, labels=list(labels))

        alarm = gauge(
            "corvane_sensor_alarm", "1 while the sensor is in an alarm of this kind", ("sensor", "kind")
        )
        state = gauge("corvane_sensor_state", "1 for the state the sensor is in now", ("sensor", "state"))
        figures = {
            "rmse": gauge("corvane_window_rmse", "RMSE of the latest window with figures"),
            "bias": gauge("corvane_window_bias", "bias (measured minus estimated) of that window"),
            "t2": gauge("corvane_window_t2", "Hotelling T² of that window's inputs"),
            "q": gauge("corvane_window_q", "Q (squared prediction error) of that window's inputs"),
            "t2_limit": gauge("corvane_window_t2_limit", "T² limit of that window"),
            "q_limit": gauge("corvane_window_q_limit", "Q limit of that window"),
        }
        ewma = gauge("corvane_window_bias_ewma", "EWMA of the bias at that window")
        rmse_limit = gauge("corvane_window_rmse_limit", "upper limit of the RMSE chart")
        ewma_limit = gauge(
            "corvane_window_bias_ewma_limit", "limits of the bias EWMA chart", ("sensor", "bound")
        )
        end = gauge(
            "corvane_window_end_timestamp_seconds", "end of the latest window with figures (plant clock)"
        )
        stored = gauge("corvane_windows_stored", "windows stored, by status", ("status",))
        counts = dict.fromkeys(STATUSES, 0)
        last_end = None
        for a in standings(self.fleet, self.folder):
            name, st = a.sensor.name, a.status
            now_kinds = set(st.kind.split("+")) if st.status == "alarm" and st.kind else set()
            for kind in alarms.names():
                alarm.add_metric([name, kind], float(kind in now_kinds))
            for s in STATES:
                state.add_metric([name, s], float(st.status == s))
            for status in counts:
                counts[status] += a.counts.get(status, 0)
            if a.last_end is not None:
                last_end = max(last_end or 0, parse_time(a.last_end))
            if st.last is None or a.last is None:
                continue
            row = a.last
            for key, family in figures.items():
                value = _finite(number(row.get(key, "")))
                if value is not None:
                    family.add_metric([name], value)
            end.add_metric([name], parse_time(row["end"]) / 1000)
            if _finite(a.last_ewma) is not None:
                ewma.add_metric([name], a.last_ewma)
            if a.limits is not None:
                rmse_limit.add_metric([name], a.limits.rmse_high)
                ewma_limit.add_metric([name, "low"], a.limits.ewma_low)
                ewma_limit.add_metric([name, "high"], a.limits.ewma_high)
        for status, n in counts.items():
            stored.add_metric([status], n)
        yield from (alarm, state, *figures.values(), ewma, rmse_limit, ewma_limit, end, stored)

        raised = CounterMetricFamily("corvane_alerts_raised", "alerts raised (alerts.jsonl)", labels=["kind"])
        by_kind = self._raised.read().by_key
        for kind in alarms.names():
            raised.add_metric([kind], by_kind.get(kind, 0))
        yield raised
        yield CounterMetricFamily(
            "corvane_alerts_delivered",
            "alerts the webhook accepted",
            value=self._delivered.read().total,
        )
        clock = self.clock()
        if clock is not None:
            yield GaugeMetricFamily(
                "corvane_plant_clock_timestamp_seconds",
                "the plant's clock as the historian shows it",
                value=clock / 1000,
            )
            if last_end is not None:
                yield GaugeMetricFamily(
                    "corvane_follow_lag_seconds",
                    "plant clock minus the end of the last stored window",
                    value=(clock - last_end) / 1000,
                )
        if self.started is not None:
            yield GaugeMetricFamily(
                "corvane_run_duration_seconds",
                "seconds since the run began",
                value=time.time() - self.started,
            )


def exposition(collector) -> bytes:
    """One scrape of `collector` in the Prometheus text format."""
    from prometheus_client import CollectorRegistry, generate_latest

    registry = CollectorRegistry(auto_describe=False)
    registry.register(collector)
    return generate_latest(registry)
