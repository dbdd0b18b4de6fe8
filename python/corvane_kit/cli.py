"""corvane-kit: the companion command line of the Corvane extension.

  demo      evaluate the sample network (or, --plant tep, the TEP soft sensors) on the simulated
            platform through clean_main
  serve     run the simulated historian and cleaning services (serve --help for the address)
  evaluate  evaluate a model document against a table file through main or test_offline_main
  check     check a model document before use
  convert   write a model document whose network Keras 3 wrote in the Keras 2 form
  monitor   watch a fleet of soft sensors over time on Dask (needs the `monitor` extra)

Exit codes: 0 success, 1 the work failed (or the check found faults), 2 wrong usage, 130 ended
by Ctrl-C (SIGINT), 143 ended by SIGTERM.
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import importlib
import os
import signal
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from typing import NamedTuple

from corvane_kit.deployment import quiet_import
from corvane_kit.files import FileRefused, WriteFailed, read_bytes


class Command(NamedTuple):
    add_parser: Callable  # (subparsers) -> the command's parser
    run: Callable  # (parsed arguments) -> exit code


class Nested(NamedTuple):
    module: str  # imported only when the command is chosen
    parser: str  # its function () -> the command's parser
    run: str  # its function (arguments after the two words) -> exit code


# Commands of their own under a command whose first argument is otherwise a file (`monitor DIR`).
NESTED = {
    ("monitor", "export"): Nested("corvane_kit.monitor.export", "add_parser", "main"),
    ("monitor", "serve"): Nested("corvane_kit.monitor.serve", "parser", "main"),
}


def _add_demo(sub) -> argparse.ArgumentParser:
    demo = sub.add_parser(
        "demo",
        help="the main job end to end on the simulated platform",
        description="Start the simulated platform with the debutanizer record, "
        "evaluate the sample network through Corvane.clean_main, print a report "
        "and write a plot.",
    )
    demo.add_argument(
        "--plant",
        choices=("debutanizer", "tep"),
        default="debutanizer",
        help="debutanizer: the sample network on the debutanizer record; tep: the "
        "TEP soft sensors on the shipped kinetics-drift record",
    )
    demo.add_argument(
        "--fallback", action="store_true", help="take the cleaning service down to show the history fallback"
    )
    demo.add_argument("--data", help="plant table file (default: the packaged debutanizer record)")
    demo.add_argument("--plot", default="corvane-demo.png", help="PNG file to write (default: %(default)s)")
    demo.add_argument("--no-plot", action="store_true", help="write no plot")
    from corvane_kit.tep.live_demo import add_options as add_live_demo

    add_live_demo(demo)
    return demo


def _add_evaluate(sub) -> argparse.ArgumentParser:
    ev = sub.add_parser(
        "evaluate",
        help="evaluate a model document against a table file",
        description="Evaluate a model document against a whitespace table with a "
        "header line, through Corvane.main (default) or Corvane.test_offline_main.",
    )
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
    return ev


def _add_check(sub) -> argparse.ArgumentParser:
    check = sub.add_parser(
        "check",
        help="check a model document before use",
        description="Check a model document: members, weight count and shapes "
        "against the definition, scaler records, and that Keras can build it.",
    )
    check.add_argument("model", help="model document (JSON)")
    return check


def _add_convert(sub) -> argparse.ArgumentParser:
    convert = sub.add_parser(
        "convert",
        help="convert a Keras 3 model document to the Keras 2 form",
        description="Write the model document IN with its network definition "
        "in the Keras 2 form the module builds (weights and scalers unchanged) "
        "to OUT. A document already in that form is written as it is. Layers "
        "or options without a Keras 2 form are listed, one line each, and "
        "nothing is written.",
    )
    convert.add_argument("input", metavar="IN.json", help="model document to convert")
    convert.add_argument("output", metavar="OUT.json", help="file to write")
    return convert


def _add_serve(sub):
    from corvane_kit.platform.cli import add_parser

    return add_parser(sub)


def _serve(args) -> int:
    from corvane_kit.platform.cli import run

    return run(args)


def _add_monitor(sub):
    from corvane_kit.monitor.cli import add_parser

    return add_parser(sub)


def _monitor(args) -> int:
    from corvane_kit.monitor.cli import run

    return run(args)


def _writable_target(option: str, path) -> None:
    """Refuses, before any work, a file that could not be written where the user named it."""
    folder = Path(path).parent
    if not folder.is_dir():
        raise WrongUsage(f"{option} {path}: there is no folder {folder}; create it or name another file")
    if Path(path).is_dir():
        raise WrongUsage(f"{option} {path}: is a folder; name a file in it")
    if not os.access(folder, os.W_OK):
        raise WrongUsage(f"{option} {path}: the folder {folder} is not writable; name another file")


def _demo(args) -> int:
    if args.live:
        from corvane_kit.tep import live_demo

        return live_demo.run(args)
    plot = None if args.no_plot else args.plot
    if plot:
        _writable_target("--plot", plot)
    if args.plant == "tep":
        if args.data:
            raise WrongUsage("--data is for the debutanizer demo; --plant tep serves its own record")
        from corvane_kit.tep import demo as tep_demo

        return tep_demo.run(args.fallback, plot, quiet_import=quiet_import)
    from corvane_kit import demo

    return demo.run(args.data, args.fallback, plot, quiet_import=quiet_import)


DESCRIPTION = "The companion command line of the Corvane extension."
# The commands list themselves (their parsers' help); this says how they are used.
EPILOG = """examples:
  corvane-kit demo                         the main job: a full evaluation on the simulated platform
  corvane-kit demo --live                  a living TEP plant, the follow monitor and its live page
  corvane-kit check model.json             check a model document before use
  corvane-kit evaluate model.json plant.txt --outputs y
  corvane-kit serve --plant tep            the simulated historian and cleaning services
  corvane-kit monitor fleet.toml --from 2026-03-01 --to 2026-03-08 --out results
  corvane-kit monitor serve results        the live page of a finished folder
  corvane-kit COMMAND --help               a command's options

