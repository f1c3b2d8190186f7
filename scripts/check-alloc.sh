#!/usr/bin/env bash
# Runs the whole test suite under the interpreter's debug memory allocator
# (PYTHONMALLOC=debug): guard bytes around every block catch buffer overruns
# and writes after free, freed memory is filled with a pattern, and a block
# freed through the wrong allocator family aborts the run.
#
#   scripts/check-alloc.sh [pytest arguments...]
#
# VENV and PYTHON choose the environment and the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv check-alloc
py=$venv/bin/python
"$py" -m pip install -q --upgrade pip >&2
"$py" -m pip install -q ".[test]" >&2
echo "== tests with PYTHONMALLOC=debug ($("$py" -V))" >&2
PYTHONMALLOC=debug "$py" -X faulthandler -m pytest -q -p no:cacheprovider "$@"
