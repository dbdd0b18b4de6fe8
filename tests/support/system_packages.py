"""The Debian packages some tests need (tools/system-packages.txt, installed by `make
system-packages`): a test without one skips with one line that names it and that command. Under
CI=true nothing skips: the CI run installs them, and a test that cannot run there must fail."""

import os
import shutil

import pytest

# Package -> the commands that show it is installed (any one of them).
COMMANDS = {
    "iproute2": ("ip",),
    "nftables": ("nft",),
    "chromium": ("chromium", "chromium-browser"),
}


def found(package: str) -> str | None:
    """The path of the package's command, or None when it is not installed."""
    return next(filter(None, (shutil.which(c) for c in COMMANDS[package])), None)


def missing(*packages: str) -> str | None:
    """The skip reason for the packages not installed, or None when all are there."""
    absent = [p for p in packages if found(p) is None]
    if not absent:
        return None
    return (
        f"needs the Debian package(s) {', '.join(absent)}: run `make system-packages` "
        "(as root) to install them"
    )


def needs(*packages: str) -> pytest.MarkDecorator:
    """Marks a test (or, as `pytestmark`, a module) that cannot run without these packages."""
    reason = missing(*packages)
    return pytest.mark.skipif(reason is not None and os.environ.get("CI") != "true", reason=reason or "")
