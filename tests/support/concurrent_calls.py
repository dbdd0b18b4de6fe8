"""Host threads calling the evaluating functions at once: the calls, run sequentially or from
several threads with the time span of every call recorded; run as a script it prints how much the
calls overlap and what the threads gain (or lose) against one thread.

    .venv/bin/python tests/support/concurrent_calls.py [--threads 4] [--rounds 3] [--samples 250]
"""

import argparse
import os
import pathlib
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
if __name__ == "__main__":
    # Run as a script, only this folder is on the path; the test deployment sits beside it.
    sys.path.insert(0, str((HERE / "../deploy").resolve()))
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import Corvane  # noqa: F401  (before TensorFlow)


from acquisition_support import model_document, request
from networks import StandardBlock

POINTS, TYPES = "X1,X2,Y", "0,0,1"


class Inputs(StandardBlock):
    """One network and data block per function; every call gets its own weight list, since the
    evaluation converts the caller's list in place."""

    def __init__(self, samples=250):
        super().__init__(samples)
        self.document = model_document(2, 1, [0, 0], [40, 60], [0], [10])

    def call(self, corvane, function):
        if function == "clean_main":
            return corvane.clean_main(request(POINTS, TYPES, self.document))
        return getattr(corvane, function)(
            self.mms1, self.mms2, self.x, self.y, self.net.definition, self.net.weight_list()
        )


FUNCTIONS = ("main", "test_offline_main", "clean_main")


def run_threads(corvane, inputs, threads, rounds, timeout=120):
    """Every thread calls each function `rounds` times, all threads released together. Returns
    {(thread, round, function): result} and the (start, end) span of every call; a call that
    fails is kept as its exception."""
    results, spans = {}, []
    lock = threading.Lock()
    barrier = threading.Barrier(threads)

    def work(index):
        # Keras keeps its progress-bar switch per thread: each host thread has to turn it off.
        corvane.tf.keras.utils.disable_interactive_logging()
        barrier.wait(timeout)
        for r in range(rounds):
            for function in FUNCTIONS:
                started = time.perf_counter()
                try:
                    outcome = inputs.call(corvane, function)
                except Exception as error:  # noqa: BLE001 (kept for the caller to report)
                    outcome = error
                ended = time.perf_counter()
                with lock:
                    results[(index, r, function)] = outcome
                    spans.append((started, ended, function))

    workers = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(threads)]
    for worker in workers:
        worker.start()
    deadline = time.monotonic() + timeout
    for worker in workers:
        worker.join(max(deadline - time.monotonic(), 0))
    if any(worker.is_alive() for worker in workers):
        raise TimeoutError(f"threads still running after {timeout} s")
    return results, spans


def most_in_flight(spans):
    """The largest number of calls running at one instant."""
    events = sorted([(s, 1) for s, _, _ in spans] + [(e, -1) for _, e, _ in spans])
    level = best = 0
    for _, step in events:
        level += step
        best = max(best, level)
    return best


def overlap_share(spans):
    """Share of the wall time during which two or more calls were running."""
    events = sorted([(s, 1) for s, _, _ in spans] + [(e, -1) for _, e, _ in spans])
    level, last, shared = 0, None, 0.0
    for at, step in events:
        if level >= 2:
            shared += at - last
        level += step
        last = at
    wall = max(e for _, e, _ in spans) - min(s for s, _, _ in spans)
    return shared / wall if wall else 0.0


def main():
    import Corvane

    import tensorflow as tf

    import config
    from acquisition_support import PERIOD_MS, PLANT, START
    from corvane_kit.platform import make_plant, running_platform

    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument(
        "--samples",
        type=int,
        default=250,
        help="rows of the block main and test_offline_main evaluate (clean_main evaluates the plant's 8)",
    )
    opts = p.parse_args()
    tf.keras.utils.disable_interactive_logging()
    inputs = Inputs(opts.samples)
    with running_platform(make_plant(PLANT, START, PERIOD_MS)) as platform:
        config._ULO_IP, config._CLEAN_IP = platform.ulo_ip, platform.clean_ip
        run_threads(Corvane, inputs, 1, 1)  # warm the libraries
        print(
            f"{'threads':>7} {'calls':>6} {'wall s':>7} {'calls/s':>8} {'max in flight':>14} "
            f"{'overlap':>8} {'mean call s':>12}"
        )
        for threads in sorted({1, opts.threads}):
            started = time.perf_counter()
            results, spans = run_threads(Corvane, inputs, threads, opts.rounds)
            wall = time.perf_counter() - started
            failed = [k for k, v in results.items() if isinstance(v, Exception)]
            mean = sum(e - s for s, e, _ in spans) / len(spans)
            print(
                f"{threads:7d} {len(spans):6d} {wall:7.2f} {len(spans) / wall:8.2f} "
                f"{most_in_flight(spans):14d} {overlap_share(spans):8.0%} {mean:12.3f}"
                + (f"  FAILED {failed}" if failed else "")
            )


if __name__ == "__main__":
    main()
