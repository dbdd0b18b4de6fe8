"""Prints every requirement of pyproject.toml (build, run time, extras), one per line, as a
requirements file for one pip call; the exact versions come from constraints.txt (pip -c)."""

import pathlib
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
requirements = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
for extra in project["project"].get("optional-dependencies", {}).values():
    requirements += extra
print("\n".join(requirements))
