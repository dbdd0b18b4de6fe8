"""The test run's own temporary folder: TMPDIR (and tempfile's default) point at it for this
process, the xdist workers and every subprocess they start; pytest's basetemp lives in it. When the
run ends it is checked for anything else and removed, so a run leaves nothing in the system temp
folder, and a test or command that leaves files behind is named."""

from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

# Set in the controller; the xdist workers inherit it with the rest of the environment.
VARIABLE = "CORVANE_TEST_TMPDIR"


@dataclass
class SessionTemp:
    folder: Path
    owner: bool  # the process that made the folder removes it

    @classmethod
    def enter(cls) -> SessionTemp:
        inherited = os.environ.get(VARIABLE)
        # An xdist worker uses its controller's folder; any other process makes its own (a value
        # left in the environment by an earlier run that was killed is not reused).
        if inherited and os.environ.get("PYTEST_XDIST_WORKER") and os.path.isdir(inherited):
            session = cls(Path(inherited), owner=False)
        else:
            session = cls(Path(tempfile.mkdtemp(prefix="corvane-tests-")), owner=True)
            os.environ[VARIABLE] = str(session.folder)
        os.environ["TMPDIR"] = str(session.folder)
        tempfile.tempdir = str(session.folder)
        return session

    def leave(self) -> list[str]:
        """Removes the folder (owner only) and returns the names found in it besides pytest's
        own basetemp."""
        if not self.owner:
            return []
        left = sorted(p.name for p in self.folder.iterdir() if not p.name.startswith("pytest-of-"))
        shutil.rmtree(self.folder, ignore_errors=True)
        return left
