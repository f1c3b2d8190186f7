# Sourced by the scripts: finds the interpreter at run time and sets PY (an
# array, the command that runs it). PYTHON names it (default python3.10);
# where that name alone does not run, pyenv runs the newest matching version.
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
else
    echo "cannot run $PYTHON and there is no pyenv to find it" >&2
    exit 1
fi
PY_TAG=$("${PY[@]}" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# kept_venv NAME: sets venv to $VENV, or .venv/NAME-<version>, and creates
# that environment when it does not exist yet.
kept_venv() {
    venv=${VENV:-.venv/$1-$PY_TAG}
    [ -x "$venv/bin/python" ] || "${PY[@]}" -m venv "$venv"
}
