#!/usr/bin/env bash
# Formats the C++ sources (clang-format, .clang-format) and the Python
# sources (ruff format, pyproject.toml); with --check it changes nothing and
# fails when a file is not formatted or when ruff check finds a fault (CI). Both tools come from the package
# index, at pinned versions, into a kept environment.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python.sh
kept_venv format
"$venv/bin/python" -m pip install -q "clang-format==23.1.5" "ruff==0.17.8"
mapfile -t cpp < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = --check ]; then
    "$venv/bin/clang-format" --dry-run -Werror "${cpp[@]}"
    "$venv/bin/ruff" format --check --quiet .
    "$venv/bin/ruff" check --quiet .
    echo "formatting and lint: clean"
else
    "$venv/bin/clang-format" -i "${cpp[@]}"
    "$venv/bin/ruff" format --quiet .
fi
