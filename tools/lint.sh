#!/usr/bin/env bash
# The code gates: Ruff's lint and format check and mypy over the Python (settings in pyproject.toml), clang-format
# and clang-tidy over src/ (the C++ of the module and its settings in .clang-format and
# .clang-tidy). The tools (pyproject's `lint` group, pinned by constraints.txt) live in a venv of
# their own, build/lint-tools; clang-tidy reads the compile commands of a CMake configure of its
# own in build/tidy, against .venv's Python and pybind11. mypy's findings in the modules not yet
# annotated are listed in tools/mypy-baseline.txt: any finding not in it fails, and the ones fixed
# are to be taken out of it (MYPY_BASELINE=write rewrites it).
# Usage: tools/lint.sh (make lint). Exits 1 on any finding; `ruff format` and `clang-format -i` fix the layout.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=lint
tools=build/lint-tools
python=${PYTHON:-.venv/bin/python}
if [[ ! -x $tools/bin/clang-tidy || ! -x $tools/bin/mypy || constraints.txt -nt $tools/bin/clang-tidy || pyproject.toml -nt $tools/bin/clang-tidy ]]; then
  "$python" -m venv "$tools"
  "$tools/bin/python" -m pip install --quiet --upgrade "pip>=25.1"
  "$tools/bin/python" -m pip install --quiet -c constraints.txt --group lint
  touch "$tools/bin/clang-tidy"
fi
failed=0

py_files=$(git ls-files -co --exclude-standard '*.py' | wc -l)
echo "$PROGRAM: ruff check over $py_files files"
"$tools/bin/ruff" check --quiet --no-cache . || failed=1
echo "$PROGRAM: ruff format --check"
"$tools/bin/ruff" format --check --quiet --no-cache . || failed=1

# A finding is its file, message and code; line numbers move with every edit above it.
baseline=tools/mypy-baseline.txt
echo "$PROGRAM: mypy over python/corvane_kit"
report=$("$tools/bin/mypy" --no-incremental --hide-error-context --no-error-summary \
  --show-error-codes --no-pretty 2>&1) && status=0 || status=$?
if (( status > 1 )); then     # not findings: a bad setting or a crash
  printf '%s\n' "$report"
  exit 1
fi
found=$(grep ': error: ' <<<"$report" | sed -E 's/^([^:]+):[0-9]+:( [0-9]+:)? /\1: /' | LC_ALL=C sort || true)
if [[ ${MYPY_BASELINE:-} == write ]]; then
  printf '%s\n' "$found" | sed '/^$/d' >"$baseline"
  echo "$PROGRAM: $baseline: $(wc -l <"$baseline") findings written"
else
  new=$(LC_ALL=C comm -13 <(LC_ALL=C sort "$baseline") <(printf '%s\n' "$found" | sed '/^$/d'))
  gone=$(LC_ALL=C comm -23 <(LC_ALL=C sort "$baseline") <(printf '%s\n' "$found" | sed '/^$/d'))
  if [[ -n $new ]]; then
    printf '%s\n' "$new"
    echo "$PROGRAM: mypy: $(wc -l <<<"$new") finding(s) not in $baseline"
    failed=1
  fi
  if [[ -n $gone ]]; then
    printf '%s\n' "$gone"
    echo "$PROGRAM: mypy: $(wc -l <<<"$gone") finding(s) of $baseline fixed; take them out of it"
    failed=1
  fi
fi

mapfile -t sources < <(git ls-files -co --exclude-standard 'src/*.cpp' 'src/*.hpp')

echo "$PROGRAM: clang-format over ${#sources[@]} files"
"$tools/bin/clang-format" --dry-run --Werror "${sources[@]}" || failed=1

if [[ ! -f build/tidy/compile_commands.json || CMakeLists.txt -nt build/tidy/compile_commands.json ]]; then
  cmake -S . -B build/tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSKBUILD_PROJECT_VERSION=0 \
    -DSKBUILD_PROJECT_VERSION_FULL=0 -DPython_EXECUTABLE="$python" \
    -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >build/tidy.log 2>&1 ||
    { cat build/tidy.log; exit 1; }
fi
units=()
for f in "${sources[@]}"; do [[ $f == *.cpp ]] && units+=("$f"); done
echo "$PROGRAM: clang-tidy over ${#units[@]} translation units"
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 "$tools/bin/clang-tidy" -p build/tidy --quiet || failed=1

(( failed == 0 )) && echo "$PROGRAM: clean" || echo "$PROGRAM: findings above"
exit $failed
