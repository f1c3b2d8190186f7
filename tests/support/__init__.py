"""Helpers shared by the tests of every product, by concern:

- here: the implementations under test (the extension and the pure-Python
  model, reference/model.py, importable from here as `model`), outcomes of
  calls, traceback names, subclasses of the built-in types;
- support.namespace: the module under test and its patched globals;
- support.codec: the codec's object route and outcomes;
- support.leaks: reference, block and traced-memory checks;
- support.interpreters: child processes and sub-interpreters;
- support.elf: the symbols and build-id of a shared object;
- support.readme: the README's Python examples.

Imported by the test files (`from support import ...`); the fixtures are in
tests/conftest.py.
"""

import os
import struct
import sys
import traceback

import zelvik.keepa.time as EXTENSION

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "reference"))
import model  # noqa: E402

sys.path.pop(0)

IMPLEMENTATIONS = {"extension": EXTENSION, "model": model}

# The module's ten functions, in the order its namespace defines them.
FUNCTION_NAMES = (
    "keepa_minutes_to_unix_seconds",
    "keepa_minutes_to_unix_milliseconds",
    "keepa_minutes_to_utc_iso",
    "add_keepa_time_conversions",
    "_parse_keepa_time",
    "_should_convert_scalar_key",
    "_is_keepa_minute_value",
    "_looks_like_csv",
    "_looks_like_pair_series",
    "_convert_pair_series",
)


def tb_names(exc):
    """The co_name of every traceback entry of an exception, outermost first.

    Takes the exception itself or the ExceptionInfo of pytest.raises. The
    frames of the model's comprehensions are left out: the extension's list
    walk has no frame of its own.
    """
    if not isinstance(exc, BaseException):
        exc = exc.value
    return [
        frame.f_code.co_name
        for frame, _ in traceback.walk_tb(exc.__traceback__)
        if not (frame.f_code.co_filename == model.__file__ and frame.f_code.co_name.startswith("<"))
    ]


class anew:
    """A value of a parametrize table that a run uses up (an iterator, an
    object that counts its calls): every run of the test, against each
    implementation, gets one made anew by `make` (see conftest.py)."""

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        return "anew"


# --- outcomes of calls ------------------------------------------------------------


def outcome(fn, *args):
    """What a call gives: ("ok", result) or ("err", exception type, message)."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return ("err", type(e), str(e))


def err(exc_type, message):
    """The outcome of a call that raises exc_type with message."""
    return ("err", exc_type, message)


def same_outcome(got, want):
    """Outcomes agree: the same error, or results of one type, floats bit for bit."""
    if got[0] != want[0]:
        return False
    if got[0] == "err":
        return got == want
    a, b = got[1], want[1]
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def membership_error(container):
    """The interpreter's own message for a test of membership in `container`,
    which is no container ("... is not iterable"; 3.14 reworded it)."""
    try:
        "key" in container  # noqa: B015 - only its error counts
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{container!r} is a container")


def derived(key, value, seconds, iso):
    """An entry of an enriched dict with its three derived fields."""
    return {key: value, key + "UnixSeconds": seconds, key + "UnixMilliseconds": seconds * 1000, key + "Utc": iso}


# --- subclasses of the built-in types ---------------------------------------------


class IntSub(int):
    pass


class FloatSub(float):
    pass


class MyStr(str):
    pass


# The helpers of the modules above, importable from here too: `from support
# import patched` reads as well as `from support.namespace import patched`.
from support.codec import codec_object_route, codec_outcome  # noqa: E402
from support.interpreters import import_in_subinterpreter, run_python  # noqa: E402
from support.leaks import assert_no_leak, traced_memory  # noqa: E402
from support.namespace import entry, patched, under_test  # noqa: E402
from support.readme import readme_doctests, readme_python_blocks, readme_scripts  # noqa: E402

__all__ = [
    "EXTENSION",
    "FUNCTION_NAMES",
    "IMPLEMENTATIONS",
    "ROOT",
    "FloatSub",
    "IntSub",
    "MyStr",
    "anew",
    "assert_no_leak",
    "codec_object_route",
    "codec_outcome",
    "derived",
    "entry",
    "err",
    "import_in_subinterpreter",
    "membership_error",
    "model",
    "outcome",
    "patched",
    "readme_doctests",
    "readme_python_blocks",
    "readme_scripts",
    "run_python",
    "same_outcome",
    "tb_names",
    "traced_memory",
    "under_test",
]
