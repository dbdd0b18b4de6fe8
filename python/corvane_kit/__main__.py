"""Entry point for `python -m corvane_kit`."""

import signal
import sys


def _stopped_while_loading(signum, frame):
    raise SystemExit(128 + signum)


# Until the command line has loaded (numpy and friends), a signal still ends it with the shell's
# code for that signal, not a traceback; main then takes over.
signal.signal(signal.SIGTERM, _stopped_while_loading)
try:
    from corvane_kit.cli import main
except KeyboardInterrupt:
    sys.exit(130)
sys.exit(main())
