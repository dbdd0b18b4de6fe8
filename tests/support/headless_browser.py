"""A headless Chromium driven over its DevTools protocol (the websocket client is Tornado's, which
the monitor extra already brings): open a page, evaluate JavaScript in it."""

import asyncio
import atexit
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

from sanitizer_run import without_preload
from system_packages import found

CHROMIUM = found("chromium")
START_LIMIT = 60.0  # seconds for Chromium to open its DevTools port

# Chromium runs in a session of its own, so nothing ends it with its driver: a browser still open
# when the interpreter exits (driven from a daemon thread, an exception past the with-block) is
# ended here, helpers and scratch folder included.
_OPEN: set = set()


def _end_group(proc) -> None:
    # Chromium's helpers (zygote, crash handler) are in its process group: all of them go.
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(10)
            time.sleep(0.2)
        except subprocess.TimeoutExpired:
            continue


@atexit.register
def end_open_browsers() -> None:
    """Ends every browser still open (a caller about to remove their folders calls it too)."""
    for browser in list(_OPEN):
        _end_group(browser.proc)
        shutil.rmtree(browser.scratch, ignore_errors=True)


class Browser:
    def __init__(self, profile_dir):
        self.profile_dir = profile_dir
        os.makedirs(profile_dir, exist_ok=True)
        # Chromium keeps sockets in its scratch folder, whose path names are limited to 107 bytes:
        # under a long TMPDIR (a CI job's own) the folder goes to the system's short one.
        base = tempfile.gettempdir()
        self.scratch = tempfile.mkdtemp(prefix="cvb-", dir=base if len(base) <= 40 else "/tmp")
        self.proc = None
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self._id = 0

    def __enter__(self):
        self.proc = subprocess.Popen(
            [
                CHROMIUM,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--no-first-run",
                "--disable-extensions",
                "--remote-debugging-port=0",
                "--remote-debugging-address=127.0.0.1",
                f"--user-data-dir={self.profile_dir}",
                "--window-size=1000,1400",
                "about:blank",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            # Chromium's own scratch folders go into a private folder of a short path (they hold
            # sockets, whose names are limited to 107 bytes), removed at the end. The sanitizer
            # runtime a test run may preload is not for it: Chromium hangs at start under it.
            env={**without_preload(), "TMPDIR": self.scratch},
            start_new_session=True,
        )
        _OPEN.add(self)
        try:
            return self._connect()
        except BaseException:
            self.__exit__()
            raise

    def _connect(self):
        # Read from the pipe itself, each wait bounded: a browser that says nothing cannot hold
        # the test past the deadline.
        port, said, pending = None, [], b""
        fd = self.proc.stderr.fileno()
        deadline = time.monotonic() + START_LIMIT
        while port is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for line in (x.decode(errors="replace") for x in lines):
                said = [*said, line.strip()][-5:]
                found = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
                if found:
                    port = int(found.group(1))
                    break
        if port is None:
            raise RuntimeError(
                f"chromium did not open its DevTools port within {START_LIMIT:g} s "
                f"(exit {self.proc.poll()}): " + " | ".join(said)
            )
        self.proc.stderr.close()
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10))
        page = next(t for t in targets if t["type"] == "page")
        from tornado.websocket import websocket_connect

        async def connect():
            return await websocket_connect(page["webSocketDebuggerUrl"], max_message_size=64 << 20)

        self.ws = self.loop.run_until_complete(connect())
        return self

    def __exit__(self, *exc):
        if self.ws is not None:
            self.ws.close()
        self.loop.close()
        _end_group(self.proc)
        _OPEN.discard(self)
        if self.proc.stderr and not self.proc.stderr.closed:
            self.proc.stderr.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def call(self, method, **params):
        self._id += 1
        ident = self._id

        async def exchange():
            await self.ws.write_message(json.dumps({"id": ident, "method": method, "params": params}))
            while True:
                message = json.loads(await self.ws.read_message())
                if message.get("id") == ident:
                    return message

        answer = self.loop.run_until_complete(asyncio.wait_for(exchange(), 30))
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def open(self, url):
        self.call("Page.enable")
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def screenshot(self, path):
        import base64

        data = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as fh:
            fh.write(base64.b64decode(data))
