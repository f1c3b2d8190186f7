"""Helpers shared by the tests of zelvik.keepa.time.

Imported by the test files (`from support import ...`); the fixtures are in
conftest.py. The pure-Python model (reference/model.py) is importable from
here as `model`.
"""

import contextlib
import gc
import json
import os
import re
import struct
import subprocess
import sys
import textwrap
import traceback
import tracemalloc

import zelvik.keepa.time as EXTENSION

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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

_MISSING = object()
# The module the running test calls: the kt fixture sets it, for `patched`.
_under_test = [EXTENSION]


@contextlib.contextmanager
def under_test(module):
    """Make `module` the one `patched` changes by default, for a block."""
    _under_test.append(module)
    try:
        yield module
    finally:
        _under_test.pop()


# --- the module namespace -----------------------------------------------------------


@contextlib.contextmanager
def patched(name, value=_MISSING, module=None):
    """Set (or, without a value, delete) a module global and restore it on exit.

    The module is the one under test (the kt fixture's) unless given. The
    global is put back under its old value, or removed again if it did not
    exist before, whatever happens inside the block.
    """
    namespace = vars(_under_test[-1] if module is None else module)
    order = list(namespace)
    old = namespace.get(name, _MISSING)
    if value is _MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield value
    finally:
        if old is _MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = old
        _restore_order(namespace, order)


def _restore_order(namespace, order):
    # A global deleted and stored again moves to the end of the namespace;
    # put the entries back in their former order so that later tests see the
    # namespace as the module built it.
    known = set(order)
    wanted = [k for k in order if k in namespace]
    wanted += [k for k in namespace if k not in known]
    current = list(namespace)
    if current == wanted:
        return
    first = next(i for i, (a, b) in enumerate(zip(current, wanted)) if a != b)
    for key in wanted[first:]:
        namespace[key] = namespace.pop(key)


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


def entry(name):
    """The traceback entry that the function `name` of the module under test
    leaves: the extension names it after the module, the model's frame is
    the Python function's own."""
    module = _under_test[-1]
    return f"{module.__name__}.{name}" if module is EXTENSION else name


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


def codec_object_route(data):
    """What zelvik.keepa.codec.enrich_json is defined to return for data: the
    module's enrichment between json.loads and a compact, strict json.dumps."""
    if isinstance(data, memoryview):
        data = bytes(data)
    payload = EXTENSION.add_keepa_time_conversions(json.loads(data))
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


def codec_outcome(function, data):
    """What a codec call gives: ("ok", bytes) or ("raise", type, message, and
    for a JSONDecodeError its position); a RecursionError by its type alone
    (the depth in its message is not compared)."""
    try:
        return ("ok", function(data))
    except RecursionError as e:
        return ("raise", type(e))
    except Exception as e:  # noqa: BLE001 - every exception is compared
        extra = (e.pos, e.lineno, e.colno) if isinstance(e, json.JSONDecodeError) else ()
        return ("raise", type(e), str(e), *extra)


def derived(key, value, seconds, iso):
    """An entry of an enriched dict with its three derived fields."""
    return {key: value, key + "UnixSeconds": seconds, key + "UnixMilliseconds": seconds * 1000, key + "Utc": iso}


# --- processes and memory ---------------------------------------------------------


def import_in_subinterpreter(module_name, _testcapi):
    """Import module_name in a sub-interpreter of this process and return what
    happened there: "imported", or the exception's type and message."""
    read_fd, write_fd = os.pipe()
    code = textwrap.dedent(f"""
        import os, sys
        sys.path[:] = {sys.path!r}
        try:
            import {module_name}
        except BaseException as e:
            msg = type(e).__name__ + ": " + str(e)
        else:
            msg = "imported"
        os.write({write_fd}, msg.encode())
    """)
    try:
        assert _testcapi.run_in_subinterp(code) == 0
        os.close(write_fd)
        write_fd = -1
        return os.read(read_fd, 4096).decode()
    finally:
        os.close(read_fd)
        if write_fd >= 0:
            os.close(write_fd)


def membership_error(container):
    """The interpreter's own message for a test of membership in `container`,
    which is no container ("... is not iterable"; 3.14 reworded it)."""
    try:
        "key" in container  # noqa: B015 - only its error counts
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{container!r} is a container")


def run_python(code, timeout=120):
    """Run code in a child interpreter and return its standard output; it must
    end normally (no signal, no hang, no RuntimeWarning)."""
    proc = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return proc.stdout


def assert_no_leak(run, warmup=3, rounds=300, slack=20):
    """run() repeated keeps the interpreter's allocated blocks at their level.

    After `warmup` calls the free lists and caches are filled; `rounds`
    further calls may then add at most `slack` blocks (the interpreter's own
    bookkeeping), where one object leaked per call would add hundreds.
    """
    for _ in range(warmup):
        run()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        run()
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth <= slack, growth


# --- subclasses of the built-in types ---------------------------------------------


class IntSub(int):
    pass


class FloatSub(float):
    pass


class MyStr(str):
    pass


def traced_memory(make, make_expected, rounds):
    """What tracemalloc sees of `rounds` objects from make() held at once:
    (their memory, the memory left once they are released, the memory of
    `rounds` objects from make_expected() held at once, the traceback of
    the first object made, or None)."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        held = [make() for _ in range(rounds)]
        made = tracemalloc.get_traced_memory()[0] - base
        first = tracemalloc.get_object_traceback(held[0])
        del held
        left = tracemalloc.get_traced_memory()[0] - base
        held = [make_expected() for _ in range(rounds)]
        expected = tracemalloc.get_traced_memory()[0] - base
        del held
    finally:
        tracemalloc.stop()
    return made, left, expected, first


def readme_python_blocks():
    """The ```python blocks of README.md, in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


def readme_scripts():
    """{file name: source} of the README's blocks that open with '# <name>.py: ...'."""
    found = {}
    for block in readme_python_blocks():
        match = re.match(r"# (\w+\.py):", block)
        if match:
            found[match.group(1)] = block
    return found


def readme_doctests():
    """The README's interactive examples, as one doctest text."""
    return "\n".join(block for block in readme_python_blocks() if block.startswith(">>>"))
