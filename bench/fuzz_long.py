"""Runs the native-text fuzz properties of tests/reliability for a long time and prints how many
inputs each one tried and how long it took; exits 1 on the first mismatch or crash, with the
smallest failing input that hypothesis found.

    .venv/bin/python bench/fuzz_long.py                      # 20000 inputs per property
    .venv/bin/python bench/fuzz_long.py --examples 2000 --only literal --seed 7

The suite runs the same properties briefly; CORVANE_FUZZ_EXAMPLES=N makes it run N inputs each.
"""

import argparse
import os
import pathlib
import sys
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
for folder in ("tests/deploy", "tests/support"):
    sys.path.insert(0, str(ROOT / folder))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
# The host's compiler warns about odd number spellings while literal_eval reads them.
warnings.filterwarnings("ignore", category=SyntaxWarning)

import Corvane  # before TensorFlow

from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import fuzz_properties as fp

PROPERTIES = {
    "literal": (lambda body: fp.check_literal(Corvane, body), st.tuples(fp.literal_bodies())),
    "realistic": (lambda body: fp.check_literal(Corvane, body), st.tuples(fp.realistic_bodies())),
    "float": (lambda token: fp.check_float_token(Corvane, token), st.tuples(fp.float_tokens())),
    "isnumber": (lambda limits: fp.check_isnumber(Corvane, limits), st.tuples(fp.limit_inputs)),
    "split": (
        lambda *texts: fp.check_history_split(Corvane, *texts),
        st.tuples(fp.split_texts, fp.split_texts, fp.split_texts),
    ),
    "encoding": (lambda info: fp.check_cleaning_url(Corvane, info), st.tuples(fp.encoding_requests())),
    "constraint": (lambda info: fp.check_cleaning_url(Corvane, info), st.tuples(fp.constraint_requests())),
}


def run(name, check, inputs, examples, random_seed):
    executions = 0

    @seed(random_seed)
    @settings(max_examples=examples, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(inputs)
    def prop(args):
        nonlocal executions
        executions += 1
        check(*args)

    started = time.perf_counter()
    try:
        prop()
        failure = None
    except Exception as error:  # noqa: BLE001 (hypothesis re-raises the shrunk failure)
        failure = error
    seconds = time.perf_counter() - started
    print(
        f"{name:11} {executions:8d} executions {seconds:8.1f} s "
        f"{executions / max(seconds, 1e-9):9.0f}/s  {'FAILED' if failure else 'ok'}",
        flush=True,
    )
    return failure


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--examples", type=int, default=20000, help="inputs per property")
    p.add_argument("--only", default="", help="properties whose name contains this text")
    p.add_argument("--seed", type=int, default=int(time.time()), help="random seed (printed)")
    opts = p.parse_args()
    print(f"seed {opts.seed}, {opts.examples} inputs per property")
    failures = {}
    for name, (check, inputs) in PROPERTIES.items():
        if opts.only in name:
            failure = run(name, check, inputs, opts.examples, opts.seed)
            if failure is not None:
                failures[name] = failure
    for name, failure in failures.items():
        print(f"\n{name}: {type(failure).__name__}: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
