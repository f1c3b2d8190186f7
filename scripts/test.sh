#!/usr/bin/env bash
# Builds the project from scratch in a fresh virtual environment (CPython
# 3.10 unless PYTHON says otherwise), installs it with its test extras and
# runs the whole test suite. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
venv=${VENV:-.venv/test-$PY_TAG}
rm -rf "$venv"
"${PY[@]}" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q ".[test]"
echo "== tests on $("$venv/bin/python" -V)"
"$venv/bin/python" -m pytest -q "$@"
