"""Writes the generated parts of the documentation pages: the command-line reference
(docs/reference/cli.md, from corvane-kit's argparse parsers) and the results tables (from
docs/results/figures.toml, into each page at its marker `<!-- figures: NAME -->` ... `<!-- /figures -->`).

Usage: tools/docs-pages.py [--check]   (make docs-pages; --check, in tools/build-docs.sh and the
tests, rewrites nothing and exits 1 naming every page that differs from what it is generated from)."""

import argparse
import importlib
import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
FIGURES = DOCS / "results" / "figures.toml"
CLI_PAGE = DOCS / "reference" / "cli.md"
WIDTH = 100
MARKER = re.compile(r"(<!-- figures: (\w+) -->\n)(.*?)(<!-- /figures -->)", re.S)


# --- the command-line reference ----------------------------------------------------------------


def _cell(text: str) -> str:
    return " ".join(text.split()).replace("|", "\\|")


def _help(action, prog: str) -> str:
    """The option's help as --help shows it (%(default)s and the like filled in)."""
    if not action.help:
        return ""
    params = {k: v for k, v in vars(action).items() if v is not argparse.SUPPRESS}
    params["prog"] = prog
    if params.get("choices") is not None:
        params["choices"] = ", ".join(map(str, params["choices"]))
    return action.help % params


def _argument(action) -> str:
    if action.nargs == 0:
        return ""
    if action.choices is not None and action.metavar is None:
        return "{" + ",".join(map(str, action.choices)) + "}"
    metavar = action.metavar or (action.dest if not action.option_strings else action.dest.upper())
    return metavar if isinstance(metavar, str) else " ".join(metavar)


def _usage(parser) -> str:
    formatter = argparse.HelpFormatter(parser.prog, width=WIDTH)
    formatter.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups)
    return formatter.format_help().strip()


def _command_section(parser, level: str) -> list[str]:
    out = [f"{level} `{parser.prog}`", "", "```text", _usage(parser), "```", ""]
    if parser.description and issubclass(parser.formatter_class, argparse.RawDescriptionHelpFormatter):
        out += ["```text", parser.description.strip(), "```", ""]
    elif parser.description:
        out += [" ".join(parser.description.split()), ""]
    for group in parser._action_groups:
        actions = [
            a
            for a in group._group_actions
            if a.help is not argparse.SUPPRESS and not isinstance(a, argparse._SubParsersAction)
        ]
        if not actions:
            continue
        out += [f"**{group.title}**", "", "| option | argument | what it does |", "|---|---|---|"]
        for a in actions:
            name = ", ".join(f"`{s}`" for s in a.option_strings) or f"`{_argument(a)}`"
            argument = f"`{_argument(a)}`" if a.option_strings and _argument(a) else ""
            out.append(f"| {name} | {argument} | {_cell(_help(a, parser.prog))} |")
        out.append("")
    return out


def _subcommands(parser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {a.dest: a.help for a in action._choices_actions}
            return [(name, helps.get(name, ""), sub) for name, sub in action.choices.items()]
    return []


def cli_page() -> str:
    from corvane_kit import cli

    parser = cli._parser()
    commands = _subcommands(parser)
    out = [
        "# Command line",
        "",
        "<!-- Generated from the command's parsers by tools/docs-pages.py (make docs-pages); "
        "do not edit. -->",
        "",
        "Every command and option of `corvane-kit`, as its parsers define them (`corvane-kit "
        "COMMAND --help` prints the same). Exit codes: 0 success, 1 the work failed (or a check "
        "found faults), 2 wrong usage, 130 ended by Ctrl-C (SIGINT), 143 ended by SIGTERM.",
        "",
        "| command | what it does |",
        "|---|---|",
    ]
    out += [f"| [`{name}`](#corvane-kit-{name}) | {_cell(text or '')} |" for name, text, _ in commands]
    out.append("")
    out += _command_section(parser, "##")
    for name, _, sub in commands:
        out += _command_section(sub, "##")
        for (command, _), nested in cli.NESTED.items():
            if command == name:
                module = importlib.import_module(nested.module)
                out += _command_section(getattr(module, nested.parser)(), "###")
    text = "\n".join(out).rstrip() + "\n"
    # Defaults that name this installation's own files are shown inside the package.
    import corvane_kit

    return text.replace(str(Path(corvane_kit.__file__).resolve().parent), "corvane_kit")


# --- the results tables ------------------------------------------------------------------------


def figures() -> dict:
    return tomllib.loads(FIGURES.read_text(encoding="utf-8"))


def table(name: str, table_data: dict) -> str:
    columns, rows = table_data["columns"], table_data["rows"]
    for row in rows:
        if len(row) != len(columns):
            raise SystemExit(
                f"{FIGURES.name}: [{name}]: a row of {len(row)} cells under {len(columns)} columns: {row}"
            )
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(_cell(c) for c in row) + " |" for row in rows]
    where = (
        f"at commit `{table_data['commit']}`" if table_data["commit"] != "per row" else "at the commits shown"
    )
    lines += ["", f"*Measured {table_data['measured']} {where}: {table_data['how']}.*"]
    return "\n".join(lines) + "\n"


def fill_tables(text: str, data: dict, page: Path) -> str:
    def render(m):
        name = m.group(2)
        if name not in data:
            raise SystemExit(f"{page.relative_to(ROOT)}: no table [{name}] in {FIGURES.name}")
        # Blank lines around the table: Markdown would read it as part of the comment's HTML block.
        return m.group(1) + "\n" + table(name, data[name]) + "\n" + m.group(4)

    return MARKER.sub(render, text)


def generated() -> dict[Path, str]:
    """Every generated page's path and its full text as it should be."""
    pages = {CLI_PAGE: cli_page()}
    data = figures()
    used = set()
    for page in sorted(DOCS.rglob("*.md")):
        text = page.read_text(encoding="utf-8")
        names = [m.group(2) for m in MARKER.finditer(text)]
        if names:
            used |= set(names)
            pages[page] = fill_tables(text, data, page)
    unused = sorted(set(data) - used)
    if unused:
        raise SystemExit(
            f"{FIGURES.name}: table(s) {', '.join(unused)} shown on no page; give each "
            "a marker <!-- figures: NAME --><!-- /figures --> where it belongs"
        )
    return pages


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check",
        action="store_true",
        help="rewrite nothing; exit 1 if a page differs from what it is generated from",
    )
    args = parser.parse_args(argv)
    stale = []
    for page, text in generated().items():
        old = page.read_text(encoding="utf-8") if page.exists() else None
        if old == text:
            continue
        stale.append(page.relative_to(ROOT))
        if not args.check:
            page.write_text(text, encoding="utf-8")
    if args.check and stale:
        print(
            f"docs-pages: {', '.join(map(str, stale))} differ from what they are generated from "
            "(the parsers, docs/results/figures.toml); run make docs-pages",
            file=sys.stderr,
        )
        return 1
    for page in stale:
        print(f"docs-pages: wrote {page}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
