#!/usr/bin/env bash
# CPython 3.14 and 3.15 for the tests and wheels: Debian's unstable suite has
# them as packages (with their headers and venv), so this script makes a root
# of that suite once and runs the project's commands inside it, with this
# tree bound at its own path.
#
#   scripts/newer-python.sh root                 makes the root (once), prints its path
#   scripts/newer-python.sh test VERSION [ARG..] the README's test command there:
#                                                PYTHON=pythonVERSION bash scripts/test.sh ARG..
#   scripts/newer-python.sh run VERSION CMD..    any command there, from the tree,
#                                                with PYTHON=pythonVERSION
#
# The root is kept outside the tree, in $KEEPA_NEWER_ROOT (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/zelvik-keepa/debian-unstable), made by
# mmdebstrap (installed with apt-get when missing) and reused while it is
# there; delete the folder to make it anew. Each run copies in this machine's
# CA bundle and pip configuration (the files `pip config` names, the folders
# it names bound read-only), so that pip inside reaches the same package
# index, and runs in a mount namespace of its own (/proc mounted, /dev bound,
# the tree bound), which ends with it: runs may go on side by side.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
root=${KEEPA_NEWER_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvik-keepa/debian-unstable}
packages=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,cmake,make,git,ca-certificates,binutils,mount

usage() {
    sed -n '5,10p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

need_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "$0: makes and enters a root with mmdebstrap, chroot and mounts: run it as root" >&2
        exit 1
    fi
}

# make_root: makes the root unless it is there; one maker at a time (runs
# started together wait for the first), into a side folder renamed when done,
# so that a root that is there is whole.
make_root() {
    need_root
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    flock 9
    if [ ! -x "$root/usr/bin/python3.15" ]; then
        if ! command -v mmdebstrap >/dev/null 2>&1; then
            echo "== installing mmdebstrap" >&2
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null
        fi
        echo "== making the Debian unstable root in $root (a few minutes, once)" >&2
        rm -rf "$root.new"
        # the suite's Release file may be past its validity date: the check
        # of that date is off, the signatures are still checked
        mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
            --include="$packages" unstable "$root.new" >&2
        echo "$packages" >"$root.new/etc/keepa-packages"
        rm -rf "$root"
        mv "$root.new" "$root"
    fi
    # a root made for fewer packages gets the ones added since
    if [ "$(cat "$root/etc/keepa-packages" 2>/dev/null)" != "$packages" ]; then
        echo "== adding packages to the root in $root" >&2
        unshare --mount --propagation private -- /bin/bash -c '
            set -e
            mount -t proc proc "$1/proc"
            chroot "$1" apt-get -qq -o Acquire::Check-Valid-Until=false update
            DEBIAN_FRONTEND=noninteractive chroot "$1" apt-get install -y -qq ${2//,/ } >/dev/null
        ' bash "$root" "$packages" >&2
        echo "$packages" >"$root/etc/keepa-packages"
    fi
    exec 9>&-
}

# pip_paths: the files and folders that pip's configuration names on this
# machine, one a line: its configuration files, the values that are
# absolute paths, and for a file: address (a local index) the folder above
# it, where the index's links lead.
pip_paths() {
    local python
    python=$(command -v python3 || true)
    [ -n "$python" ] || return 0
    "$python" -m pip config debug 2>/dev/null |
        sed -n 's/^ *\(\/[^,]*\), exists: True$/\1/p' || true
    "$python" -m pip config list 2>/dev/null |
        sed "s/^[^=]*=//; s/^'//; s/'\$//" | tr ' ' '\n' |
        sed -E 's|^file://(/.*[^/])/*$|\1/..|' | grep '^/' || true
}

# enter CMD..: runs CMD in the root, from the tree, in a mount namespace of
# its own.
enter() {
    local path target
    local -a binds=()
    for path in $(pip_paths | sort -u); do
        path=$(realpath -m "$path")
        target=$root$path
        if [ -f "$path" ]; then
            # replaced in one step, and only when it differs: a run going on
            # beside this one may be reading it
            if ! cmp -s "$path" "$target"; then
                mkdir -p "$(dirname "$target")"
                cp -fL "$path" "$target.$$"
                mv -f "$target.$$" "$target"
            fi
        elif [ -d "$path" ]; then
            binds+=("$path")
        fi
    done
    mkdir -p "$root$tree"
    # the namespace's own mounts: nothing to undo when it ends
    exec unshare --mount --propagation private -- /bin/bash -c "$inside" bash \
        "$root" "$tree" "${binds[@]}" -- "$@"
}

# run by enter in the new mount namespace: ROOT TREE BIND.. -- CMD..
inside=$(
    cat <<'SH'
set -euo pipefail
root=$1 tree=$2
shift 2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$tree" "$root$tree"
while [ "$1" != -- ]; do
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    mount -o remount,bind,ro "$root$1"
    shift
done
shift
cd "$tree"
exec chroot "$root" /usr/bin/env -u VIRTUAL_ENV -u PYENV_VERSION \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 \
    /bin/bash -c 'cd "$1" && shift && exec "$@"' bash "$tree" "$@"
SH
)

command=${1:-}
case $command in
root)
    make_root
    echo "$root"
    ;;
test | run)
    [ $# -ge 2 ] || usage
    version=$2
    shift 2
    case $version in
    3.14 | 3.15) ;;
    *)
        echo "$0: the root has CPython 3.14 and 3.15, not $version" >&2
        exit 2
        ;;
    esac
    [ "$command" = run ] && [ $# -eq 0 ] && usage
    make_root
    export PYTHON=python$version
    if [ "$command" = test ]; then
        enter bash scripts/test.sh "$@"
    else
        enter "$@"
    fi
    ;;
*)
    usage
    ;;
esac
