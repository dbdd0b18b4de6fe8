"""Pages in the system's headless Chromium (Debian's package), driven through Playwright, whose
actions and `wait_for_*` calls wait for the page's own events. Playwright's browser download is
never used: the browser is the one on PATH."""

import contextlib
import os
import shutil
import tempfile

from sanitizer_run import without_preload
from system_packages import found

CHROMIUM = found("chromium")


@contextlib.contextmanager
def _driver_environment(scratch: str):
    """The environment Playwright's driver starts with (it copies this process's): its scratch
    folders and the browser's in `scratch`, and no sanitizer runtime preloaded (the driver and
    Chromium hang under it)."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(without_preload(saved), TMPDIR=scratch, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)


@contextlib.contextmanager
def chromium_page(width: int = 1400, height: int = 900):
    """A page `width` x `height` CSS pixels wide in a fresh headless Chromium, closed (browser,
    driver and scratch folder) at the end."""
    from playwright.sync_api import sync_playwright

    if CHROMIUM is None:
        raise RuntimeError("no chromium on PATH: run `make system-packages` (as root)")
    # Chromium keeps sockets in its scratch folder, whose path names are limited to 107 bytes:
    # under a long TMPDIR (a CI job's own) the folder goes to the system's short one.
    base = tempfile.gettempdir()
    scratch = tempfile.mkdtemp(prefix="cvb-", dir=base if len(base) <= 40 else "/tmp")
    manager = sync_playwright()
    with _driver_environment(scratch):
        playwright = manager.start()
    try:
        browser = playwright.chromium.launch(
            executable_path=CHROMIUM, env={**without_preload(), "TMPDIR": scratch}
        )
        try:
            yield browser.new_page(viewport={"width": width, "height": height})
        finally:
            browser.close()
    finally:
        playwright.stop()
        shutil.rmtree(scratch, ignore_errors=True)
