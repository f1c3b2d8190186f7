#!/usr/bin/env bash
# Fuzzes zelvik.keepa.time against its pure-Python model (fuzz/fuzz_enrich.py),
# or, with TARGET=codec, zelvik.keepa.codec against its object route
# (fuzz/fuzz_codec.py).
#
#   scripts/fuzz.sh [SECONDS] [libFuzzer flags...]
#
# SECONDS (default 60) bounds the run; RUNS=M stops after M executions
# instead (per job); JOBS=N runs N fuzzing processes side by side;
# RSS_LIMIT_MB (default 4096) bounds each one's memory.
# NATIVE=1 (the default) builds the extension with g++'s
# -fsanitize-coverage=trace-pc and a small counting runtime, so that the
# fuzzer is guided by the extension's own branches as well as by the Python
# code of the model and the harness; NATIVE=0 uses Python-level coverage only.
# The corpus is kept in build/fuzz-corpus (CORPUS=...), crash reproducers go
# to build/fuzz-artifacts. The project is installed with its fuzz extra into
# a virtual environment (VENV=..., kept between runs; NO_INSTALL=1 skips the
# install and uses the environment as it is). Where atheris cannot run,
# FUZZ_MODE=random feeds RUNS (default 20000) pseudo-random inputs instead.
# PRELOAD=... is put in LD_PRELOAD of the fuzzer's interpreter only (the
# sanitizer runtimes, from scripts/sanitize.sh).
#
# A run fails when a job executed fewer inputs than asked (RUNS, or none at
# all in a timed run), or when no coverage reached libFuzzer: a fuzzer that
# gets no counters keeps mutating the empty input and finishes its runs in
# no time, which would otherwise pass for a smoke.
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
elif [ "${FUZZ_MODE:-}" != random ]; then
    echo "== Python-level coverage only ($so is not instrumented)" >&2
fi

run_py() {
    if [ -n "${PRELOAD:-}" ]; then
        LD_PRELOAD=$PRELOAD "$py" "$@"
    else
        "$py" "$@"
    fi
}

# Each run logs to a folder of its own: runs side by side in one tree (the
# stages of CI) must not read or clear each other's logs. It is removed
# when the run passes.
logs=build/fuzz-logs${TARGET:+-$target}/$$
rm -rf "$logs"
mkdir -p "$logs"

# check_runs WANT LOG...: each log is that of one job, which must have
# executed WANT inputs or more (at least one when WANT is empty) and seen
# coverage; says what ran, and fails otherwise.
check_runs() {
    local want=$1 log executed seconds cov bad=0 total=0 longest=0 widest=0
    shift
    for log in "$@"; do
        executed=$(awk '/^stat::number_of_executed_units:/ {n = $2} END {print n + 0}' "$log")
        seconds=$(awk '/^Done [0-9]+ runs in [0-9]+ second/ {n = $5} END {print n + 0}' "$log")
        total=$((total + executed))
        cov=$(awk '/^#[0-9]+[[:space:]].* cov: / {for (i = 1; i < NF; i++) if ($i == "cov:") n = $(i + 1)} END {print n + 0}' "$log")
        [ "$seconds" -le "$longest" ] || longest=$seconds
        [ "$cov" -le "$widest" ] || widest=$cov
        if [ "$executed" -lt "${want:-1}" ]; then
            echo "== $log: $executed inputs executed, ${want:-at least 1} asked" >&2
            bad=1
        fi
        if [ "$cov" -eq 0 ] || grep -q 'no interesting inputs were found' "$log"; then
            echo "== $log: no coverage reached the fuzzer, its inputs were blind" >&2
            bad=1
        fi
    done
    echo "== $target: $total inputs executed by $# job(s) in ${longest} s, coverage $widest (${want:-a timed run}${want:+ asked per job})" >&2
    return "$bad"
}

if [ "${FUZZ_MODE:-}" = random ]; then
    want=${RUNS:-20000}
    run_py "$script" --random "$want" --seed "${SEED:-0}" | tee "$logs/job-0.log"
    checked=$(awk '/^random: [0-9]+ / {n = $2} END {print n + 0}' "$logs/job-0.log")
    echo "== $target: $checked random inputs checked, $want asked" >&2
    [ "$checked" -ge "$want" ] || exit 1
    rm -rf "$logs"
    exit 0
fi

corpus=${CORPUS:-build/fuzz-corpus${TARGET:+-$target}}
artifacts=build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
flags=(-artifact_prefix="$artifacts/" -print_final_stats=1 -rss_limit_mb="${RSS_LIMIT_MB:-4096}" -timeout=20)
if [ -n "${RUNS:-}" ]; then
    flags+=(-runs="$RUNS")
else
    flags+=(-max_total_time="$seconds")
fi
jobs=${JOBS:-1}
echo "== fuzzing with $("$py" -V) (${RUNS:-$seconds s}${RUNS:+ runs} per job, $jobs job(s))" >&2
status=0
if [ "$jobs" -le 1 ]; then
    # shown as it runs, and kept in $logs/job-0.log for the check
    run_py "$script" "${flags[@]}" "$@" "$corpus" 2>&1 | tee "$logs/job-0.log" || status=$?
else
    # Several independent fuzzers on one shared corpus (libFuzzer's own -jobs
    # would re-run the script without its interpreter). Each one logs to
    # $logs/job-N.log; the status is that of the first one that
    # failed.
    pids=()
    for ((n = 0; n < jobs; n++)); do
        run_py "$script" "${flags[@]}" -seed=$((n + 1)) "$@" "$corpus" >"$logs/job-$n.log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=$?
    done
    grep -h -A3 -E '^(==[0-9]+==|Traceback|.*Mismatch)' "$logs"/job-*.log >&2 || true
fi
[ "$status" -eq 0 ] || echo "== $target: a fuzzer failed with status $status" >&2
check_runs "${RUNS:-}" "$logs"/job-*.log || [ "$status" -ne 0 ] || status=1
[ "$status" -ne 0 ] || rm -rf "$logs"
exit "$status"
