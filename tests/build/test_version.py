"""The version has one home, pyproject.toml: the installed metadata and the built extension carry
that same text."""
import re
import tomllib
from importlib import metadata
from pathlib import Path

import Corvane
import corvane_kit

CHECKOUT = Path(__file__).resolve().parents[2]


def test_checkout_metadata_and_extension_agree():
    declared = tomllib.loads((CHECKOUT / "pyproject.toml").read_text())["project"]["version"]
    assert metadata.version("corvane") == declared
    assert corvane_kit.__version__ == declared
    carried = re.findall(rb"Corvane version ([0-9A-Za-z.+!-]+)\0", Path(Corvane.__file__).read_bytes())
    assert carried == [declared.encode()]
