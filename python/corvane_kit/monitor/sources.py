"""What a sensor's summary (assessment.Standing) reads beyond its kept state: its episodes, single
windows' rows, its latest windows without figures and its chart series. `StoredSource` reads them
from the folder's store through its indexes (the cost of what is shown, not of the history);
`MemorySource` gives the same from a full assessment's rows in memory."""

from __future__ import annotations

import json

from corvane_kit.monitor import alarms, series
from corvane_kit.vocabulary import format_time, parse_time


def _last_start(sensor, ep) -> str:
    return format_time(parse_time(ep.end) - sensor.window_ms)


class MemorySource:
    """The reads of a full assessment (assessment.Assessment, rows with their EWMA)."""

    def __init__(self, a):
        from corvane_kit.monitor.alerts import view_of

        self.a = a
        self._view = view_of(a)
        self._series = None

    def episode_view(self, standing, after=None):
        return self._view

    def episodes(self) -> list:
        return [sp.episode for sp in self._view.spans]

    def latest_episodes(self, n: int) -> tuple[list, int]:
        eps = self.episodes()
        return eps[-n:] if n else [], len(eps)

    def episode_counts(self) -> dict[str, int]:
        out = dict.fromkeys(alarms.names(), 0)
        for ep in self.episodes():
            out[ep.kind] += not ep.in_baseline
        return out

    def shades(self, kind: str, from_start: str) -> list[tuple[str, str]]:
        return sorted((ep.start, ep.end) for ep in self.episodes() if ep.kind == kind and ep.end > from_start)

    def problems(self, n: int) -> list[dict]:
        found = [r for r in self.a.rows if r["status"] in ("failed", "no-data")]
        return found[-n:] if n else []

    def first_start_from(self, start: str) -> str | None:
        return next((r["start"] for r in self.a.rows if r["start"] >= start), None)

    def inside(self, from_time: str, to_time: str) -> tuple[bool, bool]:
        """Whether a window lies inside [from, to), and one that is not no-data."""
        inside = [r for r in self.a.rows if r["start"] >= from_time and r["end"] <= to_time]
        return bool(inside), any(r["status"] != "no-data" for r in inside)

    def row(self, start: str) -> dict | None:
        return self._view.row(start)

    def series(self):
        if self._series is None:
            self._series = series.MemorySeries(self.a.sensor, self.a.rows, self.a.limits)
        return self._series


