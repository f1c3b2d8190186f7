#!/usr/bin/env bash
# Installs the project into a virtual environment (kept between runs) and
# enriches the sample payload, printing the result as JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
venv=${VENV:-.venv/demo-$PY_TAG}
[ -x "$venv/bin/python" ] || "${PY[@]}" -m venv "$venv"
"$venv/bin/python" -m pip install -q . >&2
"$venv/bin/python" -c '
import json, sys
import zelvik.keepa.time as kt
with open(sys.argv[1], encoding="utf-8") as f:
    payload = json.load(f)
print(json.dumps(kt.add_keepa_time_conversions(payload), indent=2, ensure_ascii=False))
' "${1:-examples/sample_payload.json}"
