"""`corvane-kit evaluate`: a model document evaluated against a table file through Corvane.main or
Corvane.test_offline_main, with a report and an optional plot."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from corvane_kit.commands import Refused, writable_target

DESCRIPTION = (
    "Evaluate a model document against a whitespace table with a header line, through "
    "Corvane.main (default) or Corvane.test_offline_main."
)


def _row_range(text: str) -> slice:
    start, colon, end = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return slice(int(start) if start.strip() else None, int(end) if end.strip() else None)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a row range START:END (whole numbers, either may be left out)"
        ) from None


def add_arguments(ev) -> None:
    ev.add_argument("model", help="model document (JSON)")
    ev.add_argument("table", help="table file: one header line of column names, one row per sample")
    ev.add_argument("--via", choices=("main", "offline"), default="main")
    ev.add_argument("--inputs", help="input columns, comma separated (default: all but the outputs)")
    ev.add_argument("--outputs", help="output columns, comma separated (default: the last ones)")
    ev.add_argument(
        "--rows",
        type=_row_range,
        metavar="START:END",
        help="row range, a Python slice of the data rows (default: all rows)",
    )
    ev.add_argument(
        "--drop-missing",
        action="store_true",
        help="leave out rows with a missing or non-numeric cell (default: fail on them)",
    )
    ev.add_argument("--plot", help="PNG file to write")


def _columns(args, names: list[str], inputs: int, outputs: int) -> tuple[list[str], list[str]]:
    """The input and output columns: as named by --inputs/--outputs, else the last `outputs`
    columns are the outputs and the rest the inputs."""
    chosen_out = args.outputs.split(",") if args.outputs else names[len(names) - outputs :]
    chosen_in = args.inputs.split(",") if args.inputs else [n for n in names if n not in chosen_out]
    unknown = [c for c in chosen_in + chosen_out if c not in names]
    if unknown:
        raise Refused(f"no column {', '.join(unknown)} in {args.table} (its columns: {' '.join(names)})")
    if len(chosen_in) != inputs or len(chosen_out) != outputs:
        raise Refused(
            f"{args.model} expects {inputs} input(s) and {outputs} output(s), but "
            f"{args.table} gives {len(chosen_in)} input column(s) ({' '.join(chosen_in) or '-'}) "
            f"and {len(chosen_out)} output column(s) ({' '.join(chosen_out) or '-'}); "
            "name them with --inputs and --outputs"
        )
    return chosen_in, chosen_out


def run(args) -> int:
    import numpy as np

    from corvane_kit import report
    from corvane_kit.deployment import (
        TOOL_REQUEST_LIMITS,
        import_corvane,
        install_request_limits,
        quiet_import,
    )
    from corvane_kit.files import read_bytes
    from corvane_kit.model_document import check_document, read_document
    from corvane_kit.tables import read_table

    if args.plot:
        writable_target("--plot", args.plot)
    text = read_bytes(args.model, "model document")
    table = read_table(args.table, missing="drop" if args.drop_missing else "error")
    if table.dropped:
        print(
            f"{args.table}: dropped {table.dropped} row(s) with a missing or non-numeric cell",
            file=sys.stderr,
        )
    rows = table.rows[args.rows] if args.rows else table.rows
    if not len(rows):
        shown = ":".join("" if v is None else str(v) for v in (args.rows.start, args.rows.stop))
        raise Refused(
            f"--rows {shown} leaves no rows of the {len(table.rows)} in "
            f"{args.table}; choose a range within 0:{len(table.rows)}"
        )

    Corvane, _ = quiet_import(import_corvane)
    # evaluate sends no request itself; every tool runs the module behind the same bounds.
    install_request_limits(Corvane, **TOOL_REQUEST_LIMITS)
    problems = check_document(text)
    if problems:
        for problem in problems:
            print(f"{args.model}: {problem}", file=sys.stderr)
        raise Refused(
            f"{args.model}: {len(problems)} fault(s) in the model document (corvane-kit check lists them)"
        )
    doc = read_document(text)
    inputs, outputs = _columns(args, table.names, doc.inputs, doc.outputs)
    x = rows[:, [table.names.index(c) for c in inputs]]
    y = rows[:, [table.names.index(c) for c in outputs]]

    if args.via == "main":
        result = Corvane.main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
        recon = result["reconData"]
        lines = [
            ("function", "Corvane.main"),
            ("samples", str(len(rows))),
            ("SPE (scaled RMSE)", f"{float(result['SPE']):.5f}"),
            ("time1 (build+load)", f"{result['time1'] * 1000:.1f} ms"),
            ("time2 (prediction)", f"{result['time2'] * 1000:.1f} ms"),
        ]
    else:
        result = Corvane.test_offline_main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
        recon = np.array(result["reconData"]).T.tolist()
        lines = [
            ("function", "Corvane.test_offline_main"),
            ("samples", str(len(rows))),
            ("FAI (self-scaled RMSE)", f"{float(result['FAI'][0]):.5f}"),
        ]
    measured = y.T.tolist()
    print(
        report.format_report(
            f"Evaluation of {Path(args.model).name} on {Path(args.table).name}",
            lines,
            report.figures_per_output(outputs, measured, recon),
        )
    )
    if args.plot:
        report.plot_or_say(args.plot, outputs, measured, recon)
    return 0
