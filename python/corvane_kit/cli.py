"""corvane-kit: the companion command line of the Corvane extension.

  demo      evaluate the sample network on the simulated platform through clean_main
  serve     run the simulated historian and cleaning services on loopback
  evaluate  evaluate a model document against a table file through main or test_offline_main
  check     check a model document before use
  convert   write a model document whose network Keras 3 wrote in the Keras 2 form

Exit codes: 0 success, 1 the work failed (or the check found faults), 2 wrong usage.
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="corvane-kit", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = sub.add_parser("demo", help="the main job end to end on the simulated platform",
                          description="Start the simulated platform with the debutanizer record, "
                          "evaluate the sample network through Corvane.clean_main, print a report "
                          "and write a plot.")
    demo.add_argument("--fallback", action="store_true",
                      help="take the cleaning service down to show the history fallback")
    demo.add_argument("--data", help="plant table file (default: the packaged debutanizer record)")
    demo.add_argument("--plot", default="corvane-demo.png", help="PNG file to write (default: %(default)s)")
    demo.add_argument("--no-plot", action="store_true", help="write no plot")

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
    ev.add_argument("--rows", help="row range START:END (Python slice, default: all rows)")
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
    return parser


def _evaluate(args) -> int:
    import numpy as np

    from corvane_kit import report
    from corvane_kit.deployment import import_corvane
    from corvane_kit.model_document import read_document
    from corvane_kit.tables import read_table

    doc = read_document(Path(args.model).read_bytes())
    names, rows = read_table(args.table)
    if args.rows:
        start, _, end = args.rows.partition(":")
        rows = rows[slice(int(start) if start else None, int(end) if end else None)]
    outputs = args.outputs.split(",") if args.outputs else names[-doc.outputs:]
    inputs = args.inputs.split(",") if args.inputs else [n for n in names if n not in outputs]
    unknown = [c for c in inputs + outputs if c not in names]
    if unknown:
        raise SystemExit(f"corvane-kit: error: no column {', '.join(unknown)} in {args.table}")
    x = rows[:, [names.index(c) for c in inputs]]
    y = rows[:, [names.index(c) for c in outputs]]

    Corvane, _ = import_corvane()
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
        report.plot(args.plot, outputs, measured, recon)
        print(f"\nplot written to {Path(args.plot).resolve()}")
    return 0


def _check(args) -> int:
    from corvane_kit.model_document import check_document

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


def main(argv=None) -> int:
    # TensorFlow's start-up chatter on stderr is noise in a command's output.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # The platform's own command line takes everything after "serve", --help included.
        from corvane_kit.platform.cli import main as serve

        return serve(argv[1:])
    args = _parser().parse_args(argv)
    try:
        if args.command == "demo":
            from corvane_kit import demo

            return demo.run(args.data, args.fallback, None if args.no_plot else args.plot)
        if args.command == "evaluate":
            return _evaluate(args)
        if args.command == "convert":
            return _convert(args)
        return _check(args)
    except KeyboardInterrupt:
        return 130
    except SystemExit:
        raise
    except OSError as e:
        print(f"corvane-kit: error: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # a failed evaluation is reported in one line, not as a traceback
        print(f"corvane-kit: error: {type(e).__name__}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
