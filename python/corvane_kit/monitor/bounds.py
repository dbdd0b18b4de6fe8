"""The monitor run's bounds and defaults: the engine runs by them and the command line shows them
in its --help (this module is light, so that --help needs no Dask import).

A window is given up once the workers holding it died TRIES times (killed, out of memory, or past
WINDOW_LIMIT; on an external cluster its scheduler's `allowed-failures` counts); the scheduler of
an external cluster may be away for SCHEDULER_WAIT seconds; a run in which no window finishes for
`stall_limit()` seconds stops.
"""

TRIES = 3
WINDOW_LIMIT = 180.0
SCHEDULER_WAIT = 60.0
# Windows per task by default. A worker's own cost per window hardly falls past a few tens, but
# at fleet scale the client's and the scheduler's cost per task bounds the rate, and that falls
# with every window more a task takes; a lost task costs more windows to redo.
DEFAULT_BATCH = 128


def stall_limit(window_limit: float) -> float:
    return window_limit * TRIES + 60.0
