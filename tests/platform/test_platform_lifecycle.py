"""Server life cycle: addresses on port 9000, start/stop without leaks, config output and the CLI."""

import os
import re
import runpy
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests

from corvane_kit.platform import SimulatedPlatform, make_plant, platform_fixture, running_platform
from corvane_kit.platform.cli import main
from corvane_kit.platform.faults import MAX_DELAY_S
from corvane_kit.platform.server import AddressInUse
from platform_helpers import TIMEOUT, historian_get
from waiting import wait_until

tiny_platform = platform_fixture(lambda: make_plant({"T": [7.0, 8.0]}))


def listening(addr, port):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except ConnectionRefusedError:
        return False


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_fixture_factory_yields_a_running_platform(tiny_platform):
    assert historian_get(tiny_platform, "T").json()[0][1] == 7.0


def test_two_platforms_share_port_9000_on_different_addresses():
    with running_platform({"A": [1.0]}) as one, running_platform({"A": [2.0]}) as two:
        assert one.ulo_ip != two.ulo_ip
        assert all(listening(p.ulo_ip, 9000) for p in (one, two))
        assert historian_get(one, "A").json()[0][1] == 1.0
        assert historian_get(two, "A").json()[0][1] == 2.0


def test_given_address_is_used_and_a_taken_one_is_refused():
    with running_platform() as first:
        addr = first.ulo_ip
        with pytest.raises(OSError):
            SimulatedPlatform(make_plant(), host=addr).start()
    with running_platform(host=addr) as again:
        assert again.ulo_ip == addr and again.clean_ip.startswith(addr + ":")
        assert historian_get(again, "A").status_code == 200


def test_platforms_that_reuse_the_port_share_both_addresses():
    first = SimulatedPlatform(make_plant({"A": [1.0]}), reuse_port=True).start()
    try:
        with SimulatedPlatform(
            make_plant({"A": [2.0]}), first.host, cleaning_port=first.cleaning_port, reuse_port=True
        ) as second:
            assert (second.ulo_ip, second.clean_ip) == (first.ulo_ip, first.clean_ip)
            seen = {historian_get(first, "A").json()[0][1] for _ in range(64)}
            assert seen == {1.0, 2.0}  # the connections spread over both
        assert {historian_get(first, "A").json()[0][1] for _ in range(8)} == {1.0}
        with pytest.raises(AddressInUse):  # one that does not ask to share is refused
            SimulatedPlatform(make_plant(), first.host, cleaning_port=first.cleaning_port).start()
    finally:
        first.stop()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc to count descriptors")
def test_stop_leaves_no_thread_or_socket_even_with_a_request_in_flight():
    threads_before, fds_before = set(threading.enumerate()), open_fds()
    platform = SimulatedPlatform(make_plant()).start()
    addr, clean_port = platform.ulo_ip, int(platform.clean_ip.split(":")[1])
    assert historian_get(platform, "A").status_code == 200
    platform.set_fault("cleaning", "delay", seconds=MAX_DELAY_S)
    sleeper = threading.Thread(target=lambda: requests.get(platform.cleaning_url, timeout=TIMEOUT))
    sleeper.start()
    wait_until(lambda: platform.request_count("cleaning"), TIMEOUT, "the delayed request")
    t0 = time.monotonic()
    platform.stop()
    # The delay cut short: one waited out takes all of its seconds, however fast the machine.
    assert time.monotonic() - t0 < MAX_DELAY_S
    sleeper.join(TIMEOUT)
    assert not listening(addr, 9000) and not listening(addr, clean_port)
    assert set(threading.enumerate()) == threads_before
    assert open_fds() == fds_before


def test_context_manager_stops_on_error_and_the_platform_can_restart():
    platform = SimulatedPlatform(make_plant())
    with pytest.raises(RuntimeError, match="boom"), platform:
        addr = platform.ulo_ip
        raise RuntimeError("boom")
    assert not platform.running and not listening(addr, 9000)
    with platform:
        assert historian_get(platform, "A").status_code == 200


@pytest.mark.parametrize(
    "host, historian_port, ulo_ip",
    [
        ("127.0.0.1", 0, "127.0.0.1"),
        ("::1", 0, "[::1]"),  # IPv6: bracketed where it stands in a URL
    ],
)
def test_a_named_address_and_ports_are_served_and_stated(host, historian_port, ulo_ip):
    with running_platform({"A": [1.0, 2.0]}, host, historian_port=historian_port) as platform:
        assert platform.ulo_ip == ulo_ip and platform.historian_port > 0
        assert platform.clean_ip == f"{ulo_ip}:{platform.cleaning_port}"
        assert historian_get(platform, "A").json()[0][1] == 1.0
        # The same address and port cannot be had twice: the refusal names the service and port.
        second = SimulatedPlatform(make_plant({"A": [1.0]}), host, historian_port=platform.historian_port)
        with pytest.raises(AddressInUse) as taken:
            second.start()
        assert str(taken.value) == f"the historian address {ulo_ip}:{platform.historian_port} is in use"
        assert not second.running
        ports = platform.historian_port, platform.cleaning_port
    assert not listening(host, ports[0])
    with platform:  # a restart takes the ports it had again
        assert (platform.historian_port, platform.cleaning_port) == ports
        assert historian_get(platform, "A").status_code == 200


def test_write_config_gives_an_importable_module(tmp_path, small_platform):
    path = small_platform.write_config(tmp_path)
    values = runpy.run_path(str(path))
    assert {k: values[k] for k in ("_ULO_IP", "_CLEAN_IP")} == small_platform.config_values()
    assert values["_CLEAN_IP"] == f"{small_platform.ulo_ip}:{small_platform.clean_ip.rsplit(':', 1)[1]}"


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "plant.txt"
    path.write_text("  u1   u2   y\n 1.5e-001 2 3\n 4 5 6\n")
    return path


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_cli_prints_the_config_serves_and_exits_0_on_signal(table, sig):
    env = dict(os.environ)
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane_kit.platform",
            "--data",
            str(table),
            "--names",
            "u1=TAG1",
            "--period-ms",
            "60000",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True)
        reader.start()

        def printed():
            assert proc.poll() is None, proc.stderr.read()
            return any(line.startswith("# points") for line in lines)

        wait_until(printed, 120, "the platform's addresses")
        out = "".join(lines)
        ulo = re.search(r'^_ULO_IP = "([\d.]+)"$', out, re.M).group(1)
        clean = re.search(r'^_CLEAN_IP = "([\d.]+:\d+)"$', out, re.M).group(1)
        assert clean.startswith(ulo + ":")
        assert "TAG1 u2 y" in out
        r = requests.get(
            f"http://{ulo}:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat",
            timeout=TIMEOUT,
            params={
                "ItemName": "TAG1",
                "StartingTime": "2026-01-05 00:00:00",
                "TerminalTime": "2026-01-05 00:02:00",
            },
        )
        assert [v for _, v in r.json()] == [0.15, 4.0]
        proc.send_signal(sig)
        assert proc.wait(timeout=10) == 0
        assert not listening(ulo, 9000)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["--data", "/nonexistent/plant.txt"], "plant.txt"),
        (["--names", "u9=X"], "u9"),
        (["--names", "u1"], "COLUMN=TAG"),
        (["--start", "2026-01-05 25:00"], "2026-01-05 25:00"),
        (["--start", "monday"], "e.g. 2026-03-06 12:00:00"),
    ],
)
def test_cli_bad_input_exits_2_with_a_message(table, capsys, argv, fragment):
    args = ["--data", str(table), *argv]
    assert main(args) == 2
    assert fragment in capsys.readouterr().err
