#!/usr/bin/env bash
# Builds zelvik.keepa.time with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole test suite and a fuzz smoke under them.
#
#   scripts/sanitize.sh [pytest arguments...]
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded (LD_PRELOAD of g++'s libasan and libubsan) into the interpreter
# that runs the tests and the fuzzers, PYTHONMALLOC=malloc
# sends every allocation through the sanitized malloc, and leak detection is
# off because the interpreter leaks at exit by design. Any report ends the
# run with a non-zero status. FUZZ_RUNS (default 20000) sets the length of the
# fuzz smoke (CODEC_FUZZ_RUNS that of the codec's); VENV and PYTHON choose
# the environment and the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv sanitize
py=$venv/bin/python
CXX=${CXX:-g++}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
install_instrumented "$py" test,fuzz sanitize "$flags"
so=$(extension_path "$py")
if ! nm -D "$so" | grep -q __asan_init; then
    echo "the installed module is not instrumented: $so" >&2
    exit 1
fi

asan=$("$CXX" -print-file-name=libasan.so)
ubsan=$("$CXX" -print-file-name=libubsan.so)
preload="$asan $ubsan"
export PYTHONMALLOC=malloc
# detect_stack_use_after_return moves the locals of instrumented functions
# to a heap-allocated fake stack; the walk's C stack check reads the frame
# address, which stays on the real stack.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests under ASan+UBSan ($("$py" -V), $so)" >&2
status=0
LD_PRELOAD=$preload "$py" -m pytest -q -p no:cacheprovider "$@" || status=$?

# The fuzz smokes go through scripts/fuzz.sh, which fails a smoke that
# executed fewer inputs than asked or whose fuzzer saw no coverage.
smoke() {
    VENV=$venv NO_INSTALL=1 PRELOAD=$preload RSS_LIMIT_MB=8192 "$@" || status=$?
}
if "$py" -c 'import atheris' 2>/dev/null; then
    # Coverage-guided, on a build that also has g++'s trace-pc coverage
    # (counted by fuzz/coverage.c, whose counters the target hands to
    # libFuzzer itself). atheris's own Python-level coverage cannot work
    # here: the preloaded sanitizer runtimes come first in symbol lookup and
    # define the counter registration entry points as no-ops, so atheris's
    # counters never reach libFuzzer, which then mutates the empty input
    # blindly. The extension's branches are what this run must follow.
    # The environment keeps this build; the next run reinstalls the other.
    echo "== fuzz smokes under ASan+UBSan, guided by the extension's coverage" >&2
    "$py" -m pip install -q --force-reinstall --no-deps . -Cbuild-dir="build/sanitize-fuzz-$PY_TAG" \
        -Ccmake.define.KEEPA_EXTRA_FLAGS="$flags -fsanitize-coverage=trace-pc" >&2
    smoke env RUNS="${FUZZ_RUNS:-20000}" bash scripts/fuzz.sh
    smoke env TARGET=codec RUNS="${CODEC_FUZZ_RUNS:-20000}" bash scripts/fuzz.sh
else
    echo "== fuzz smokes under ASan+UBSan, pseudo-random inputs (no atheris)" >&2
    smoke env FUZZ_MODE=random RUNS="${FUZZ_RUNS:-20000}" bash scripts/fuzz.sh
    smoke env FUZZ_MODE=random TARGET=codec RUNS="${CODEC_FUZZ_RUNS:-20000}" bash scripts/fuzz.sh
fi
exit "$status"
