"""The documentation as the tests read it: the README and the pages under docs/, their fenced
blocks, the output each block shows, and the environment of a user's shell to run them in."""

from __future__ import annotations

import itertools
import os
import re
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
FIGURES = DOCS / "results" / "figures.toml"
# A fence at any indentation (blocks inside list items are indented), closed at the same one.
_FENCE = re.compile(r"^( *)```(\w*)[^\n]*\n(.*?)^\1```[ \t]*$", re.S | re.M)


@dataclass(frozen=True)
class Block:
    page: str  # relative to the checkout
    line: int
    lang: str
    code: str
    shown: str | None  # the output the page shows for it, if any

    @property
    def where(self) -> str:
        return f"{self.page}:{self.line}"


def pages() -> list[Path]:
    return [ROOT / "README.md", *sorted(DOCS.rglob("*.md"))]


def blocks(page: Path) -> list[Block]:
    """The page's fenced blocks. A block's shown output is a `text` block right after it,
    introduced by one paragraph that ends in ":"."""
    text = page.read_text(encoding="utf-8")
    fences = list(_FENCE.finditer(text))
    out = []
    for fence, after in itertools.zip_longest(fences, fences[1:]):
        shown = None
        if after is not None and after.group(2) == "text":
            between = text[fence.end() : after.start()].strip()
            if between.endswith(":") and "\n\n" not in between:
                shown = textwrap.dedent(after.group(3))
        out.append(
            Block(
                str(page.relative_to(ROOT)),
                text.count("\n", 0, fence.start()) + 1,
                fence.group(2),
                textwrap.dedent(fence.group(3)),
                shown,
            )
        )
    return out


def all_blocks(lang: str) -> list[Block]:
    return [b for page in pages() for b in blocks(page) if b.lang == lang]


def commands(block: Block) -> list[str]:
    """The commands of a shell block: one per line (continued lines joined), comments dropped."""
    out, pending = [], ""
    for line in block.code.splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip() if not line.lstrip().startswith("#") else ""
        if not line:
            continue
        if line.endswith("\\"):
            pending += line[:-1].strip() + " "
            continue
        out.append(pending + line)
        pending = ""
    return out


# What differs from run to run: loopback addresses and ports, and times.
_VARYING = [
    (re.compile(r"127(\.\d+){3}(:\d+)?"), "127.x.y.z"),
    (re.compile(r"\b\d+(\.\d+)? ms\b"), "N ms"),
    (re.compile(r"in \d+(\.\d+)? s \(\d+(\.\d+)? windows/s\)"), "in N s (N windows/s)"),
    (re.compile(r"; \d+(\.\d+)? s of it for"), "; N s of it for"),
]


def apart_from_what_varies(text: str) -> str:
    """The text with what differs from run to run (addresses, ports, times) made the same."""
    for pattern, stand_in in _VARYING:
        text = pattern.sub(stand_in, text)
    return text


def shown_output(page: str, first_line: str) -> str:
    """The text block of a page that starts with `first_line`."""
    found = [b.code for b in blocks(ROOT / page) if b.lang == "text" and b.code.startswith(first_line)]
    assert len(found) == 1, f"{page}: {len(found)} text blocks start with {first_line!r}"
    return found[0]


def user_env(tmp_path: Path, **extra) -> dict:
    """The environment of a user's shell: no test deployment on the path, no TensorFlow log
    settings, and a temporary directory of the test's own, to see what is left in it."""
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "TF_CPP_MIN_LOG_LEVEL", "TF_USE_LEGACY_KERAS")
    }
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    env.update(TMPDIR=str(tmp), **extra)
    return env
