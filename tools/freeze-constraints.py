"""Rewrites constraints.txt from the environments given (their Python interpreters): every
installed distribution but corvane itself, one `name==version` per line, the file's leading
comment lines kept. Two environments holding one package at different versions is an error.

Usage: tools/freeze-constraints.py PYTHON [PYTHON ...]   (make constraints)"""

import pathlib
import subprocess
import sys

PROGRAM = "freeze-constraints"
TARGET = pathlib.Path(__file__).resolve().parent.parent / "constraints.txt"


def frozen(python: str) -> dict[str, str]:
    out = subprocess.run(
        [python, "-m", "pip", "freeze", "--exclude", "corvane"], check=True, capture_output=True, text=True
    ).stdout
    pins = {}
    for line in out.splitlines():
        name, sep, version = line.partition("==")
        if not sep:  # an editable or URL install cannot be a pin
            sys.exit(
                f"{PROGRAM}: {python} holds {line!r}, which is no name==version pin; "
                "install released versions only"
            )
        pins[name] = version
    return pins


def main(pythons: list[str]) -> None:
    if not pythons:
        sys.exit(f"usage: {PROGRAM} PYTHON [PYTHON ...]")
    merged: dict[str, tuple[str, str]] = {}
    for python in pythons:
        for name, version in frozen(python).items():
            key = name.lower().replace("_", "-")
            if key in merged and merged[key][1] != version:
                sys.exit(
                    f"{PROGRAM}: {name} is {merged[key][1]} in one environment and {version} in "
                    f"{python}; bring them to one version first"
                )
            merged.setdefault(key, (name, version))
    header = []
    for line in TARGET.read_text().splitlines():
        if not line.startswith("#"):
            break
        header.append(line)
    body = [f"{name}=={version}" for _, (name, version) in sorted(merged.items())]
    TARGET.write_text("\n".join(header + body) + "\n")
    print(f"{PROGRAM}: {TARGET.name}: {len(body)} pins from {len(pythons)} environment(s)")


if __name__ == "__main__":
    main(sys.argv[1:])
