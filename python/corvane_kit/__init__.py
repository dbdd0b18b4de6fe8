"""Python companion tools for the Corvane soft-sensor extension module."""

from pathlib import Path as _Path


def __getattr__(name: str):
    # Looked up on first use: importing the metadata machinery is most of a command's start-up,
    # in which a signal could not yet be turned into the command's exit code.
    if name == "__version__":
        from importlib import metadata

        try:
            version = metadata.version("corvane")
        except metadata.PackageNotFoundError:  # run from a source tree that was never installed
            version = "0+unknown"
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def data_path(name: str) -> _Path:
    """A file shipped in the package's data folder (plant records, model documents)."""
    from importlib import resources

    return _Path(str(resources.files(__name__).joinpath("data", name)))
