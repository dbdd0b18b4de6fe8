"""Corvane behind the bounded stand-in: hostile services end each call within the limit (the
history fetch with the Requests error, clean_main by falling back), and well-behaved services
give the very results of the library itself."""

import time
import tracemalloc

import pytest
import requests

from corvane_kit.deployment import install_request_limits
from corvane_kit.request_limits import BodyTooLarge, DeadlineExceeded, RedirectRefused
from hostile_services import HostileService

MiB = 1 << 20
MEMORY_BOUND = 32 * MiB

# id: (behaviour, service options, limits, exception, message fragment, bound in s)
HOSTILE = {
    "never answers": ("silent", {}, {"read": 0.5}, requests.exceptions.ReadTimeout, "read timeout=0.5", 0.5),
    "trickles a byte a second": (
        "trickle",
        {"interval": 1.0, "body": b"[[0, 1.5]]" * 20},
        {"read": 5.0, "deadline": 2.0},
        DeadlineExceeded,
        "deadline=2",
        2.0,
    ),
    "endless body": ("endless", {}, {"max_body_bytes": 4 * MiB}, BodyTooLarge, "max_body_bytes=4194304", 0.0),
    "gzip bomb": (
        "gzip_bomb",
        {"inflated_mib": 1024},
        {"max_body_bytes": 4 * MiB},
        BodyTooLarge,
        "counted after decompression",
        0.0,
    ),
    "redirects elsewhere": (
        "redirect",
        {"target": "http://127.0.0.1:9"},
        {"follow_redirects": False},
        RedirectRefused,
        "follow_redirects=False",
        0.0,
    ),
}
CASES = pytest.mark.parametrize(
    "behaviour, options, limits, error, fragment, bound", HOSTILE.values(), ids=HOSTILE
)


class Timed:
    """Wraps the stand-in's get: what each request ended with, and how long it took."""

    def __init__(self, stand_in):
        self.get_limited = stand_in.get
        self.outcomes = []
        stand_in.get = self

    def __call__(self, *args, **kwargs):
        started = time.monotonic()
        try:
            response = self.get_limited(*args, **kwargs)
        except BaseException as exc:
            self.outcomes.append((exc, time.monotonic() - started))
            raise
        self.outcomes.append((response, time.monotonic() - started))
        return response


@CASES
def test_history_fetch_raises_the_limits_requests_error(
    corvane, services, deployment, evaluation, behaviour, options, limits, error, fragment, bound
):
    _, history_args = evaluation
    with HostileService(behaviour, port=9000, lifetime=bound + 20, **options) as historian:
        deployment._ULO_IP = historian.host
        install_request_limits(corvane, **limits)
        tracemalloc.start()
        started = time.monotonic()
        with pytest.raises(requests.exceptions.RequestException) as info:
            corvane.get_history_value(*history_args)
        elapsed = time.monotonic() - started
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert len(historian.paths) == 1  # the first request ended the call
    assert type(info.value) is error and fragment in str(info.value)
    assert elapsed >= bound * 0.9  # ended by the limit, not before it
    assert peak < MEMORY_BOUND


@CASES
def test_clean_main_falls_back_past_the_limit(
    corvane,
    services,
    deployment,
    evaluation,
    baselines,
    comparable,
    behaviour,
    options,
    limits,
    error,
    fragment,
    bound,
):
    info, _ = evaluation
    with HostileService(behaviour, lifetime=bound + 30, **options) as cleaning:
        deployment._CLEAN_IP = cleaning.address
        timed = Timed(install_request_limits(corvane, **limits))
        result = corvane.clean_main(dict(info))
    # The cleaning request ended with the limit's error (not before the limit); then the history
    # answered.
    (first, elapsed), *history = timed.outcomes
    assert type(first) is error and fragment in str(first)
    assert elapsed >= bound * 0.9
    assert len(history) == services.request_count("historian") == 8
    assert comparable(result) == baselines["fallback"]


def test_a_followed_redirect_gives_the_services_answer(
    corvane, services, deployment, evaluation, baselines, comparable
):
    info, history_args = evaluation
    install_request_limits(corvane, deadline=30.0, max_body_bytes=64 * MiB)
    with (
        HostileService(
            "redirect", port=9000, target=f"http://{services.ulo_ip}:9000", lifetime=60
        ) as historian,
        HostileService("redirect", target=f"http://{services.clean_ip}", lifetime=60) as cleaning,
    ):
        deployment._ULO_IP, deployment._CLEAN_IP = historian.host, cleaning.address
        x_data, everything = corvane.get_history_value(*history_args)
        result = corvane.clean_main(dict(info))
    assert (x_data.tolist(), everything.tolist()) == baselines["history"]
    assert comparable(result) == baselines["cleaned"]
    assert len(historian.paths) == 8 and len(cleaning.paths) == 1


@pytest.mark.parametrize("route", ["cleaned", "fallback"])
def test_results_are_those_of_the_library(corvane, services, evaluation, baselines, comparable, route):
    info, history_args = evaluation
    with_plain = []
    if route == "fallback":
        services.set_fault("cleaning", "down")
    for bounded in (False, True):
        services.clear_requests()
        if bounded:
            install_request_limits(
                corvane,
                connect=2.0,
                read=10.0,
                deadline=30.0,
                max_body_bytes=64 * MiB,
                follow_redirects=False,
            )
        result = comparable(corvane.clean_main(dict(info)))
        sent = [(r.service, r.path, r.query, r.headers) for r in services.requests]
        with_plain.append((result, sent))
    assert with_plain[0] == with_plain[1]
    assert with_plain[1][0] == baselines[route]
    if route == "cleaned":
        assert corvane.get_history_value(*history_args)[1].tolist() == baselines["history"][1]
