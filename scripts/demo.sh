#!/usr/bin/env bash
# Installs the project into a virtual environment (kept between runs) and
# enriches the sample payload through the command line, printing the result
# as JSON. An argument names another JSON or JSON Lines file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv demo
"$venv/bin/python" -m pip install -q . >&2
"$venv/bin/python" -m zelvik.keepa --indent 2 "${1:-examples/sample_payload.json}"
