"""Prints every pinned requirement of pyproject.toml (build, run time, extras) for one pip call."""
import pathlib
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
pins = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
for extra in project["project"].get("optional-dependencies", {}).values():
    pins += extra
print(" ".join(pins))
