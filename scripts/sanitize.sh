#!/usr/bin/env bash
# Builds zelvik.keepa.time with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole test suite and a fuzz smoke under them.
#
#   scripts/sanitize.sh [pytest arguments...]
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded (LD_PRELOAD of g++'s libasan and libubsan), PYTHONMALLOC=malloc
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
install_instrumented "$py" test,fuzz sanitize \
    "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
so=$(extension_path "$py")
if ! nm -D "$so" | grep -q __asan_init; then
    echo "the installed module is not instrumented: $so" >&2
    exit 1
fi

asan=$("$CXX" -print-file-name=libasan.so)
ubsan=$("$CXX" -print-file-name=libubsan.so)
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
# detect_stack_use_after_return moves the locals of instrumented functions
# to a heap-allocated fake stack; the walk's C stack check reads the frame
# address, which stays on the real stack.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests under ASan+UBSan ($("$py" -V), $so)" >&2
status=0
"$py" -m pytest -q -p no:cacheprovider "$@" || status=$?
echo "== fuzz smoke under ASan+UBSan" >&2
if "$py" -c 'import atheris' 2>/dev/null; then
    # coverage-guided, starting from the corpus of earlier fuzz runs if any
    mkdir -p build/fuzz-corpus build/fuzz-artifacts
    "$py" fuzz/fuzz_enrich.py -runs="${FUZZ_RUNS:-20000}" -artifact_prefix=build/fuzz-artifacts/ \
        -rss_limit_mb=8192 -print_final_stats=1 build/fuzz-corpus || status=$?
else
    "$py" fuzz/fuzz_enrich.py --random "${FUZZ_RUNS:-20000}" --seed "${SEED:-0}" || status=$?
fi
echo "== codec fuzz smoke under ASan+UBSan" >&2
if "$py" -c 'import atheris' 2>/dev/null; then
    mkdir -p build/fuzz-corpus-codec build/fuzz-artifacts
    "$py" fuzz/fuzz_codec.py -runs="${CODEC_FUZZ_RUNS:-20000}" -artifact_prefix=build/fuzz-artifacts/ \
        -rss_limit_mb=8192 -print_final_stats=1 build/fuzz-corpus-codec || status=$?
else
    "$py" fuzz/fuzz_codec.py --random "${CODEC_FUZZ_RUNS:-20000}" --seed "${SEED:-0}" || status=$?
fi
exit "$status"