exit codes: 0 success, 1 the work failed (or the check found faults), 2 wrong usage, 3 a sensor
ends in the alarm of monitor --fail-on, 130 ended by Ctrl-C (SIGINT), 143 ended by SIGTERM."""


def _parser() -> argparse.ArgumentParser:
    from corvane_kit import __version__

    parser = argparse.ArgumentParser(
        prog="corvane-kit",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"corvane-kit {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, command in COMMANDS.items():
        command.add_parser(sub).set_defaults(prog=f"corvane-kit {name}")
    return parser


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


class Refused(Exception):
    """The command cannot go on; the message is the one line that says what to fix."""


class WrongUsage(Refused):
    """Options that do not go together (exit 2, like the parser's own refusals)."""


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


def _evaluate(args) -> int:
    import numpy as np

    from corvane_kit import report
    from corvane_kit.deployment import TOOL_REQUEST_LIMITS, import_corvane, install_request_limits
    from corvane_kit.model_document import check_document, read_document
    from corvane_kit.tables import read_table

    if args.plot:
        _writable_target("--plot", args.plot)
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


def _check(args) -> int:
    from corvane_kit import keras2
    from corvane_kit.model_document import check_document

    quiet_import(keras2.tensorflow)
    problems = check_document(read_bytes(args.model, "model document"))
    if problems:
        print(f"{args.model}: {len(problems)} problem(s)")
        for p in problems:
            print(f"  - {p}")
        return 1
    print(f"{args.model}: ok")
    return 0


def _convert(args) -> int:
    from corvane_kit.model_document import ModelDocumentError, convert_document

    _writable_target("OUT.json", args.output)
    try:
        text = convert_document(read_bytes(args.input, "model document"))
    except ModelDocumentError as e:
        for p in e.problems:
            print(f"{args.input}: {p}", file=sys.stderr)
        return 1
    try:
        Path(args.output).write_text(text, encoding="utf-8")
    except OSError as e:
        raise Refused(f"{args.output}: cannot write the converted document: {e.strerror or e}") from None
    print(f"{args.output}: written")
    return 0


class Terminated(KeyboardInterrupt):
    """SIGTERM: unwinds like Ctrl-C, so temporary folders and the platform are cleaned up."""


def _terminate(signum, frame):
    raise Terminated


def _exit_code(stop: KeyboardInterrupt) -> int:
    """The shell's convention: 128 + the number of the signal that ended the command."""
    return 128 + (signal.SIGTERM if isinstance(stop, Terminated) else signal.SIGINT)


# Command name -> how its arguments are declared and how it runs; the order is the help's order.
COMMANDS: dict[str, Command] = {
    "demo": Command(_add_demo, _demo),
    "serve": Command(_add_serve, _serve),
    "evaluate": Command(_add_evaluate, _evaluate),
    "check": Command(_add_check, _check),
    "convert": Command(_add_convert, _convert),
    "monitor": Command(_add_monitor, _monitor),
}


def main(argv=None) -> int:
    """Runs one command; returns its exit code. Called without `argv` it is the program: it reads
    sys.argv and ends the process itself, with 130 on SIGINT and 143 on SIGTERM whenever they
    come, never a traceback or a death by the signal."""
    program = argv is None
    previous = None
    try:
        try:
            previous = signal.signal(signal.SIGTERM, _terminate)
            code = _command(sys.argv[1:] if program else list(argv))
        finally:
            if program:
                _hold_signals()
            elif previous is not None:
                signal.signal(signal.SIGTERM, previous)
    except KeyboardInterrupt as stop:
        code = _exit_code(stop)
    except SystemExit as done:  # the parser's --help, --version and usage errors
        if not program or not (done.code is None or isinstance(done.code, int)):
            raise
        code = done.code or 0
    if program:
        _hold_signals()  # the interrupt above may have come before the handlers were changed
        _end_process(code)
    return code


def _command(argv: list[str]) -> int:
    """Parses and runs one command; our refusals and failures become one line and an exit code.
    KeyboardInterrupt passes through to main."""
    from corvane_kit.tables import TableError

    # TensorFlow's start-up chatter on stderr is noise in a command's output.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    nested = NESTED.get(tuple(argv[:2]))
    if nested is not None:
        return getattr(importlib.import_module(nested.module), nested.run)(argv[2:])
    args = _parser().parse_args(argv)
    prog = args.prog
    try:
        return COMMANDS[args.command].run(args)
    except (KeyboardInterrupt, SystemExit):
        raise
    except WrongUsage as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    except (Refused, TableError, FileRefused, WriteFailed) as e:
        # Our own refusals, unreadable or unwritable files and bad tables say what to fix.
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename}:" if e.filename else ""
        print(f"{prog}:{where} {e.strerror or e}", file=sys.stderr)
        return 1
    except Exception as e:  # noqa: BLE001 (a failed evaluation is reported in one line, not as a traceback)
        stop = _interrupt_behind(e)
        if stop is not None:
            raise stop from None
        # A failed import says which package and release, and what to do: its message as it is,
        # not cut short.
        said = str(e).strip() if isinstance(e, ImportError) else _one_line(str(e))
        print(f"{prog}: {type(e).__name__}: {said}", file=sys.stderr)
        # A note says what the message cannot (the module's start-up names the releases behind a
        # failed TensorFlow import and the fix): whole, as the line to act on.
        for note in getattr(e, "__notes__", ()):
            print(f"{prog}: {' '.join(str(note).split())}", file=sys.stderr)
        return 1


