#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into its own venv and
# build dir, then runs the test suite with the sanitizer runtime preloaded.
#
# Usage: tools/sanitize.sh [pytest arguments...]   (default: the whole suite)
# Environment:
#   ASAN_VENV   venv to use (default .venv-asan; created and filled from pyproject's requirements
#               with the pins of constraints.txt)
#   ASAN_PYMALLOC=1  keep CPython's small-object allocator (faster; ASan then cannot see
#                    use-after-free of Python objects, which is what a reference bug causes)
#   CORVANE_SLOW=1   also run the slow reliability checks
#   ASAN_QUARANTINE_MB  freed memory held back per process before reuse (default 64; ASan's own
#                    default is 256)
# Memory: every process of the run (each xdist worker, each Dask worker or command a test starts)
# loads TensorFlow under the runtime, about 1.1 GB each (1.5 GB at ASan's default quarantine,
# 0.7 GB without the runtime). Give -n 4 or fewer on a shared machine: past the free memory the
# kernel kills the largest processes, the xdist workers, which shows as "node down" and no report.
# Exit status: pytest's; a sanitizer report aborts the process, so it fails the run. Reports are
# also kept under build/asan/reports/.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${ASAN_VENV:-.venv-asan}
PYTHON=${PYTHON:-python3}
REPORTS=build/asan/reports

if [[ ! -x $VENV/bin/python ]]; then
  "$PYTHON" -m venv "$VENV"
fi
if [[ ! -f $VENV/.deps-installed || pyproject.toml -nt $VENV/.deps-installed ||
      constraints.txt -nt $VENV/.deps-installed ]]; then
  "$VENV/bin/python" -m pip install --quiet --upgrade "pip>=24"
  "$VENV/bin/python" tools/requirements.py > "$VENV/requirements.txt"
  "$VENV/bin/python" -m pip install --quiet -c constraints.txt -r "$VENV/requirements.txt"
  touch "$VENV/.deps-installed"
fi

"$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps \
  -C cmake.define.CORVANE_SANITIZE=ON -C build-dir=build/asan .

# The built module needs the runtime loaded before anything else (the interpreter is not
# instrumented).
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
  [[ -e $lib ]] || { echo "sanitize: runtime $lib not found (install the gcc sanitizer runtimes)" >&2; exit 2; }
done
# Reject a plain build left in the venv by mistake.
if ! grep -q __asan_init "$("$VENV/bin/python" -c 'import importlib.util as u; print(u.find_spec("Corvane").origin)')"; then
  echo "sanitize: the installed Corvane is not an ASan build" >&2; exit 2
fi

mkdir -p "$REPORTS"
rm -f "$REPORTS"/*
SUPP=$PWD/tools/sanitize.supp

# detect_leaks=0: the interpreter and TensorFlow keep memory to the end by design, so a leak
# report at exit says nothing about the module (the leak check measures per-call growth instead).
# halt_on_error/abort: the first report ends the process, so no report can go unnoticed.
# quarantine_size_mb: a freed block waits this much newer freeing before reuse; 64 MB still covers
# a reference dropped early and used within the same call, and saves 0.4 GB in every process.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:suppressions=$SUPP:\
quarantine_size_mb=${ASAN_QUARANTINE_MB:-64}:log_path=$PWD/$REPORTS/asan:log_exe_name=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$SUPP:\
log_path=$PWD/$REPORTS/ubsan"
# Every Python object goes through malloc, so a freed object lands in ASan's quarantine.
if [[ ${ASAN_PYMALLOC:-0} != 1 ]]; then export PYTHONMALLOC=malloc; fi
export LD_PRELOAD="$libasan:$libubsan"

set +e
"$VENV/bin/python" -m pytest -p no:cacheprovider "${@:-tests}"
status=$?
set -e
unset LD_PRELOAD

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "sanitize: sanitizer reports in $REPORTS:" >&2
  ls -l "$REPORTS" >&2
  [[ $status -ne 0 ]] || status=1
else
  echo "sanitize: no sanitizer report"
fi
exit $status
