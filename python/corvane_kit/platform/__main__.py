"""Lets `python -m corvane_kit.platform` run the standalone simulated platform."""

import sys

from .cli import main

sys.exit(main())
