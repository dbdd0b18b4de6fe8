#!/usr/bin/env bash
# Builds the documentation site into build/site with warnings as errors (mkdocs build --strict),
# after checking that the generated parts of the pages (the command-line reference, the results
# tables) match what they are generated from. The venv (VENV, default .venv) must hold the built
# package (make install); the `docs` dependency group is installed into it with the pins of
# constraints.txt when missing or older than them. Usage: tools/build-docs.sh (make docs).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
python=$venv/bin/python
stamp=$venv/.docs-installed
if [[ ! -e $stamp || pyproject.toml -nt $stamp || constraints.txt -nt $stamp ]]; then
  "$python" -m pip install --quiet -c constraints.txt --group docs
  touch "$stamp"
fi
"$python" tools/docs-pages.py --check
NO_MKDOCS_2_WARNING=1 "$python" -m mkdocs build --strict --site-dir build/site
echo "docs: build/site/index.html"
