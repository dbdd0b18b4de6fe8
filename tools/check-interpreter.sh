#!/usr/bin/env bash
# The short check of one interpreter (X.Y), in a fresh venv of its own:
#  1. its wheel from dist/ (make wheels) installs with no compiler to be had (wheels only; gcc,
#     g++, cc, c++, clang on PATH are stand-ins that fail; CC=false), imports, passes the module's
#     own tests (tests/module, tests/acquisition, tests/evaluation) and the native evaluator's
#     (tests/native_evaluator), and runs the demo;
#  2. pip install from this checkout mounted read-only builds in a folder of pip's own, then
#     imports and runs the demo.
# Dependencies: the pins of constraints.txt (CONSTRAINTS= for none). Pytest workers: WORKERS (2).
#
# Usage: tools/check-interpreter.sh X.Y
# A missing interpreter is skipped with a message, or fails under CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=check-interpreter
version=${1:?usage: tools/check-interpreter.sh X.Y}
checkout=$PWD
constraints=${CONSTRAINTS-$checkout/constraints.txt}

if ! python=$(tools/find-python.sh "$version"); then
  if [[ ${CI:-} == true ]]; then
    echo "$PROGRAM: no Python $version interpreter (PATH, pyenv); CI checks every one it is given" >&2
    exit 1
  fi
  echo "$PROGRAM: no Python $version interpreter (PATH, pyenv): skipped" >&2
  exit 0
fi
tag=cp${version/./}
wheels=(dist/corvane-*-"$tag"-"$tag"-manylinux_*.whl)
[[ -f ${wheels[0]} ]] || { echo "$PROGRAM: no $tag wheel in dist/; run make wheels first" >&2; exit 1; }
wheel=$checkout/${wheels[0]}
wheel_version=$(basename "$wheel" | cut -d- -f2)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-check-$version.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tmp" "$tmp/run" "$tmp/no-compiler"
for tool in gcc g++ cc c++ clang clang++ x86_64-linux-gnu-gcc x86_64-linux-gnu-g++; do
  printf '#!/bin/sh\necho "%s: %s was called; this install must need no compiler" >&2\nexit 1\n' \
    "$PROGRAM" "$tool" > "$tmp/no-compiler/$tool"
  chmod +x "$tmp/no-compiler/$tool"
done
venv=$tmp/venv
"$python" -m venv "$venv"
pip_args=(--quiet)
[[ -z $constraints ]] || pip_args+=(-c "$constraints")

step() { echo "$PROGRAM: $version: $*"; }

# Everything of this step sees no compiler.
(
  export PATH="$tmp/no-compiler:$PATH" CC=false CXX=false
  [[ $(command -v gcc) == "$tmp/no-compiler/gcc" ]]
  "$venv/bin/python" -m pip install --quiet --only-binary=:all: --upgrade "pip>=25.1"
  step "installing $(basename "$wheel") with no compiler"
  "$venv/bin/python" -m pip install "${pip_args[@]}" --only-binary=:all: "$wheel" \
    pytest pytest-xdist hypothesis
)
reported=$("$venv/bin/corvane-kit" --version)
[[ $reported == "corvane-kit $wheel_version" ]] ||
  { echo "$PROGRAM: $version: corvane-kit --version says '$reported', the wheel is $wheel_version" >&2; exit 1; }

import_check() {
  (cd "$tmp/run" && TF_CPP_MIN_LOG_LEVEL=2 PYTHONPATH="$checkout/tests/deploy" "$venv/bin/python" -c '
import sys, Corvane
assert Corvane.__file__.startswith(sys.prefix), Corvane.__file__
print("imported", Corvane.__file__)')
}
demo() {
  (cd "$tmp/run" && TMPDIR="$tmp/tmp" "$venv/bin/corvane-kit" demo > "$tmp/demo.log" 2>&1) ||
    { cat "$tmp/demo.log" >&2; echo "$PROGRAM: $version: the demo failed" >&2; exit 1; }
  tail -n 3 "$tmp/demo.log"
}

step "import"; import_check
step "the module's own tests and the native evaluator's"
TMPDIR="$tmp/tmp" "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "${WORKERS:-2}" \
  tests/module tests/acquisition tests/evaluation tests/native_evaluator
step "demo"; demo

step "pip install from the checkout, mounted read-only"
# Any write into the tree fails there, so the install succeeding shows it wrote nothing.
PIP_CONSTRAINT=$constraints tools/readonly-checkout.sh \
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps .
step "import"; import_check
step "demo"; demo
step "done"
