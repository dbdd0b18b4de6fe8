"""Python companion tools for the Corvane soft-sensor extension module."""
from importlib import metadata as _metadata
from importlib import resources as _resources
from pathlib import Path as _Path

try:
    __version__ = _metadata.version("corvane")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"


def data_path(name: str) -> _Path:
    """A file shipped in the package's data folder (plant records, model documents)."""
    return _Path(str(_resources.files(__name__).joinpath("data", name)))
