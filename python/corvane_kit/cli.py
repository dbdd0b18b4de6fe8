"""corvane-kit: the companion command line of the Corvane extension.

  demo      evaluate the sample network (or, --plant tep, the TEP soft sensors) on the simulated
            platform through clean_main
  serve     run the simulated historian and cleaning services on loopback
  evaluate  evaluate a model document against a table file through main or test_offline_main
  check     check a model document before use
  convert   write a model document whose network Keras 3 wrote in the Keras 2 form
  monitor   watch a fleet of soft sensors over time on Dask (needs the `monitor` extra)

Exit codes: 0 success, 1 the work failed (or the check found faults), 2 wrong usage.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
from pathlib import Path

from corvane_kit import __version__
from corvane_kit.deployment import quiet_import
from corvane_kit.tables import TableError


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="corvane-kit", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"corvane-kit {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = sub.add_parser("demo", help="the main job end to end on the simulated platform",
                          description="Start the simulated platform with the debutanizer record, "
                          "evaluate the sample network through Corvane.clean_main, print a report "
                          "and write a plot.")
    demo.add_argument("--plant", choices=("debutanizer", "tep"), default="debutanizer",
                      help="debutanizer: the sample network on the debutanizer record; tep: the "
                      "TEP soft sensors on the shipped kinetics-drift record")
    demo.add_argument("--fallback", action="store_true",
                      help="take the cleaning service down to show the history fallback")
    demo.add_argument("--data", help="plant table file (default: the packaged debutanizer record)")
    demo.add_argument("--plot", default="corvane-demo.png", help="PNG file to write (default: %(default)s)")
    demo.add_argument("--no-plot", action="store_true", help="write no plot")
    from corvane_kit.tep.live_demo import add_options as add_live_demo

    add_live_demo(demo)

    serve = sub.add_parser("serve", add_help=False, help="run the simulated platform (see serve --help)")
    serve.add_argument("rest", nargs=argparse.REMAINDER)

    ev = sub.add_parser("evaluate", help="evaluate a model document against a table file",
                        description="Evaluate a model document against a whitespace table with a "
                        "header line, through Corvane.main (default) or Corvane.test_offline_main.")
    ev.add_argument("model", help="model document (JSON)")
    ev.add_argument("table", help="table file: one header line of column names, one row per sample")
    ev.add_argument("--via", choices=("main", "offline"), default="main")
    ev.add_argument("--inputs", help="input columns, comma separated (default: all but the outputs)")
    ev.add_argument("--outputs", help="output columns, comma separated (default: the last ones)")
    ev.add_argument("--rows", type=_row_range, metavar="START:END",
                    help="row range, a Python slice of the data rows (default: all rows)")
    ev.add_argument("--drop-missing", action="store_true",
                    help="leave out rows with a missing or non-numeric cell (default: fail on them)")
    ev.add_argument("--plot", help="PNG file to write")

    check = sub.add_parser("check", help="check a model document before use",
                           description="Check a model document: members, weight count and shapes "
                           "against the definition, scaler records, and that Keras can build it.")
    check.add_argument("model", help="model document (JSON)")

    convert = sub.add_parser("convert", help="convert a Keras 3 model document to the Keras 2 form",
                             description="Write the model document IN with its network definition "
                             "in the Keras 2 form the module builds (weights and scalers unchanged) "
                             "to OUT. A document already in that form is written as it is. Layers "
                             "or options without a Keras 2 form are listed, one line each, and "
                             "nothing is written.")
    convert.add_argument("input", metavar="IN.json", help="model document to convert")
    convert.add_argument("output", metavar="OUT.json", help="file to write")

    from corvane_kit.monitor.cli import add_parser as add_monitor

    add_monitor(sub)
    return parser


def _row_range(text: str) -> slice:
    start, colon, end = text.partition(":")
    try:
        if not colon:
            raise ValueError
        return slice(int(start) if start.strip() else None, int(end) if end.strip() else None)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a row range START:END "
                                         "(whole numbers, either may be left out)") from None


class Refused(Exception):
    """The command cannot go on; the message is the one line that says what to fix."""


def _columns(args, names: list[str], inputs: int, outputs: int) -> tuple[list[str], list[str]]:
    """The input and output columns: as named by --inputs/--outputs, else the last `outputs`
    columns are the outputs and the rest the inputs."""
    chosen_out = args.outputs.split(",") if args.outputs else names[len(names) - outputs:]
    chosen_in = args.inputs.split(",") if args.inputs else [n for n in names if n not in chosen_out]
    unknown = [c for c in chosen_in + chosen_out if c not in names]
    if unknown:
        raise Refused(f"no column {', '.join(unknown)} in {args.table} "
                      f"(its columns: {' '.join(names)})")
    if len(chosen_in) != inputs or len(chosen_out) != outputs:
        raise Refused(
            f"{args.model} expects {inputs} input(s) and {outputs} output(s), but "
            f"{args.table} gives {len(chosen_in)} input column(s) ({' '.join(chosen_in) or '-'}) "
            f"and {len(chosen_out)} output column(s) ({' '.join(chosen_out) or '-'}); "
            "name them with --inputs and --outputs")
    return chosen_in, chosen_out


def _evaluate(args) -> int:
    import numpy as np

    from corvane_kit import report
    from corvane_kit.deployment import (TOOL_REQUEST_LIMITS, import_corvane,
                                        install_request_limits)
    from corvane_kit.model_document import check_document, read_document
    from corvane_kit.tables import read_table

    text = Path(args.model).read_bytes()
    table = read_table(args.table, missing="drop" if args.drop_missing else "error")
    if table.dropped:
        print(f"{args.table}: dropped {table.dropped} row(s) with a missing or non-numeric cell",
              file=sys.stderr)
    rows = table.rows[args.rows] if args.rows else table.rows
    if not len(rows):
        raise Refused(f"--rows {args.rows.start}:{args.rows.stop} leaves no rows of the "
                      f"{len(table.rows)} in {args.table}")

    Corvane, _ = quiet_import(import_corvane)
    # evaluate sends no request itself; every tool runs the module behind the same bounds.
    install_request_limits(Corvane, **TOOL_REQUEST_LIMITS)
    problems = check_document(text)
    if problems:
        for problem in problems:
            print(f"{args.model}: {problem}", file=sys.stderr)
        raise Refused(f"{args.model}: {len(problems)} fault(s) in the model document "
                      "(corvane-kit check lists them)")
    doc = read_document(text)
    inputs, outputs = _columns(args, table.names, doc.inputs, doc.outputs)
    x = rows[:, [table.names.index(c) for c in inputs]]
    y = rows[:, [table.names.index(c) for c in outputs]]

    if args.via == "main":
        result = Corvane.main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
        recon = result["reconData"]
        lines = [("function", "Corvane.main"), ("samples", str(len(rows))),
                 ("SPE (scaled RMSE)", f"{float(result['SPE']):.5f}"),
                 ("time1 (build+load)", f"{result['time1'] * 1000:.1f} ms"),
                 ("time2 (prediction)", f"{result['time2'] * 1000:.1f} ms")]
    else:
        result = Corvane.test_offline_main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
        recon = np.array(result["reconData"]).T.tolist()
        lines = [("function", "Corvane.test_offline_main"), ("samples", str(len(rows))),
                 ("FAI (self-scaled RMSE)", f"{float(result['FAI'][0]):.5f}")]
    measured = y.T.tolist()
    print(report.format_report(f"Evaluation of {Path(args.model).name} on {Path(args.table).name}",
                               lines, report.figures_per_output(outputs, measured, recon)))
    if args.plot:
        report.plot_or_say(args.plot, outputs, measured, recon)
    return 0


def _check(args) -> int:
    from corvane_kit import keras2
    from corvane_kit.model_document import check_document

    quiet_import(keras2.tensorflow)
    problems = check_document(Path(args.model).read_bytes())
    if problems:
        print(f"{args.model}: {len(problems)} problem(s)")
        for p in problems:
            print(f"  - {p}")
        return 1
    print(f"{args.model}: ok")
    return 0


def _convert(args) -> int:
    from corvane_kit.model_document import ModelDocumentError, convert_document

    try:
        text = convert_document(Path(args.input).read_bytes())
    except ModelDocumentError as e:
        for p in e.problems:
            print(f"{args.input}: {p}", file=sys.stderr)
        return 1
    Path(args.output).write_text(text)
    print(f"{args.output}: written")
    return 0


def _terminate(signum, frame):
    # SIGTERM unwinds like Ctrl-C, so temporary folders and the platform are cleaned up.
    raise KeyboardInterrupt


def main(argv=None) -> int:
    # TensorFlow's start-up chatter on stderr is noise in a command's output.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # The platform's own command line takes everything after "serve", --help included.
        from corvane_kit.platform.cli import main as serve

        return serve(argv[1:])
    args = _parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        if args.command == "demo" and args.live:
            from corvane_kit.tep import live_demo

            return live_demo.run(args)
        if args.command == "demo" and args.plant == "tep":
            if args.data:
                print("corvane-kit: error: --data is for the debutanizer demo", file=sys.stderr)
                return 2
            from corvane_kit.tep import demo as tep_demo

            return tep_demo.run(args.fallback, None if args.no_plot else args.plot,
                                quiet_import=quiet_import)
        if args.command == "demo":
            from corvane_kit import demo

            return demo.run(args.data, args.fallback, None if args.no_plot else args.plot,
                            quiet_import=quiet_import)
        if args.command == "evaluate":
            return _evaluate(args)
        if args.command == "convert":
            return _convert(args)
        if args.command == "monitor":
            from corvane_kit.monitor.cli import run as monitor

            return monitor(args)
        return _check(args)
    except KeyboardInterrupt:
        return 130
    except SystemExit:
        raise
    except (Refused, TableError, OSError) as e:
        # Our own refusals, unreadable files and bad tables say what to fix in their message.
        print(f"corvane-kit: error: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # a failed evaluation is reported in one line, not as a traceback
        print(f"corvane-kit: error: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
