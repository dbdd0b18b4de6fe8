#!/usr/bin/env bash
# Prints the path of a CPython X.Y interpreter: pythonX.Y on PATH if it runs as that version (a
# pyenv shim of an inactive version does not), else pyenv's installed X.Y. Exit 1, printing
# nothing, when there is none.
#
# Usage: tools/find-python.sh X.Y
set -uo pipefail
version=${1:?usage: tools/find-python.sh X.Y}
is_version() {
  "$1" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" \
    >/dev/null 2>&1
}
if candidate=$(command -v "python$version") && is_version "$candidate"; then
  echo "$candidate"; exit 0
fi
if command -v pyenv >/dev/null && prefix=$(pyenv prefix "$version" 2>/dev/null) &&
   is_version "$prefix/bin/python$version"; then
  echo "$prefix/bin/python$version"; exit 0
fi
exit 1
