"""Build and load the benchmark's floor extension ``_copyfloor``.

The extension exists only for the benchmark: it is compiled here, next to
this file under ``build/``, for the running interpreter, and never installed
with the package. ``python benchmarks/floor/build.py`` builds it; ``load()``
builds it when missing or older than its source and imports it.
"""

import importlib
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "copyfloor.cpp")
# the module's sources, whose rules/ the floor includes
KEEPA = os.path.join(os.path.dirname(os.path.dirname(HERE)), "keepa")
BUILD_DIR = os.path.join(HERE, "build")
NAME = "_copyfloor"


def target_path():
    return os.path.join(BUILD_DIR, NAME + sysconfig.get_config_var("EXT_SUFFIX"))


def build(verbose=False):
    """Compile the extension for the running interpreter; returns the path of the built file."""
    os.makedirs(BUILD_DIR, exist_ok=True)
    target = target_path()
    compiler = os.environ.get("CXX", "g++")
    include = sysconfig.get_paths()["include"]
    fd, partial = tempfile.mkstemp(prefix=NAME + ".", suffix=".so.part", dir=BUILD_DIR)
    os.close(fd)
    command = [
        compiler,
        "-std=c++20",
        "-O2",
        "-shared",
        "-fPIC",
        "-Wall",
        "-Wextra",
        "-I" + include,
        "-I" + KEEPA,
        SOURCE,
        "-o",
        partial,
    ]
    if verbose:
        print(shlex.join(command))
    try:
        subprocess.run(command, check=True)
        os.replace(partial, target)  # atomic: a concurrent run never sees half a file
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return target


def load():
    """Return the ``_copyfloor`` module, building it first when needed."""
    target = target_path()
    sources = [SOURCE] + [os.path.join(KEEPA, "rules", name) for name in os.listdir(os.path.join(KEEPA, "rules"))]
    if not os.path.exists(target) or os.path.getmtime(target) < max(map(os.path.getmtime, sources)):
        build()
    if BUILD_DIR not in sys.path:
        sys.path.insert(0, BUILD_DIR)
    return importlib.import_module(NAME)


if __name__ == "__main__":
    print(build(verbose=True))
    floor = load()
    sample = {"a": [1, {"b": (2, 3)}], "c": "x"}
    copied = floor.copy(sample)
    assert copied == sample and copied is not sample and copied["a"] is not sample["a"]
    assert copied["a"][1]["b"] is sample["a"][1]["b"] and copied["c"] is sample["c"]
    print("floor ok:", sys.version.split()[0])
