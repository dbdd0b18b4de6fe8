"""The sanitizer run (make sanitize): whether this process has the AddressSanitizer runtime
preloaded, and the environment for programs that must start without it."""

import os

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def without_preload(env=None) -> dict:
    """`env` (default: this process's) without LD_PRELOAD: for programs that are not Python with
    Corvane loaded (compilers, a browser), which the runtime only slows down or hangs."""
    return {k: v for k, v in (os.environ if env is None else env).items() if k != "LD_PRELOAD"}
