"""Running windows on the cluster: runs of consecutive windows of one sensor as one task each, a
bounded number of tasks in flight, the plan read lazily, every result stored as it comes.

Each sensor's document and input model travel once per worker as a task of their own that the
sensor's batch tasks depend on (so a replacement worker gets them too), not with every task.
"""

from __future__ import annotations

import itertools
import queue
import time
import uuid
from typing import Any

from corvane_kit.monitor import batch as batches
from corvane_kit.monitor.bounds import DEFAULT_BATCH

# Tasks in flight per worker: one running, the next ones ready behind it.
TASKS_PER_WORKER = 3
# A task whose result the cluster lost (scheduler restarted, its result gone with a worker) is
# submitted again; this many times, and its windows are recorded failed.
LOST_LIMIT = 5


def runs(windows, size: int):
    """(sensor, [(start, end), ...]) of consecutive windows of one sensor, at most `size` each,
    from an iterable of (sensor, start, end). A run stops where the sensor changes or the next
    window is not the next step of the grid (a gap of windows done already)."""
    current: Any = None  # the sensor of the run being gathered
    spans: list[tuple[int, int]] = []
    for sensor, a, b in windows:
        if spans and (sensor is not current or len(spans) >= size or a != spans[-1][0] + sensor.step_ms):
            yield current, spans
            spans = []
        current = sensor
        spans.append((a, b))
    if spans:
        yield current, spans


class Payloads:
    """The payload task of every document and input model with batches in flight (sensors that
    share both share it); dropped with its last batch."""

    def __init__(self, client, run: str, inputs: dict, routes: dict):
        self.client, self.run, self.inputs, self.routes = client, run, inputs or {}, routes
        self._held: dict = {}  # key -> [future, batches in flight]
        self._made = itertools.count()

    def _key(self, sensor):
        model = self.inputs.get(sensor.name)
        # Sensors of one input model share the one object (health.input_models).
        return (
            sensor.model_text,
            id(model) if model is not None else None,
            self.routes.get(sensor.name) is None,
        )

    def take(self, sensor):
        from corvane_kit.monitor.worker import sensor_payload

        key = self._key(sensor)
        entry = self._held.get(key)
        if entry is None or entry[0].status in ("error", "cancelled", "lost"):
            payload = {
                "fp": batches.fingerprint(sensor.model_text),
                "model_text": sensor.model_text,
                "inputs": self.inputs.get(sensor.name),
                "native": key[2],
            }
            fut = self.client.submit(
                sensor_payload, payload, pure=False, key=f"sensor-{self.run}-{next(self._made)}"
            )
            entry = self._held[key] = [fut, entry[1] if entry else 0]
        entry[1] += 1
        return entry[0]

    def give_back(self, sensor) -> None:
        key = self._key(sensor)
        entry = self._held.get(key)
        if entry is not None:
            entry[1] -= 1
            if entry[1] <= 0:
                del self._held[key]


def run_tasks(
    client,
    windows,
    addresses,
    store,
    progress,
    on_row=None,
    *,
    stop=None,
    window_limit: float,
    scheduler_wait: float,
    inputs=None,
    routes=None,
    batch_size: int = DEFAULT_BATCH,
    in_flight: int | None = None,
    rows=None,
    outcome,
    make_row,
    wait_for,
    stall: float,
    aborted,
    stopped,
):
    """Runs `windows` ((sensor, start, end), any iterable, read as tasks are submitted) and
    stores each row as it comes. No wait is unbounded: results are awaited a quarter second at a
    time (a stop is seen at once), a lost scheduler is waited for `scheduler_wait` seconds, and a
    run in which nothing finishes for `stall` seconds stops. `routes` maps a sensor's name to the
    line why the native evaluator refused it (its windows go through clean_main). Returns the
    rows by (sensor, start), or only their count where `rows` is False."""
    run = uuid.uuid4().hex[:8]
    arrived: queue.Queue = queue.Queue()
    live: dict = {}  # task key -> (batch, future)
    plan = runs(windows, max(1, int(batch_size)))
    payloads = Payloads(client, run, inputs, routes or {})
    n_workers = max(1, len(client.scheduler_info()["workers"]))
    limit = in_flight or TASKS_PER_WORKER * n_workers
    numbers = itertools.count()
    fresh: dict = {}
    stored = 0
    again: list = []

    def submit(item) -> None:
        from corvane_kit.monitor.worker import evaluate_batch

        sensor, spans, lost = item
        settings = {k: v for k, v in sensor.request(0, 0).items() if k != "time"}
        fut = client.submit(
            evaluate_batch,
            payloads.take(sensor),
            settings,
            spans,
            addresses,
            window_limit,
            key=f"windows-{run}-{next(numbers)}",
            pure=False,
        )
        live[fut.key] = ((sensor, spans, lost), fut)
        fut.add_done_callback(lambda f: arrived.put(f.key))

    def top_up() -> None:
        while len(live) < limit:
            if again:
                submit(again.pop())
                continue
            item = next(plan, None)
            if item is None:
                return
            submit((*item, 0))

    def connected() -> bool:
        return client.status == "running"

    def scheduler_lost():
        left = sum(len(b[1]) for b, _ in live.values()) + sum(len(b[1]) for b in again)
        return aborted(
            f"lost the Dask scheduler ({client.scheduler.address if client.scheduler else '?'}) "
            f"and it did not come back within {scheduler_wait:g} s; {left} window(s) "
            "not run (run the same command again to do them)"
        )

    try:
        top_up()
        last = time.monotonic()
        while live or again:
            if stop is not None and stop():
                break
            if again and not live:
                if not wait_for(connected, scheduler_wait, stop):
                    raise scheduler_lost()
                top_up()
                last = time.monotonic()
                continue
            try:
                key = arrived.get(timeout=0.25)
            except queue.Empty:
                if not connected():
                    if not wait_for(connected, scheduler_wait, stop):
                        raise scheduler_lost() from None
                    last = time.monotonic()
                elif time.monotonic() - last > stall:
                    raise aborted(
                        f"no window finished in {stall:g} s with "
                        f"{sum(len(b[1]) for b, _ in live.values())} outstanding (see "
                        "the log); run the same command again to do them"
                    ) from None
                continue
            entry = live.pop(key, None)
            if entry is None:
                continue
            (sensor, spans, lost), fut = entry
            results = outcome(fut, window_limit)
            del fut, entry  # the last reference: the scheduler may forget the task
            payloads.give_back(sensor)
            if isinstance(results, dict):  # the whole task failed: every window of it
                results = [results] * len(spans)
            elif results is None or len(results) != len(spans):
                if lost + 1 < LOST_LIMIT:
                    again.append((sensor, spans, lost + 1))
                    if connected():
                        top_up()
                    continue
                results = [{"error": f"the cluster lost this window's task {lost + 1} times"}] * len(spans)
            made = [make_row(sensor, a, b, result) for (a, b), result in zip(spans, results, strict=True)]
            store.append_rows(made)  # one transaction for the task's windows
            for row in made:
                if rows is not False:
                    fresh[(row["sensor"], row["start"])] = row
                stored += 1
                progress.update(row["status"] == "failed")
                if on_row is not None:
                    on_row(row)
            last = time.monotonic()
            if connected():
                top_up()
    except stopped:
        pass
    finally:
        live.clear()
    return fresh if rows is not False else stored
