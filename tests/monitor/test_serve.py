"""The page's server as a plant would expose it: `monitor serve DIR` on a finished folder, read only;
the access token off loopback (header, one-time link and cookie, 401 without); a busy address
named with the option to change; hostile requests refused without harm to the page."""

import hashlib
import http.client
import signal
import socket
import subprocess
import sys
import urllib.parse

import pytest

from corvane_kit.monitor.dashboard import COOKIE, TOKEN_ENV, Dashboard, PageError
from corvane_kit.monitor.fleet import load_fleet
from monitor_helpers import free_port, stop_group


def get(url, headers=None, timeout=10):
    """(status, headers, body) of a GET that follows no redirect."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""), headers=headers or {})
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


def snapshot(folder):
    """Every file of a folder with its content's hash and its modification time."""
    return {
        p.relative_to(folder): (hashlib.sha256(p.read_bytes()).hexdigest(), p.stat().st_mtime_ns)
        for p in sorted(folder.rglob("*"))
        if p.is_file()
    }


@pytest.fixture
def fleet(finished):
    return load_fleet(finished / "fleet.toml")


PATHS = ["/", "/state?v=0", "/windows.json", "/metrics"]


def test_loopback_needs_no_token(fleet, finished, monkeypatch):
    monkeypatch.delenv(TOKEN_ENV, raising=False)
    with Dashboard(fleet, finished) as page:
        assert not page.needs_token and page.announce() == f"live page: {page.url}"
        assert all(get(page.url.rstrip("/") + p)[0] == 200 for p in PATHS)


@pytest.mark.parametrize(
    "host, env",
    [("0.0.0.0", None), ("0.0.0.0", "site-token-1"), ("127.0.0.1", "site-token-1")],
    ids=["any address, token made", "any address, token set", "loopback, token set"],
)
def test_a_token_is_needed_off_loopback_or_when_set(fleet, finished, monkeypatch, host, env):
    if env is None:
        monkeypatch.delenv(TOKEN_ENV, raising=False)
    else:
        monkeypatch.setenv(TOKEN_ENV, env)
    with Dashboard(fleet, finished, host) as page:
        base = f"http://127.0.0.1:{page.port}"
        line = page.announce()
        assert page.needs_token and "one-time link" in line
        token = page._access
        if env is not None:
            assert token == env and env not in line  # the site's token is never printed
        for path in PATHS:
            status, headers, _ = get(base + path)
            assert status == 401 and headers["WWW-Authenticate"].startswith("Bearer")
            for wrong in ("Bearer " + token[:-1], "Bearer", "Basic " + token, token):
                assert get(base + path, {"Authorization": wrong})[0] == 401
            assert get(base + path, {"Cookie": f"{COOKIE}=nope"})[0] == 401
            assert get(base + path, {"Authorization": f"Bearer {token}"})[0] == 200
        # A non-ASCII token offered is refused, not a failure of the server.
        assert get(base + "/", {"Authorization": "Bearer t\u00e9"})[0] == 401
        link = line.split("one-time link ")[1].split()[0]
        code = link.split("code=")[1]
        assert get(f"{base}/login?code=wrong")[0] == 401
        status, headers, _ = get(f"{base}/login?code={code}")
        assert status == 303 and headers["Location"] == "/"
        cookie = headers["Set-Cookie"]
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
        value = cookie.split(";")[0]
        assert get(base + "/", {"Cookie": f"other=1; {value}"})[0] == 200
        # The link is spent: a second opening gets nothing.
        status, headers, _ = get(f"{base}/login?code={code}")
        assert status == 401 and "Set-Cookie" not in headers


def test_a_busy_address_names_itself_and_the_option(fleet, finished):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        with pytest.raises(PageError) as e:
            Dashboard(fleet, finished, "127.0.0.1", port).start()
        assert str(e.value) == (
            f"the live page cannot listen on 127.0.0.1:{port}: the address is "
            "in use (another monitor or program listens there); choose another "
            "with --page HOST:PORT (port 0 picks a free one)"
        )
        with pytest.raises(PageError, match="--listen HOST:PORT"):
            Dashboard(fleet, finished, "127.0.0.1", port, option="--listen").start()


