#!/usr/bin/env bash
# Runs a sample workload of zelvik.keepa.time under valgrind's memcheck and
# fails on any invalid read or write, invalid or mismatched free, or use of
# uninitialised memory reported inside the module.
#
#   scripts/valgrind.sh
#
# The workload enriches the sample payload, runs the leak-test corpus (every
# function, successful and failing calls) and N pseudo-random fuzz inputs
# (FUZZ_RUNS, default 2000). PYTHONMALLOC=malloc makes every object a block
# of its own that memcheck can follow; leaks are not reported, since the
# interpreter keeps memory until exit by design. The log goes to
# build/valgrind.log. VENV and PYTHON choose the environment and interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv valgrind
py=$venv/bin/python
if [ "${NO_INSTALL:-}" != 1 ]; then
    # keep the frame pointers and line tables so that reports can be read
    install_instrumented "$py" test valgrind "-g -fno-omit-frame-pointer"
fi
mkdir -p build
log=build/valgrind.log
workload='
import json, sys
sys.path[:0] = ["tests", "tests/time", "fuzz"]
import zelvik.keepa.time as kt
with open("examples/sample_payload.json", encoding="utf-8") as f:
    payload = json.load(f)
for _ in range(20):
    kt.add_keepa_time_conversions(payload)
import test_leaks
test_leaks.run_corpus(3)
import fuzz_enrich
fuzz_enrich.run_random(int(sys.argv[1]), 0, 200)
print("workload done")
'
echo "== valgrind memcheck of a sample workload ($("$py" -V)); log in $log" >&2
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=0 --leak-check=no \
    --track-origins=yes --num-callers=30 --log-file="$log" \
    "$py" -c "$workload" "${FUZZ_RUNS:-2000}"
so=$(basename "$(extension_path "$py")")
summary=$(grep -E 'ERROR SUMMARY' "$log" | tail -1)
echo "$summary" >&2
# memory errors of any origin
bad=$(grep -cE '(Invalid (read|write|free)|Mismatched free|Source and destination overlap|invalid file descriptor)' "$log" || true)
# uninitialised values whose report passes through the module
uninit=$(awk -v so="$so" '
    /^==[0-9]+== [A-Z]/ { in_report = ($0 ~ /uninitialised|Uninitialised/) }
    in_report && index($0, so) { n++; in_report = 0 }
    END { print n + 0 }' "$log")
if [ "$bad" -ne 0 ] || [ "$uninit" -ne 0 ]; then
    echo "valgrind: $bad invalid accesses, $uninit uses of uninitialised memory in $so; see $log" >&2
    grep -nE -A20 '(Invalid (read|write|free)|Mismatched free)' "$log" | head -80 >&2 || true
    exit 1
fi
echo "valgrind: no invalid reads or writes" >&2
