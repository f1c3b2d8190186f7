#!/usr/bin/env bash
# Installs the project into a virtual environment (kept between runs) and
# runs the benchmark: python benchmarks/run.py, with the arguments given
# (--quick for a smoke run of a few seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv bench
"$venv/bin/python" -m pip install -q . >&2
"$venv/bin/python" benchmarks/run.py "$@"