def test_a_busy_page_address_ends_the_batch_run_with_one_line(finished, capsys):
    from corvane_kit.cli import main

    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        # The deprecated spelling still works and is named in the message as --page.
        code = main(
            [
                "monitor",
                str(finished / "fleet.toml"),
                "--out",
                str(finished),
                "--serve-report",
                f"127.0.0.1:{port}",
            ]
        )
    err = capsys.readouterr().err
    assert code == 1 and err.count("\n") == 1
    assert f"127.0.0.1:{port}" in err and "--page HOST:PORT" in err


def test_serve_shows_a_finished_folder_read_only_until_stopped(finished, monkeypatch):
    monkeypatch.delenv(TOKEN_ENV, raising=False)
    before = snapshot(finished)
    port = free_port()
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane_kit",
            "monitor",
            "serve",
            str(finished),
            "--listen",
            f"127.0.0.1:{port}",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        assert proc.stdout.readline() == f"live page: http://127.0.0.1:{port}/\n"
        status, _, body = get(f"http://127.0.0.1:{port}/")
        assert status == 200 and b"c4-bottoms-raw" in body
        status, _, metrics = get(f"http://127.0.0.1:{port}/metrics")
        assert status == 200
        assert b'corvane_sensor_alarm{kind="inputs",sensor="c4-bottoms"} 1.0' in metrics
        # Other methods are not served.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/", body=b"x")
        assert conn.getresponse().status == 501
        conn.close()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        stop_group(proc)
    assert proc.returncode == 130 and err == "corvane-kit monitor serve: stopped by SIGINT\n"
    assert snapshot(finished) == before


@pytest.mark.parametrize(
    "argv, message",
    [
        (["nowhere"], "is not a folder"),
        (["DIR", "--listen", "127.0.0.1"], "--listen '127.0.0.1' is not HOST:PORT"),
        (["EMPTY"], "name the run's fleet with --fleet"),
    ],
)
def test_serve_refuses_with_one_line(finished, tmp_path, capsys, argv, message):
    from corvane_kit.cli import main

    (tmp_path / "empty").mkdir()
    argv = [{"DIR": str(finished), "EMPTY": str(tmp_path / "empty")}.get(a, a) for a in argv]
    assert main(["monitor", "serve", *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


def test_hostile_requests_leave_the_page_answering(fleet, finished, tmp_path):
    with Dashboard(fleet, finished) as page:
        base = page.url.rstrip("/")
        # Traversal, in every spelling: nothing but the page's own paths is served.
        for path in (
            "/../../../etc/passwd",
            "/%2e%2e/%2e%2e/etc/passwd",
            "//etc/passwd",
            "/windows.csv",
            "/fleet.toml",
            "/static/../fleet.toml",
        ):
            status, _, body = get(base + path)
            assert status == 404 and b"root:" not in body and b"[[sensor]]" not in body
        # A header line past the server's limit, and too many headers, are refused.
        for headers in ({"X-Big": "a" * 70_000}, {f"X-{i}": "a" for i in range(200)}):
            try:
                status = get(base + "/", headers)[0]
            except (ConnectionError, http.client.HTTPException):
                status = None  # the server closed the connection on it
            assert status in (None, 400, 431)
        # Idle connections that never send a request do not hold the page back.
        idle = [socket.create_connection(("127.0.0.1", page.port)) for _ in range(64)]
        try:
            assert get(base + "/", timeout=10)[0] == 200
            # A request sent one byte at a time, stalled half-way: the rest still answered.
            slow = socket.create_connection(("127.0.0.1", page.port))
            slow.sendall(b"GET / HT")
            assert get(base + "/metrics", timeout=10)[0] == 200
            slow.close()
        finally:
            for s in idle:
                s.close()
        assert get(base + "/")[0] == 200
