"""Each sensor's summary (assessment.Standing) with the source of its bounded reads: from a full
assessment in memory, from the store beside a run that writes it, or at a run's end. Above both
the assessment (the statistics) and the sources (what a summary reads), which build on it."""

from __future__ import annotations

from corvane_kit.monitor.assessment import (
    Assessment,
    Standing,
    advance,
    assess,
    needs_full,
    record,
    standing_of,
    state_of,
)
from corvane_kit.monitor.fleet import Sensor
from corvane_kit.monitor.sources import MemorySource, StoredSource


def summary_of(a: Assessment, normal=None) -> Standing:
    """The summary of a full assessment (its rows in memory): what the store's state gives."""
    state = state_of(a, normal)
    st = a.status
    last = a.rows[st.last] if st.last is not None else None
    return standing_of(a.sensor, state, last, MemorySource(a))


def standing(reader, sensor: Sensor, normal=None) -> Standing:
    """The sensor's standing from its kept state and the rows stored after it, read beside the
    run that writes them (nothing is saved): the cost of the rows not assessed yet, whatever
    the history's length. A state that cannot be taken on (see `needs_full`) makes it read
    and assess all the sensor's rows."""
    state = reader.chart_state(sensor.name)
    first = reader.first_unassessed(sensor.name)
    if needs_full(sensor, state, first, normal):
        return summary_of(assess(sensor, list(reader.rows(sensor.name)), normal), normal)
    new = list(reader.rows_after(sensor.name, state["last_start"]))
    if new:
        state = advance(sensor, state, new, normal)
    key = state["last_eval_start"]
    last = None
    if key is not None:
        last = next((r for r in new if r["start"] == key), None) or reader.row(sensor.name, key)
    return standing_of(sensor, state, last, StoredSource(reader, sensor, state, new))


def summarize_fleet(store, fleet, normal: dict) -> list[Standing]:
    """Each sensor's rows not assessed yet taken into its kept chart state and recorded, and
    windows.csv appended; gives every sensor's summary (what the status table, the report and
    the alerts are made from) without a row of its history in memory."""
    from corvane_kit.monitor.store import StoreReader

    states = {}
    for sensor in fleet.sensors:
        states[sensor.name] = record(store, sensor, normal.get(sensor.name))[1]
    store.publish([s.name for s in fleet.sensors])
    reader = StoreReader(store.folder)
    found = []
    for sensor in fleet.sensors:
        state = states[sensor.name]
        key = state["last_eval_start"]
        last = None if key is None else store.row(sensor.name, key)
        found.append(standing_of(sensor, state, last, StoredSource(reader, sensor, state)))
    return found
