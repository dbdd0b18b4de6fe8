#!/usr/bin/env bash
# The whole suite against the newest releases that pyproject's ranges admit (no constraints), in
# a fresh venv of one interpreter (X.Y), the package installed by pip from this checkout mounted
# read-only: so a new release that breaks us shows here, not at a user's. Prints the releases it
# got. Pytest workers: WORKERS (4); more pytest arguments after X.Y.
#
# Usage: tools/check-newest.sh X.Y [pytest arguments...]
# A missing interpreter is skipped with a message, or fails under CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=check-newest
version=${1:?usage: tools/check-newest.sh X.Y [pytest arguments...]}
shift
if ! python=$(tools/find-python.sh "$version"); then
  if [[ ${CI:-} == true ]]; then
    echo "$PROGRAM: no Python $version interpreter (PATH, pyenv); CI needs it" >&2; exit 1
  fi
  echo "$PROGRAM: no Python $version interpreter (PATH, pyenv): skipped" >&2; exit 0
fi
unset PIP_CONSTRAINT
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-newest-$version.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/tmp"
"$python" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install --quiet --upgrade pip
echo "$PROGRAM: $version: pip install \".[plot,monitor,tep,test]\" from the read-only checkout, no constraints"
tools/readonly-checkout.sh "$tmp/venv/bin/python" -m pip install --quiet ".[plot,monitor,tep,test]"
echo "$PROGRAM: $version: releases under test:" $("$tmp/venv/bin/python" -m pip list --format=freeze |
  grep -i -E '^(numpy|scikit-learn|requests|urllib3|tensorflow|tf.keras|keras|dask|distributed|matplotlib|psutil|tep.studio|pytest|hypothesis)==')
TMPDIR="$tmp/tmp" "$tmp/venv/bin/python" -m pytest -p no:cacheprovider -n "${WORKERS:-4}" "$@"
