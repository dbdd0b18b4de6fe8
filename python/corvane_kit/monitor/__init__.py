"""Fleet monitor: soft sensors watched window by window through Corvane.clean_main on a Dask
cluster, with control charts, alarms, a resumable store of the windows (with windows.csv beside
it) and an HTML report.

    corvane-kit monitor FLEET.toml --from T0 --to T1 --out DIR [--workers N | --scheduler ADDR]
    corvane-kit monitor --example tep --out DIR
    corvane-kit monitor export DIR --format csv|jsonl|parquet
"""

from corvane_kit.monitor.fleet import Fleet, FleetError, Sensor, load_fleet, parse_fleet

__all__ = ["Fleet", "FleetError", "Sensor", "load_fleet", "parse_fleet"]
