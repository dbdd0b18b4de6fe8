"""Entry point for `python -m corvane_kit`."""

import sys

from corvane_kit.cli import main

sys.exit(main())
