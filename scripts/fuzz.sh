#!/usr/bin/env bash
# Fuzzes zelvik.keepa.time against its pure-Python model (fuzz/fuzz_enrich.py),
# or, with TARGET=codec, zelvik.keepa.codec against its object route
# (fuzz/fuzz_codec.py).
#
#   scripts/fuzz.sh [SECONDS] [libFuzzer flags...]
#
# SECONDS (default 60) bounds the run; RUNS=M stops after M executions
# instead (per job); JOBS=N runs N fuzzing processes side by side.
# NATIVE=1 (the default) builds the extension with g++'s
# -fsanitize-coverage=trace-pc and a small counting runtime, so that the
# fuzzer is guided by the extension's own branches as well as by the Python
# code of the model and the harness; NATIVE=0 uses Python-level coverage only.
# The corpus is kept in build/fuzz-corpus (CORPUS=...), crash reproducers go
# to build/fuzz-artifacts. The project is installed with its fuzz extra into
# a virtual environment (VENV=..., kept between runs; NO_INSTALL=1 skips the
# install and uses the environment as it is). Where atheris cannot run,
# FUZZ_MODE=random feeds RUNS (default 20000) pseudo-random inputs instead.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${TARGET:-enrich}
script=fuzz/fuzz_$target.py
seconds=${1:-60}
[ $# -gt 0 ] && shift
source scripts/python.sh
if [ -n "${VENV:-}" ] && [ "${NO_INSTALL:-}" = 1 ]; then
    py=$VENV/bin/python
else
    kept_venv fuzz
    py=$venv/bin/python
    if [ "${NO_INSTALL:-}" != 1 ]; then
        if [ "${FUZZ_MODE:-}" = random ]; then
            install_instrumented "$py" test
        elif [ "${NATIVE:-1}" = 1 ]; then
            install_instrumented "$py" fuzz fuzz-native "-fsanitize-coverage=trace-pc"
        else
            install_instrumented "$py" fuzz
        fi
    fi
fi
so=$(extension_path "$py")
if [ "${NATIVE:-1}" = 1 ] && [ "${FUZZ_MODE:-}" != random ] && nm -D "$so" | grep -q __sanitizer_cov_trace_pc; then
    # the counting runtime for the extension's trace-pc calls (fuzz/coverage.c)
    mkdir -p build/fuzz-native
    "${CC:-gcc}" -O2 -shared -fPIC -o build/fuzz-native/libkeepacov.so fuzz/coverage.c
    export KEEPA_COVERAGE_RUNTIME=$PWD/build/fuzz-native/libkeepacov.so
    echo "== native coverage of $so" >&2
else
    echo "== Python-level coverage only ($so is not instrumented)" >&2
fi

if [ "${FUZZ_MODE:-}" = random ]; then
    exec "$py" "$script" --random "${RUNS:-20000}" --seed "${SEED:-0}"
fi

corpus=${CORPUS:-build/fuzz-corpus${TARGET:+-$target}}
artifacts=build/fuzz-artifacts
logs=build/fuzz-logs${TARGET:+-$target}
mkdir -p "$corpus" "$artifacts" "$logs"
flags=(-artifact_prefix="$artifacts/" -print_final_stats=1 -rss_limit_mb=4096 -timeout=20)
if [ -n "${RUNS:-}" ]; then
    flags+=(-runs="$RUNS")
else
    flags+=(-max_total_time="$seconds")
fi
jobs=${JOBS:-1}
echo "== fuzzing with $("$py" -V) (${RUNS:-$seconds s}${RUNS:+ runs} per job, $jobs job(s))" >&2
if [ "$jobs" -le 1 ]; then
    exec "$py" "$script" "${flags[@]}" "$@" "$corpus"
fi
# Several independent fuzzers on one shared corpus (libFuzzer's own -jobs
# would re-run the script without its interpreter). Each one logs to
# build/fuzz-logs/job-N.log; the status is that of the first one that failed.
pids=()
for ((n = 0; n < jobs; n++)); do
    "$py" "$script" "${flags[@]}" -seed=$((n + 1)) "$@" "$corpus" >"$logs/job-$n.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=$?
done
total=$(awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}' "$logs"/job-*.log)
echo "== $jobs jobs done: ${total:-0} executions in total, status $status" >&2
grep -h -A3 -E '^(==[0-9]+==|Traceback|.*Mismatch)' "$logs"/job-*.log >&2 || true
exit "$status"