def _interrupt_behind(error: BaseException) -> KeyboardInterrupt | None:
    """The Ctrl-C or SIGTERM behind a library's own error, or None: pybind11 modules turn one
    that comes during their import into ImportError("initialization failed")."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


_noted: list[int] = []


def _note(signum, frame):
    # The command is over; a signal now only changes the exit code. A second one ends at once,
    # in case the clean-up below hangs.
    if _noted:
        _flush_and_exit(128 + _noted[0])
    _noted.append(signum)


def _hold_signals() -> None:
    for sig in (signal.SIGINT, signal.SIGTERM):
        # A SIGINT the starter chose to ignore stays ignored.
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, _note)


def _end_process(code: int) -> None:
    """Runs Python's own clean-up (non-daemon threads, atexit, which also removes any temporary
    folder still open), then ends the process without the interpreter's teardown: that puts the
    default signal actions back and, with TensorFlow loaded, lasts up to seconds, in which Ctrl-C
    would kill the process instead of ending it with 130."""
    try:
        threading._shutdown()
        atexit._run_exitfuncs()
    finally:
        _flush_and_exit(128 + _noted[0] if _noted else code)


def _flush_and_exit(code: int) -> None:
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(OSError, ValueError, RuntimeError):  # closed, or a write under way
            stream.flush()
    os._exit(code)


def _one_line(text: str, limit: int = 300) -> str:
    """A library's message as one line of bounded length."""
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit] + "..."


if __name__ == "__main__":
    sys.exit(main())
