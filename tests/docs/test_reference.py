"""The reference pages against the code they describe: the fleet keys against the fleet checker's
key tables, the window columns against the store's, the command-line page against the parsers, the
fleet files shown on the pages against the checker, and the generated parts of the pages against
what they are generated from."""

import argparse
import dataclasses
import importlib
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from corvane_kit import cli, data_path
from corvane_kit.monitor import fleet, live_settings, store
from corvane_kit.monitor.charts import ChartSettings
from doc_pages import DOCS, ROOT, all_blocks

# Pages whose fleet blocks are excerpts of a file (marked by a "..." line), not whole files.
EXCERPTS = {"docs/guide/live.md", "docs/guide/pages.md", "docs/guide/operations.md"}
ANNOTATED = "# The debutanizer's C4 soft sensor, every key shown."


def sections(page: Path) -> dict[str, list[str]]:
    """The names in the first column of each section's tables, by the section's heading ("" for
    the tables above the first)."""
    out, heading = {"": []}, ""
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            heading = line[3:].strip()
            out[heading] = []
        elif line.startswith("| `"):
            first = line.split("|")[1]
            out[heading] += re.findall(r"`([^`]+)`", first)
    return out


def checker_keys() -> dict[str, set[str]]:
    """Every key the fleet checker accepts, by the table it belongs in."""
    live = live_settings._checks()
    return {
        "[platform]": set(fleet.PLATFORM_KEYS),
        "[[sensor]]": set(fleet.SENSOR_CHECKS),
        "[sensor.monitor]": {f.name for f in dataclasses.fields(ChartSettings)},
        "[follow]": set(live["follow"]),
        "[alerts]": set(live["alerts"]),
    }


def test_the_fleet_keys_page_lists_every_key_of_the_checker_and_no_other():
    documented = sections(DOCS / "reference" / "fleet-keys.md")
    tables = {
        table: next((keys for heading, keys in documented.items() if heading.startswith(f"`{table}`")), None)
        for table in checker_keys()
    }
    for table, keys in checker_keys().items():
        assert tables[table] is not None, f"no section for {table}"
        assert set(tables[table]) == keys, (
            f"{table}: documented {sorted(tables[table])}, checked {sorted(keys)}"
        )
    # Every top-level table of a fleet file has its section.
    assert {t.strip("[]") for t in tables} | {"defaults"} >= fleet.TOP_KEYS


def test_the_window_columns_page_lists_the_stores_columns_in_order():
    assert sections(DOCS / "reference" / "window-columns.md")[""] == store.COLUMNS


def _names_in_help(parser: argparse.ArgumentParser) -> set[str]:
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", parser.format_help()))


def test_the_command_line_page_names_every_command_and_option():
    page = (DOCS / "reference" / "cli.md").read_text(encoding="utf-8")
    parser = cli._parser()
    subs = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction)).choices
    assert subs, "no commands found"
    for name, sub in subs.items():
        assert f"## `corvane-kit {name}`" in page, f"no section for {name}"
        # The section of the command and those of the commands nested in it.
        section = page.split(f"## `corvane-kit {name}`", 1)[1].split("\n## ", 1)[0]
        missing = {o for o in _names_in_help(sub) if f"`{o}`" not in section}
        assert not missing, f"corvane-kit {name}: {sorted(missing)} not on the page"
    for (name, word), nested in cli.NESTED.items():
        prog = f"corvane-kit {name} {word}"
        assert f"### `{prog}`" in page, f"no section for {prog}"
        section = page.split(f"### `{prog}`", 1)[1].split("\n## ", 1)[0].split("\n### ", 1)[0]
        nested_parser = getattr(importlib.import_module(nested.module), nested.parser)()
        missing = {o for o in _names_in_help(nested_parser) if f"`{o}`" not in section}
        assert not missing, f"{prog}: {sorted(missing)} not on the page"


def test_the_generated_parts_of_the_pages_are_current():
    done = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "docs-pages.py"), "--check"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr


def fleet_blocks():
    return [pytest.param(b, id=b.where) for b in all_blocks("toml") if b.page not in EXCERPTS]


@pytest.mark.parametrize("block", fleet_blocks())
def test_fleet_files_on_the_pages_pass_the_check(tmp_path, block):
    # Model documents named by file are the sample model, placed where the file names them.
    for name in re.findall(r'^\s*model = "(?!package:)([^"]+)"', block.code, re.M):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(data_path("debutanizer_model.json"), tmp_path / name)
    parsed = fleet.parse_fleet(block.code, tmp_path, block.where)
    assert parsed.sensors


def test_the_annotated_fleet_file_names_every_key():
    annotated = [b for b in all_blocks("toml") if b.code.startswith(ANNOTATED)]
    assert len(annotated) == 1, "the annotated fleet file is not on the monitor's page"
    # Keys as "key = ..." (commented out where the file shows a choice) and as [table.key] headers.
    named = set(re.findall(r"^#?\s*(\w+) = ", annotated[0].code, re.M))
    named |= set(re.findall(r"^\[+(?:\w+\.)*(\w+)\]+", annotated[0].code, re.M))
    for table, keys in checker_keys().items():
        assert keys <= named, f"{table}: {sorted(keys - named)} not in the annotated file"
