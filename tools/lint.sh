#!/usr/bin/env bash
# The code gates: clang-format and clang-tidy over src/ (the C++ of the module and its settings in
# .clang-format and .clang-tidy). The tools (pyproject's `lint` group, pinned by constraints.txt)
# live in a venv of their own, build/lint-tools; clang-tidy reads the compile commands of a CMake
# configure of its own in build/tidy, against .venv's Python and pybind11.
# Usage: tools/lint.sh (make lint). Exits 1 on any finding; `clang-format -i` fixes the layout.
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=lint
tools=build/lint-tools
python=${PYTHON:-.venv/bin/python}
if [[ ! -x $tools/bin/clang-tidy || constraints.txt -nt $tools/bin/clang-tidy || pyproject.toml -nt $tools/bin/clang-tidy ]]; then
  "$python" -m venv "$tools"
  "$tools/bin/python" -m pip install --quiet --upgrade "pip>=25.1"
  "$tools/bin/python" -m pip install --quiet -c constraints.txt --group lint
  touch "$tools/bin/clang-tidy"
fi
mapfile -t sources < <(git ls-files -co --exclude-standard 'src/*.cpp' 'src/*.hpp')
failed=0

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