class StoredSource:
    """The reads of a sensor's summary from the store (a StoreReader, or the writer), with its
    kept `state` and the `new` rows it was taken on over in memory (not recorded yet)."""

    def __init__(self, reader, sensor, state: dict, new=()):
        from corvane_kit.monitor.assessment import _closed, _limits_of, episode

        self.reader, self.sensor, self.state = reader, sensor, state
        self.new = {r["start"]: r for r in new}
        self.limits = _limits_of(state)
        # Episodes not in the store's table: closed since the state was recorded, and open.
        self._kept = [episode(e) for e in state["episodes"]]
        self._open = [
            episode(_closed(sensor, kind, state["open"][kind]))
            for kind in alarms.names()
            if state["open"][kind] is not None
        ]

    @property
    def db(self):
        return self.reader.db

    def close(self) -> None:
        self.reader.close()

    def _stored(self, where: str = "", args=()) -> list:
        from corvane_kit.monitor.assessment import episode

        if self.db is None:
            return []
        return [
            episode(json.loads(e))
            for (e,) in self.db.execute(
                f"SELECT episode FROM episodes WHERE sensor = ? {where} ORDER BY first, kind",
                (self.sensor.name, *args),
            )
        ]

    def _in_memory(self) -> list:
        return self._kept + self._open

    def episode_view(self, standing, after: str | None = None):
        from corvane_kit.monitor.alerts import EpisodeView, Span

        if after is None:
            eps = self._stored() + self._in_memory()
        else:
            # Those that may still raise, then those beside them (an inputs episode carrying a
            # residual one, a residual one in alarm during an inputs one): all that end after
            # the first of them begins.
            wanted = self._stored("AND until >= ?", (after,)) + self._in_memory()
            first = min((ep.start for ep in wanted), default=None)
            eps = [] if first is None else self._stored("AND until > ?", (first,)) + self._in_memory()
        eps.sort(key=lambda e: (e.first, e.kind))
        spans = [Span(ep, ep.start, _last_start(self.sensor, ep), ep.until) for ep in eps]

        def residual(start: str) -> tuple[bool, float | None]:
            row = self.row(start) or {}
            return "residual" in row.get("alarm_kind", "").split("+"), row.get("ewma")

        def row(start: str) -> dict:
            return self.row(start) or {"start": start, "end": ""}

        return EpisodeView(
            self.sensor.name,
            spans,
            row,
            residual,
            self.limits,
            lambda sp: after is None or sp.until is None or sp.until >= after,
        )

    def latest_episodes(self, n: int) -> tuple[list, int]:
        """The latest `n` episodes in time order, and how many there are."""
        # Closed ones the state counted (those closed in memory too), and the open ones.
        total = self.state["closed"]
        if self.db is None:
            stored = []
        else:
            from corvane_kit.monitor.assessment import episode

            stored = [
                episode(json.loads(e))
                for (e,) in self.db.execute(
                    "SELECT episode FROM episodes WHERE sensor = ? ORDER BY first DESC, kind DESC LIMIT ?",
                    (self.sensor.name, n),
                )
            ][::-1]
        eps = sorted(stored + self._in_memory(), key=lambda e: (e.first, e.kind))
        return (eps[-n:] if n else []), total + len(self._open)

    def episode_counts(self) -> dict[str, int]:
        """Episodes outside the baseline by kind: those the state counted, and the open ones."""
        out = dict(self.state["closed_after_baseline"])
        for ep in self._open:
            out[ep.kind] += not ep.in_baseline
        return out

    def shades(self, kind: str, from_start: str) -> list[tuple[str, str]]:
        """(start, end) of the episodes of `kind` that end after `from_start`."""
        got = []
        if self.db is not None:
            # An episode ends (its last window's end) less than a window after the start of the
            # window that ended it: the index of the latter finds them.
            after = format_time(parse_time(from_start) - self.sensor.window_ms) if from_start else ""
            got = [
                (a, b)
                for a, b in self.db.execute(
                    "SELECT json_extract(episode, '$[3]'), json_extract(episode, '$[4]') FROM episodes "
                    "WHERE sensor = ? AND kind = ? AND until > ?",
                    (self.sensor.name, kind, after),
                )
                if b > from_start
            ]
        return sorted(
            got + [(ep.start, ep.end) for ep in self._in_memory() if ep.kind == kind and ep.end > from_start]
        )

    def problems(self, n: int) -> list[dict]:
        """The latest `n` windows without figures (failed, no-data), in time order."""
        found = {}
        if self.db is not None and n:
            for start, status, error in self.db.execute(
                "SELECT start, status, error FROM windows INDEXED BY windows_problems WHERE sensor = ? "
                "AND status IN ('failed', 'no-data') ORDER BY start DESC LIMIT ?",
                (self.sensor.name, n),
            ):
                found[start] = {"start": start, "status": status, "error": error}
        for start, r in self.new.items():
            found.pop(start, None)
            if r["status"] in ("failed", "no-data"):
                found[start] = r
        return [found[k] for k in sorted(found)][-n:] if n else []

    def first_start_from(self, start: str) -> str | None:
        got = None
        if self.db is not None:
            got = self.db.execute(
                "SELECT min(start) FROM windows WHERE sensor = ? AND start >= ?", (self.sensor.name, start)
            ).fetchone()[0]
        new = [s for s in self.new if s >= start]
        return min([*new, *([got] if got else [])], default=None)

    def inside(self, from_time: str, to_time: str) -> tuple[bool, bool]:
        """Whether a window lies inside [from, to), and one that is not no-data."""
        if self.db is None:
            return False, False
        where = 'sensor = ? AND start >= ? AND "end" <= ?'
        args = (self.sensor.name, from_time, to_time)
        any_row = self.db.execute(f"SELECT EXISTS (SELECT 1 FROM windows WHERE {where})", args).fetchone()[0]
        other = self.db.execute(
            f"SELECT EXISTS (SELECT 1 FROM windows WHERE {where} AND status <> 'no-data')", args
        ).fetchone()[0]
        return bool(any_row), bool(other)

    def row(self, start: str) -> dict | None:
        """A window's row (texts) with its EWMA."""
        if start in self.new:
            return self.new[start]
        if self.db is None:
            return None
        from corvane_kit.monitor.store import _ROW_SQL, as_text

        got = self.db.execute(
            f"SELECT {_ROW_SQL}, ewma FROM windows WHERE sensor = ? AND start = ?", (self.sensor.name, start)
        ).fetchone()
        return None if got is None else {**as_text(got[:-1]), "ewma": got[-1]}

    def series(self):
        return series.StoredSeries(self.db, self.sensor, self.limits)
