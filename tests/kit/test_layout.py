"""The package's layout: no import circles among its modules, and a command line whose --help
loads none of the heavy libraries."""

import ast
import json
import subprocess
import sys
from pathlib import Path

import pytest

from corvane_kit import cli

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "corvane_kit"
HEAVY = ("numpy", "tensorflow", "dask", "distributed", "pandas")


def module_names(root: Path) -> dict[str, bool]:
    """Every module of the package under `root` by dotted name: True for a package."""
    out = {}
    for path in root.rglob("*.py"):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        package = parts[-1] == "__init__"
        out[".".join(parts[:-1] if package else parts)] = package
    return out


def imports_of(source: str, name: str, package: bool, modules) -> set[str]:
    """The package's modules that `source` (module `name`) imports, at any depth (inside
    functions and `if TYPE_CHECKING:` too). `from P import M` of a module M imports P.M, as
    `import P.M` does; a name that is not a module is read from P itself. The package start-up
    that every import of a submodule runs first is no edge: else each package that offers its
    modules' names would be a circle with them."""

    def known(dotted: str | None) -> str | None:
        while dotted and dotted not in modules:
            dotted = dotted.rpartition(".")[0]
        return dotted or None

    here = name.split(".") if package else name.split(".")[:-1]
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found |= {known(alias.name) for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = ".".join(here[: len(here) - node.level + 1]) if node.level else ""
            origin = ".".join(p for p in (base, node.module or "") if p)
            for alias in node.names:
                found.add(f"{origin}.{alias.name}" if f"{origin}.{alias.name}" in modules else known(origin))
    return found - {None, name}


def import_graph(root: Path) -> dict[str, set[str]]:
    modules = module_names(root)
    return {
        name: imports_of(
            (root.parent / name.replace(".", "/")).with_suffix(".py").read_text()
            if not package
            else (root.parent / name.replace(".", "/") / "__init__.py").read_text(),
            name,
            package,
            modules,
        )
        for name, package in modules.items()
    }


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    out = []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def test_the_graph_sees_every_kind_of_import(tmp_path):
    # A small package with an import circle made of each form the package uses.
    pkg = tmp_path / "p"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text("from p.a import A\n")
    (pkg / "a.py").write_text("def f():\n    from .sub import b\nA = 1\n")
    (pkg / "sub" / "__init__.py").write_text("")
    (pkg / "sub" / "b.py").write_text("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import p.c\n")
    (pkg / "c.py").write_text("from p import A\n")
    (pkg / "d.py").write_text("import json\nfrom p.sub import b\n")
    graph = import_graph(pkg)
    assert graph["p.a"] == {"p.sub.b"}
    assert graph["p.d"] == {"p.sub.b"}
    assert circles(graph) == [["p", "p.a", "p.c", "p.sub.b"]]


def test_the_package_has_no_import_circles():
    found = circles(import_graph(PACKAGE))
    assert not found, "import circles: " + "; ".join(" <-> ".join(c) for c in found)


HELP_CASES = [[], *([name] for name in cli.COMMANDS), *([a, b] for a, b in cli.NESTED)]


@pytest.mark.parametrize("words", HELP_CASES, ids=lambda words: " ".join(words) or "corvane-kit")
def test_help_imports_no_heavy_library(words):
    probe = (
        "import json, sys\n"
        "from corvane_kit.cli import main\n"
        "try:\n"
        f"    main({[*words, '--help']!r})\n"
        "except SystemExit as done:\n"
        "    code = done.code\n"
        f"print(json.dumps([code, [m for m in {HEAVY!r} if m in sys.modules]]), file=sys.stderr)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    code, loaded = json.loads(done.stderr.strip().splitlines()[-1])
    assert code == 0 and done.stdout.startswith("usage: corvane-kit"), done.stdout + done.stderr
    assert loaded == [], f"corvane-kit {' '.join(words)} --help imports {', '.join(loaded)}"
