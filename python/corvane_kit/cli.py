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
from typing import NamedTuple

from corvane_kit import signals
from corvane_kit.commands import Refused, WrongUsage
from corvane_kit.files import FileRefused, TableError, WriteFailed


class Command(NamedTuple):
    """A command as pip's command table holds one: its module, imported only when the command is
    chosen, with `DESCRIPTION`, a light `add_arguments(parser)` (all that `--help` needs) and
    `run(arguments) -> exit code`, which imports the heavy parts; and its line in the help."""

    module: str
    summary: str


class Nested(NamedTuple):
    module: str  # imported only when the command is chosen
    parser: str  # its function () -> the command's parser
    run: str  # its function (arguments after the two words) -> exit code


# Command name -> its module and summary; the order is the help's order.
COMMANDS: dict[str, Command] = {
    "demo": Command("corvane_kit.commands.demo", "the main job end to end on the simulated platform"),
    "serve": Command("corvane_kit.platform.cli", "run the simulated platform"),
    "evaluate": Command("corvane_kit.commands.evaluate", "evaluate a model document against a table file"),
    "check": Command("corvane_kit.commands.check", "check a model document before use"),
    "convert": Command(
        "corvane_kit.commands.convert", "convert a Keras 3 model document to the Keras 2 form"
    ),
    "monitor": Command("corvane_kit.monitor.cli", "watch a fleet of soft sensors over time on Dask"),
}

# Commands of their own under a command whose first argument is otherwise a file (`monitor DIR`).
NESTED = {
    ("monitor", "export"): Nested("corvane_kit.monitor.export", "add_parser", "main"),
    ("monitor", "serve"): Nested("corvane_kit.monitor.serve", "parser", "main"),
}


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


def _parser(chosen: str | None = None, every: bool = True) -> argparse.ArgumentParser:
    """The parser of the command line: with `every`, each command's arguments (the reference
    page is made from it); else those of the `chosen` command alone, so that only its module is
    imported."""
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
        if not (every or name == chosen):
            sub.add_parser(name, help=command.summary)
            continue
        module = importlib.import_module(command.module)
        p = sub.add_parser(name, help=command.summary, description=module.DESCRIPTION)
        module.add_arguments(p)
        p.set_defaults(prog=f"corvane-kit {name}", run=module.run)
    return parser


class Terminated(KeyboardInterrupt):
    """SIGTERM: unwinds like Ctrl-C, so temporary folders and the platform are cleaned up."""


def _stop(signum: int) -> None:
    raise Terminated if signum == signal.SIGTERM else KeyboardInterrupt


def _exit_code(stop: KeyboardInterrupt) -> int:
    """The shell's convention: 128 + the number of the signal that ended the command."""
    return 128 + (signal.SIGTERM if isinstance(stop, Terminated) else signal.SIGINT)


def main(argv=None) -> int:
    """Runs one command; returns its exit code. Called without `argv` it is the program: it reads
    sys.argv, and the process ends with 130 on SIGINT and 143 on SIGTERM whenever they come,
    never a traceback or a death by the signal."""
    program = argv is None
    try:
        # The program's own handlers stay when the command is over (`_after`): the process ends
        # with them.
        with signals.handled(_stop, then=_after if program else None):
            code = _command(sys.argv[1:] if program else list(argv))
    except KeyboardInterrupt as stop:
        code = _exit_code(stop)
    except SystemExit as done:  # the parser's --help, --version and usage errors
        if not program or not (done.code is None or isinstance(done.code, int)):
            raise
        code = done.code or 0
    if program:
        _ending["code"] = code
    return code


def _command(argv: list[str]) -> int:
    """Parses and runs one command; our refusals and failures become one line and an exit code.
    KeyboardInterrupt passes through to main."""
    # TensorFlow's start-up chatter on stderr is noise in a command's output.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    nested = NESTED.get((argv[0], argv[1])) if len(argv) >= 2 else None
    if nested is not None:
        return getattr(importlib.import_module(nested.module), nested.run)(argv[2:])
    args = _parser(chosen=argv[0] if argv else None, every=False).parse_args(argv)
    prog = args.prog
    try:
        return args.run(args)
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


def _interrupt_behind(error: BaseException | None) -> KeyboardInterrupt | None:
    """The Ctrl-C or SIGTERM behind a library's own error, or None: pybind11 modules turn one
    that comes during their import into ImportError("initialization failed")."""
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return None


# The program's exit code once its command is over, and the signals that came after it.
_ending: dict = {"code": None, "signals": []}


def _after(signum: int) -> None:
    # The command is over; a signal now only changes the exit code. A second one ends at once,
    # in case the interpreter's clean-up hangs.
    if _ending["signals"]:
        _flush_and_exit(128 + _ending["signals"][0])
    _ending["signals"].append(signum)


@atexit.register
def _end_process() -> None:
    """The program's last step, once the interpreter has run its own clean-up (it joins the
    threads that are not daemons and runs the atexit functions registered after this module's
    import, which also remove any temporary folder still open): the process ends here, with the
    command's exit code or that of a signal that came after it, without the interpreter's
    teardown. That teardown puts the default signal actions back and, with TensorFlow loaded,
    lasts about a second, in which Ctrl-C would kill the process instead of ending it with 130."""
    code = _ending["code"]
    if code is not None:
        _flush_and_exit(128 + _ending["signals"][0] if _ending["signals"] else code)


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
