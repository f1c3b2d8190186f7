# Sourced by the scripts: finds the interpreter at run time and sets PY (an
# array, the command that runs it) and PY_TAG (its version, 3.10). PYTHON
# names it: any CPython 3.10 or newer, as a command or a path (default
# python3.10); where that name alone does not run, pyenv runs the newest
# matching version.
named=${PYTHON:+yes}
PYTHON=${PYTHON:-python3.10}
if "$PYTHON" -c 'import sys' >/dev/null 2>&1; then
    PY=("$PYTHON")
elif command -v pyenv >/dev/null 2>&1; then
    want=${PYTHON##*python}
    version=$(pyenv versions --bare | grep -E "^${want//./\\.}(\.|$)" | tail -1 || true)
    if [ -z "$version" ]; then
        echo "no Python $want found (PYTHON=$PYTHON, pyenv has: $(pyenv versions --bare | tr '\n' ' '))" >&2
        exit 1
    fi
    PY=(env "PYENV_VERSION=$version" pyenv exec python)
elif [ -n "$named" ]; then
    echo "cannot run $PYTHON (named by PYTHON), and there is no pyenv to find it" >&2
    exit 1
else
    echo "no python3.10 here and no pyenv to find one: set PYTHON to a CPython 3.10 or newer," >&2
    echo "for example: PYTHON=python3 bash $0" >&2
    exit 1
fi
read -r PY_IMPL PY_TAG < <("${PY[@]}" -c 'import sys; print(sys.implementation.name, "%d.%d" % sys.version_info[:2])' || true)
if [ "${PY_IMPL:-}" != cpython ] || [ "${PY_TAG%%.*}" -lt 3 ] || { [ "${PY_TAG%%.*}" -eq 3 ] && [ "${PY_TAG#*.}" -lt 10 ]; }; then
    echo "$PYTHON is ${PY_IMPL:-not Python} ${PY_TAG:-}: the project needs CPython 3.10 or newer (set PYTHON)" >&2
    exit 1
fi

# kept_venv NAME: sets venv to $VENV, or .venv/NAME-<version>, and creates
# that environment when it does not exist yet.
kept_venv() {
    venv=${VENV:-.venv/$1-$PY_TAG}
    [ -x "$venv/bin/python" ] || "${PY[@]}" -m venv "$venv"
}
