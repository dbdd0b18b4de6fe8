"""Fleet monitor: soft sensors watched window by window through Corvane.clean_main on a Dask
cluster, with control charts, alarms, a resumable store of the windows (with windows.csv beside
it) and an HTML report.

    corvane-kit monitor FLEET.toml --from T0 --to T1 --out DIR [--workers N | --scheduler ADDR]
    corvane-kit monitor --example tep --out DIR
    corvane-kit monitor export DIR --format csv|jsonl|parquet

The names below are imported on first use: the command line's modules live in this package, and
`corvane-kit monitor --help` imports none of the fleet's NumPy.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from corvane_kit.monitor.fleet import Fleet, FleetError, Sensor, load_fleet, parse_fleet

__all__ = ["Fleet", "FleetError", "Sensor", "load_fleet", "parse_fleet"]


def __getattr__(name: str):
    if name in __all__:
        from corvane_kit.monitor import fleet

        return getattr(fleet, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
