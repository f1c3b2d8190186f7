"""zelvik.keepa.codec.enrich_json against the object route it is defined by.

The object route is json.loads, the add_keepa_time_conversions found in
zelvik.keepa.time, then json.dumps(ensure_ascii=False, separators=(",", ":"),
allow_nan=False) encoded to UTF-8. Every case compares the two outcomes byte
for byte (equal bytes mean equal types, bit-equal floats and the same key
order), or exception type, message and position; `_native_only` tells
whether the native path took the document or handed it on.
"""

import array
import json
import math
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zelvik.keepa.codec as codec
import zelvik.keepa.time as kt
from support import FUNCTION_NAMES
from support.codec import codec_kernel, codec_object_route, codec_outcome
from support.interpreters import import_in_subinterpreter
from support.namespace import patched


def check(data, native):
    """enrich_json equals the object route with every block kernel the
    machine runs; `native` says which path is taken (None: not asserted).
    A one-line document the native path takes is also written as a line
    into a bytearray full of a byte that no output holds, a fresh one for
    each kernel: a byte the native path leaves unwritten then shows, where
    memory that an earlier call filled with the same output would hide it."""
    expected = codec_outcome(codec_object_route, data)
    for kernel in codec._KERNELS:
        with codec_kernel(kernel):
            assert codec_outcome(codec.enrich_json, data) == expected, kernel
            taken = codec._native_only(data)
            if taken is not None and not isinstance(data, str) and b"\n" not in bytes(data):
                into = bytearray(b"\xff" * (4 * len(data) + 256))
                out, stop, records, _ = codec._enrich_lines(data, 0, into)
                assert (out, stop, records) == (taken + b"\n", len(data), 1), kernel
        if native is not None:
            assert (taken is not None) == native, kernel
        if taken is not None:
            assert ("ok", taken) == expected, kernel
    return expected


WORKED = (
    b'{"lastUpdate": 7000000, "trackingSince": "6500000", "last_price_change": 6999000.5,'
    b' "timestamp": 7000000, "nested": [{"lastSeen": 6999000, "count": 1}],'
    b' "csv": [[6900000, 1999, 6950000, 1899], null, [1, 2, 3]]}'
)

# (document, whether the native path takes it)
CORPUS = [
    (WORKED, True),
    (WORKED.replace(b" ", b""), True),
    (json.dumps(json.loads(WORKED), indent=2).encode(), True),
    # top-level values other than containers
    (b"0", True),
    (b" -0 ", True),
    (b'"x"', True),
    (b"null", True),
    (b"true", True),
    (b"1.5e3", True),
    (b"[]", True),
    (b"{}", True),
    (b"[[],{},[[{}]]]", True),
    # floats written as repr writes them
    (
        b"[1.0, 1.50, -0.0, 0.1, 1e16, 1e15, 1E-5, 0.0001, 123456789012345678, 1.7976931348623157e308,"
        b" 5e-324, 2.2250738585072014e-308, 9007199254740993.0, 0.30000000000000004, 1e22, 12e-1]",
        True,
    ),
    (b"[-9223372036854775808, 9223372036854775807]", True),
    # strings: escapes decoded and written as json.dumps writes them
    (b'["\\u00e9\\u0041\\/\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"]', True),
    (b'["\\ud83d\\ude00", "\\uD83D\\uDE00"]', True),
    (b'{"\\u006castUpdate": 7000000, "k\\u00e9y": null}', True),
    # time values as texts, read as float(text.strip()) reads them
    (
        b'{"lastUpdate": " 7000000 ", "lastSeen": "7_000_000", "listedSince": "+7e6", "x_lastSeen": "1e400",'
        b' "a_lastSeen": "inf", "b_lastSeen": "nan", "c_lastSeen": "0x10", "d_lastSeen": "", "e_lastSeen": "7000000.5"}',
        True,
    ),
    (
        b'{"lastUpdate": -1, "lastSeen": 20000000, "listedSince": 20000000.5, "trackingSince": -0.0,'
        b' "Tracking Since": 0, "tracking  since": 5, "timestamp": 7000000, "TimeStamp": 7000000, "x": true,'
        b' "lastUpdate_": false, "price_lastUpdate": null, "LAST-UPDATE": [7000000], "stockLastSeen": {}}',
        True,
    ),
    (b'{"lastUpdate": 1e-400, "lastSeen": "-1e-999", "x": [1e-400, -2e-324]}', True),  # zeros, as the host reads them
    (b'{"csv": [[6900000, 1, "6950000", 2, -1, 3, 20000001, 4, true, 5, null, 6, "x", 7, [1], 8, 0, 9]]}', True),
    (b'{"csv": [null, [1, 2, 3], [25000000, 1], {"lastSeen": 7000000}, [7000000, 1]]}', True),
    (b'{"csv": [[25000000, 1], [7000000.0, 1.5, 7000001.5, 2]]}', True),
    (b'{"csv": []}', True),
    (b'{"csv": [[7000000, 1, 2]]}', True),
    (b'{"CSV": [[7000000, 1]]}', True),
    (b'{"csv": "x", "a": {"csv": [[7000000, 1]]}}', True),
    (b'{"csv": [[7000000 , 1] , [ 6000000,2 ]]}', True),
    # arrays of ints in every layout: whitespace, -0, 19 digits
    (
        b'{"csv": [[ -0 , 1 ,\n 7000000,\t-0, 9223372036854775807, 2, 1000000000000000000, 3]], "x": [ 1 ,2 , -0,  3 ]}',
        True,
    ),
    (b'{"csv": [[-0,-0,-1,-0,20000000,-9223372036854775808]], "y": [-0,0]}', True),
    # compact series, with a long tail (read eight bytes at a time) and at the end of the text
    (b'{"csv":[[20000000,-1,20000001,99999999,99999999,123456789012345678,-5,-123456789012345678,0,0]]}', True),
    (b'{"csv":[[12345678,-1,1,2,' + b"7000000,1," * 8 + b"0,1]]}", True),
    (b'{"csv":[[0,1]]}', True),
    (b'{"csv":[[7,123456789012345678]]}', True),
    (b'{"x":[-0,' + b"1," * 20 + b"-0]}", True),
    (b"[1,2.5," + b"1," * 20 + b"1e5,1E5,1]", True),
    (b"[1,01," + b"1," * 20 + b"1]", False),
    (b"[1,-," + b"1," * 20 + b"1]", False),
    (b"[1,1 ," + b"1," * 20 + b"1,]", False),
    (b'{"csv": [[7000000, 1, 9223372036854775808, 2]]}', False),
    (b'{"x": [1, 2, 10000000000000000000]}', False),
    (b'[{"csv": [[7000000, 1]], "csv2": [[7000000, 1]]}, [{"lastSeen": "7000000"}]]', True),
    # derived names that collide with entries: the object route
    (b'{"lastUpdateUnixSeconds": 5, "lastUpdate": 7000000}', False),
    (b'{"lastUpdate": 7000000, "lastUpdateUtc": 5}', False),
    (b'{"csvUnixSeconds": 1, "csv": [[7000000, 1]]}', False),
    (b'{"xUtc": 1, "y": 2}', True),  # no derived field in that object
    # repeated keys: the later value at the first place
    (b'{"a": 1, "b": 2, "a": 3}', False),
    (b'{"lastUpdate": 1, "lastUpdate": 7000000}', False),
    (b'{"a": 1, "\\u0061": 2}', False),
    # numbers beyond 64 bits or the double range
    (b"[9223372036854775808]", False),
    (b"[-9223372036854775809]", False),
    (b'{"lastUpdate": 100000000000000000000000}', False),
    (b'{"x": ' + b"1" * 400 + b"}", False),
    (b"[" + b"1" * 5000 + b"]", False),
    (b"[1e400]", False),
    (b"[-1e400]", False),
    (b'{"lastUpdate": 1e400}', False),
    # words json.loads accepts and json.dumps(allow_nan=False) refuses
    (b"[NaN]", False),
    (b"[Infinity]", False),
    (b'{"lastUpdate": -Infinity}', False),
    # lone surrogates: json.loads accepts them, the UTF-8 encoding does not
    (b'["\\ud800"]', False),
    (b'["\\udc00x"]', False),
    (b'["\\ud800\\u0041"]', False),
    (b'["\\ud83d\x1aude00"]', False),
    (b'["\\ud83dxude00"]', False),
    (b'["\\ud83d\\n"]', False),
    (b'["\xed\xa0\x80"]', False),
    # keys and texts that need more than ASCII where they decide a field
    (b'{"lastUpdat\xc3\xa9": 7000000}', False),
    (b'{"last\xe2\x84\xaaUpdate": 7000000}', False),
    (b'{"lastUpdat\xc3\xa9": null, "k\xc3\xa9": "x"}', True),
    (b'{"lastUpdate": "\xe2\x80\x837000000"}', False),
    (b'{"lastUpdate": "\xd9\xa7\xd9\xa0\xd9\xa0\xd9\xa0\xd9\xa0\xd9\xa0\xd9\xa0"}', False),
    (b'{"count": "\xd9\xa7"}', True),
    # invalid documents: json.loads raises, with its position
    (b"", False),
    (b" ", False),
    (b"[1,]", False),
    (b"[1 2]", False),
    (b'{"a" 1}', False),
    (b"{'a': 1}", False),
    (b"[01]", False),
    (b"[1.]", False),
    (b"[.5]", False),
    (b"[1e]", False),
    (b"[-]", False),
    (b"[+1]", False),
    (b"[1] x", False),
    (b"[1]]", False),
    (b'["a\x01"]', False),
    (b'["\\x"]', False),
    (b'["\\u12"]', False),
    (b'["abc', False),
    (b"[tru]", False),
    (b"nul", False),
    (b"[", False),
    (b'{"a":', False),
    (b"[1,\n  2,\n  ?]", False),
    # encodings json.loads detects, and bytes that are not UTF-8
    (b'\xef\xbb\xbf{"lastUpdate": 7000000}', False),
    ('{"lastUpdate": 7000000}'.encode("utf-16"), False),
    ('{"lastUpdate": 7000000}'.encode("utf-16-le"), False),
    ('{"lastUpdate": 7000000}'.encode("utf-32"), False),
    (b'["\xff"]', False),
    (b'["\xc3"]', False),
    (b'["\xe0\x80\x80"]', False),
    (b'["\xf4\x90\x80\x80"]', False),
    (b"[1]\x00", False),
    # nesting within and beyond the native limit
    (b"[" * 50 + b"]" * 50, True),
    (b"[" * 150 + b"]" * 150, False),
    (b'{"a":' * 150 + b"1" + b"}" * 150, False),
    (b"[" * 100000 + b"]" * 100000, False),
]


@pytest.mark.parametrize("document, native", CORPUS)
def test_corpus(document, native):
    check(document, native)


@pytest.mark.parametrize(
    "wrap", [bytes, bytearray, memoryview, lambda d: d.decode("utf-8")], ids=["bytes", "bytearray", "memoryview", "str"]
)
@pytest.mark.parametrize("document", [WORKED, b'{"k\xc3\xa9": "\xe2\x82\xac", "lastSeen": 7000000}', b"[1,]"])
def test_input_types(wrap, document):
    check(wrap(document), native=document != b"[1,]")


@pytest.mark.parametrize(
    "data",
    [
        "\ud800",  # a str that UTF-8 cannot hold
        '\ufeff{"a": 1}',  # json.loads refuses a BOM in a str
        memoryview(b"[1, 2, 3, 4]")[::2],  # not contiguous: read by its bytes
        memoryview(array.array("i", [0x2C315B, 0x5D32])),  # bytes of another item type
        memoryview(b"[10, 20]")[:4],  # a slice: nothing read past its end
        12,
        None,
        ["[]"],  # json.loads refuses the type
    ],
)
def test_other_inputs(data):
    check(data, native=None)


def test_a_second_interpreter_is_refused():
    # the module's state holds objects of the interpreter that loaded it
    _testcapi = pytest.importorskip("_testcapi")
    report = import_in_subinterpreter("zelvik.keepa.codec", _testcapi)
    assert report.startswith("ImportError: Interpreter change detected")
    assert codec.enrich_json(b"[]") == b"[]"


def test_result_is_new_bytes_and_input_unchanged():
    data = bytearray(WORKED)
    result = codec.enrich_json(data)
    assert type(result) is bytes and data == bytearray(WORKED)
    assert codec.enrich_json(b"[]") == b"[]" and codec.enrich_json(b"[]") is not codec.enrich_json(b"[]")


# ----------------------------------------------------- replaced globals


def _wrap(function):
    def wrapper(*args):
        return function(*args)

    return wrapper


def _replacements():
    for name in FUNCTION_NAMES:
        yield name, lambda name=name: _wrap(getattr(kt, name))
    yield "KEEPA_TIME_OFFSET_MINUTES", lambda: 0
    yield "KEEPA_TIME_OFFSET_MINUTES", lambda: 21564000.0
    yield "_SKIP_TIME_KEYS", lambda: set(kt._SKIP_TIME_KEYS) - {"timestamp"}
    yield "_SKIP_TIME_KEYS", lambda: list(kt._SKIP_TIME_KEYS)
    yield "_EXACT_TIME_KEYS", lambda: set(kt._EXACT_TIME_KEYS) | {"count"}
    yield "_EXACT_TIME_KEYS", lambda: frozenset(kt._EXACT_TIME_KEYS) - {"lastupdate"} | {"lastUpdate"}
    yield "datetime", lambda: type("datetime", (kt.datetime,), {})
    yield "timezone", lambda: type("tz", (), {"utc": kt.timezone.utc})


REPLACEMENTS = list(_replacements())

PROBE = (
    b'{"lastUpdate": 7000000, "timestamp": 7000000, "count": 7000000, "csv": [[7000000, 1]],'
    b' "n": [{"lastSeen": 6999000}]}'
)


@pytest.mark.parametrize("name, make", REPLACEMENTS, ids=[n for n, _ in REPLACEMENTS])
def test_replaced_global_takes_the_object_route(name, make):
    assert codec._native_only(PROBE) is not None
    with patched(name, make()):
        check(PROBE, native=False)
    assert codec._native_only(PROBE) is not None


@pytest.mark.parametrize("name", [*FUNCTION_NAMES, "KEEPA_TIME_OFFSET_MINUTES", "_SKIP_TIME_KEYS", "datetime"])
def test_deleted_global_takes_the_object_route(name):
    with patched(name):
        check(PROBE, native=False)


def test_own_functions_cannot_be_rebound():
    # the capsule by which the codec knows the time module's own functions
    # sits on their static type, which refuses new attributes
    own = type(kt.add_keepa_time_conversions)
    for attempt in (lambda: setattr(own, "_own_functions", None), lambda: delattr(own, "_own_functions")):
        with pytest.raises(TypeError):
            attempt()
    check(PROBE, native=True)


def test_set_mutated_in_place_is_seen_at_the_next_call():
    kt._SKIP_TIME_KEYS.add("lastupdate")
    try:
        check(PROBE, native=False)
    finally:
        kt._SKIP_TIME_KEYS.discard("lastupdate")
    check(PROBE, native=True)


HOSTILE_SCRIPT = """
import json
import zelvik.keepa.codec as c, zelvik.keepa.time as kt
ns = vars(kt)
iso = ns["keepa_minutes_to_utc_iso"]
def route(doc):
    payload = kt.add_keepa_time_conversions(json.loads(doc))
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode()
def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:
        return type(e).__name__, str(e)
LINE = b'{"lastUpdate":7000000,"t":"' + b"y" * 2000 + b'"}\\n'
for name in %r:
    for action in %r:
        into, data, done, armed = bytearray(), bytearray(LINE * 300), [], []
        def eq(other):
            if not armed:
                return False
            if action == "raise":
                raise RuntimeError("planted")
            if not done and action == "replace":
                done.append(1)
                ns["keepa_minutes_to_utc_iso"] = lambda v: "replaced"
            if action.startswith("clear"):
                target = into if action != "clear data" else data
                try:
                    target.clear()
                except BufferError:
                    if action == "clear":
                        raise
            return False
        key = type("Key", (), {"__hash__": lambda self: hash(name), "__eq__": lambda self, other: eq(other)})()
        value = ns.pop(name)
        ns[key] = None
        ns[name] = value
        armed.append(1)
        try:
            size = len(data)
            out, stop, records, ends = c._enrich_lines(data, 0, into)
            assert out is into and len(data) == size, (name, action)
            assert (stop, ends) == (records * len(LINE), records), (name, action, stop, records)
            assert bytes(into) == b"".join(route(LINE) + b"\\n" for _ in range(records)), (name, action)
            done.clear()
            got = outcome(c.enrich_json, LINE)
            assert got == outcome(route, LINE), (name, action, got)
        finally:
            armed.clear()
            del ns[key]
            ns["keepa_minutes_to_utc_iso"] = iso
print("ok")
"""


@pytest.mark.parametrize("action", ["clear", "clear quietly", "clear data", "replace", "raise"])
def test_planted_namespace_keys_cannot_change_what_the_native_path_reads(action):
    # A key planted in the time module's namespace with the hash of a name the
    # native path's check looks up runs its __eq__ during that lookup: it may
    # try to resize the output bytearray or the input (both held: BufferError),
    # replace a global (the check sees the namespace change and hands on), or
    # raise (handed on). The result must be the object route's, as it reads
    # the namespace after the call. In a child: a resized output crashed.
    names = [
        "add_keepa_time_conversions",
        "keepa_minutes_to_utc_iso",
        "datetime",
        "KEEPA_TIME_OFFSET_MINUTES",
        "_SKIP_TIME_KEYS",
        "_EXACT_TIME_KEYS",
    ]
    script = HOSTILE_SCRIPT % (names, [action])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["ok"]


class _BytesDecodingOtherwise(bytes):
    def decode(self, *args):
        return "[2]"


class _StrRefusingStartswith(str):
    def startswith(self, *args):
        raise ValueError("startswith refused")


@pytest.mark.parametrize(
    "data",
    [
        _BytesDecodingOtherwise(b"[1]"),
        bytearray.__new__(type("B", (bytearray,), {"decode": lambda s, *a: "[3]"})),
        _StrRefusingStartswith("[1]"),
    ],
)
def test_subclass_inputs_take_the_object_route(data):
    # json.loads calls the methods of a subclass of its input types
    if isinstance(data, bytearray):
        data.extend(b"[1]")
    check(data, native=False)


@pytest.mark.parametrize("document, native", [(WORKED, True), (b'{"a": 1, "a": {"lastSeen": 7000000}}', False)])
def test_replaced_json_functions_are_not_followed(monkeypatch, document, native):
    # The definition reads and writes with the standard library's json.loads
    # and json.dumps as they were when the codec was imported: a later
    # replacement changes neither path.
    expected = codec_object_route(document)

    def replaced(*args, **kwargs):
        raise AssertionError("a replaced json function was called")

    monkeypatch.setattr(json, "loads", replaced)
    monkeypatch.setattr(json, "dumps", replaced)
    assert (codec._native_only(document) is not None) == native
    assert codec.enrich_json(document) == expected
    assert codec.enrich_json(document.decode()) == expected


def test_object_route_errors_pass_through():
    def failing(value):
        raise RuntimeError("enrichment refused")

    with patched("add_keepa_time_conversions", failing):
        with pytest.raises(RuntimeError, match="enrichment refused"):
            codec.enrich_json(b"{}")
    with patched("keepa_minutes_to_unix_milliseconds", lambda v: math.inf):
        with pytest.raises(ValueError, match="Out of range float values are not JSON compliant"):
            codec.enrich_json(b'{"lastUpdate": 7000000}')


def test_near_the_recursion_limit_the_object_route_decides():
    # In a child (the limit is process-wide): at every depth of the caller,
    # the native path takes the document only where the object route, called
    # from one frame deeper still, succeeds; enrich_json then either succeeds
    # or raises RecursionError.
    script = """
import json, sys
import zelvik.keepa.codec as c, zelvik.keepa.time as kt
doc = b"[" * 40 + b'{"lastSeen": 7000000}' + b"]" * 40
def route():
    return json.dumps(kt.add_keepa_time_conversions(json.loads(doc)), separators=(",", ":")).encode()
def at(depth, f):
    if depth:
        return at(depth - 1, f)
    try:
        return f()
    except RecursionError:
        return None
sys.setrecursionlimit(300)
expected = route()
for depth in range(0, 300, 3):
    native = at(depth, lambda: c._native_only(doc))
    assert native is None or at(depth, route) == expected == native, depth
    assert at(depth, lambda: c.enrich_json(doc)) in (None, expected), depth
print("ok", at(0, lambda: c._native_only(doc)) is not None, at(270, lambda: c._native_only(doc)))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["ok", "True", "None"]


def test_small_thread_stacks_give_the_object_routes_outcome():
    # In threads with stacks of 32 KiB to 64 KiB, over the native path's whole
    # depth range: the native path takes a document only where the object
    # route gives the same bytes, and enrich_json gives the object route's
    # bytes or its RecursionError from the walk, from the same depth on (the
    # object route called from Python runs one frame of a different size
    # above the walk: the first failing depth may differ by a level or two).
    # _enrich_lines stops before a line it cannot take. In a child: before the
    # guard a 32 KiB stack crashed at depth 90. From 3.14 on the interpreter
    # bounds json's recursion by the C stack too ("Stack overflow ...", which
    # the object route may meet first) and refuses stacks below its minimum.
    script = """
import json, threading
import zelvik.keepa.codec as c, zelvik.keepa.time as kt
WALK = "maximum recursion depth exceeded while enriching a payload (C stack exhausted)"
def recursion_error(e):
    assert str(e) == WALK or str(e).startswith("Stack overflow (used "), str(e)
def route(doc):
    try:
        return json.dumps(kt.add_keepa_time_conversions(json.loads(doc)), ensure_ascii=False,
                          separators=(",", ":"), allow_nan=False).encode()
    except RecursionError as e:
        recursion_error(e)
        return None
def codec(doc):
    try:
        return c.enrich_json(doc)
    except RecursionError as e:
        recursion_error(e)
        return None
report = []
def work(size):
    first = {}
    for depth in range(1, 101):
        doc = b"[" * depth + b'{"lastUpdate":7000000}' + b"]" * depth
        expected, native, got = route(doc), c._native_only(doc), codec(doc)
        assert native is None or native == expected, (size, depth)
        assert got is None or got == expected, (size, depth)
        if expected is None:
            first.setdefault("route", depth)
        if got is None:
            first.setdefault("codec", depth)
        else:
            assert "codec" not in first, (size, depth)
        out, stop, records, _ = c._enrich_lines(doc + b"\\n", 0)
        assert (stop, records) == ((len(doc) + 1, 1) if native is not None else (0, 0)), (size, depth)
    report.append((size, first.get("route", 101) - first.get("codec", 101)))
for size in (32768, 40960, 49152, 57344, 65536):
    try:
        threading.stack_size(size)
    except ValueError:  # below the interpreter's minimum
        report.append((size, None))
        continue
    t = threading.Thread(target=work, args=(size,))
    t.start()
    t.join()
print(report)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    report = eval(out.stdout)  # noqa: S307 - the child's own printout
    assert [size for size, _ in report] == [32768, 40960, 49152, 57344, 65536]
    assert all(lead is None or 0 <= lead <= 3 for _, lead in report), report
    assert report[-1][1] is not None, report


# Inputs that end where a read one byte too far would cross into the next
# page: every way a document can end, cut or complete. Long ones reach the
# reader's loops that look ahead several bytes at a time.
PAGE_END_CASES = [
    b"[1,",
    b"[1, ",
    b'{"a":1,',
    b'{"a":',
    b'{"a": ',
    b'{"a"',
    b'{"a',
    b"{",
    b"[",
    b"-",
    b"[-",
    b'{"a":-',
    b"1e+",
    b"[1e-",
    b"1",
    b"[1",
    b"12",
    b"-0",
    b"[0",
    b"1.",
    b"1.5",
    b"[1.5",
    b"1e",
    b"1e5",
    b"[1E5",
    b'"ab',
    b'["ab',
    b'{"lastSeen":"70',
    b'"\\',
    b'"\\u12',
    b'"\\ud83d',
    b'"\\ud83d\\',
    b'"\\ud83d\\udc',
    b'"\xc3',
    b'"\xe2\x82',
    b'"\xf0\x9f\x98',
    b"t",
    b"tru",
    b"[nul",
    b'{"a":fals',
    b"true",
    b"[null",
    b"false ",
    b" ",
    b"[1 ",
    b"[ ",
    b'{"a" ',
    b'{"a": 1 ',
    b"\n",
    b"[1]\n",
    b'{"lastSeen":7000000}\r\n',
    b"[1]",
    b"7",
    b'"x"',
    b'{"lastSeen": 7000000}',
    b'{"lastSeen": 7000000}\n{"a":',
    b"[" + b"1234567," * 8,
    b"[" + b"1234567," * 8 + b"-",
    b"[" + b"1234567," * 8 + b"1234",
    b"[" + b"12345678," * 8 + b"123456789",
    b"[" + b"1, " * 12,
    b'{"csv":[[7000000,1,7000001,',
    # a long pair series ending at every distance from the end that the
    # pair kernels look ahead
    *(
        b'{"csv":[[' + b",".join(b"%d,%d" % (6050561 + k, k) for k in range(12)) + b"]]}" + b" " * pad
        for pad in range(90)
    ),
    # four pairs that fill a window of 64 bytes to its last byte, so that
    # the copy of the last value reaches furthest past the window, ending
    # at every distance from the end around that reach
    *(b'{"csv":[[12000000,123456789,12000001,1234567,12000002,1234567,12000003,1]]}' + b" " * pad for pad in range(24)),
    # strings that end with the text, of every length around the 16 bytes
    # that the string loops read at a time, with and without an escape
    *(b'"' + b"a" * k + b'"' for k in range(40)),
    *(b'["' + b"a" * k + b'\\n"]' for k in range(40)),
]


def test_reads_stay_inside_a_buffer_that_ends_at_an_unmapped_page():
    # Each input is put at the very end of a mapped page followed by one
    # without access, and read through a memoryview of exactly its bytes,
    # with each block kernel:
    # every outcome must equal that of the same bytes as a bytes object
    # (which the interpreter ends with a NUL). In a child, as a read past
    # the end crashes it.
    script = """
import ctypes, json, mmap, sys
import zelvik.keepa.codec as c
cases = %r
page = mmap.PAGESIZE
region = mmap.mmap(-1, 2 * page)
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
anchor = ctypes.c_char.from_buffer(region)
assert libc.mprotect(ctypes.addressof(anchor) + page, page, 0) == 0, ctypes.get_errno()
def outcome(f, *args):
    try:
        return ("ok", f(*args))
    except Exception as e:
        return ("raise", type(e).__name__, str(e), getattr(e, "pos", None))
results = []
for kernel in c._KERNELS:
    c._kernel(kernel)
    for data in cases:
        region[page - len(data) : page] = data
        view = memoryview(region)[page - len(data) : page]
        results.append((outcome(c.enrich_json, view), outcome(c._native_only, view), outcome(c._enrich_lines, view, 0)))
        view.release()
print(repr(results))
""" % (PAGE_END_CASES,)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    results = eval(done.stdout)  # noqa: S307 - the child's own printout

    def outcome(f, *args):
        try:
            return ("ok", f(*args))
        except Exception as e:  # noqa: BLE001 - every exception is compared
            return ("raise", type(e).__name__, str(e), getattr(e, "pos", None))

    for data, (whole, native, lines) in zip(PAGE_END_CASES * len(codec._KERNELS), results, strict=True):
        assert whole == outcome(codec.enrich_json, data), data
        assert native == outcome(codec._native_only, data), data
        assert lines == outcome(codec._enrich_lines, data, 0), data
        assert lines == ("ok", lines_one_by_one(data, 0)), data


# ----------------------------------------------------- generated documents

KEYS = [
    "lastUpdate",
    "last_update",
    "LAST-UPDATE",
    "lastSeen",
    "stockLastSeen",
    "price_lastUpdate",
    "trackingSince",
    "Tracking Since",
    "tracking  since",
    "listedSince",
    "lastUpdated",
    "timestamp",
    "TimeStamp",
    "refillIn",
    "csv",
    "CSV",
    "count",
    "",
    "k\u00e9y",
    "lastUpdat\u00e9",
    "lastUpdateUtc",
    'x"y',
    "tab\tkey",
    "\u2028",
]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.integers(min_value=-5, max_value=20_000_005),
    st.floats(allow_nan=False, allow_infinity=False),
    st.floats(min_value=-1, max_value=2e7),
    st.sampled_from(
        [
            "7000000",
            " 7000000.5 ",
            "1e3",
            "inf",
            "nan",
            "7_0",
            "",
            "x",
            "\u20037000000",
            "20000001",
            "-0",
            "\u00e9",
            "\x00",
            "\ud83d\ude00",
        ]
    ),
    st.text(max_size=8),
)
series = st.lists(st.integers(min_value=-2, max_value=20_000_002), max_size=8)
documents = st.recursive(
    st.one_of(scalars, series),
    lambda inner: st.one_of(
        st.lists(inner, max_size=5),
        st.dictionaries(st.one_of(st.sampled_from(KEYS), st.text(max_size=6)), inner, max_size=6),
        st.builds(lambda s: {"csv": s}, st.lists(st.one_of(series, inner), max_size=5)),
    ),
    max_leaves=30,
)
layouts = st.sampled_from(
    [
        dict(separators=(",", ":")),
        dict(),
        dict(indent=1),
        dict(ensure_ascii=False),
        dict(separators=(", ", ": "), ensure_ascii=False),
    ]
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, layouts)
def test_generated_documents(document, layout):
    data = json.dumps(document, **layout)
    try:
        encoded = data.encode("utf-8")
    except UnicodeEncodeError:  # a generated lone surrogate
        check(data, native=False)
        return
    check(encoded, native=None)
    check(data, native=None)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, st.lists(st.tuples(st.integers(min_value=0), st.binary(max_size=3)), min_size=1, max_size=4))
def test_mutated_bytes(document, edits):
    data = bytearray(json.dumps(document).encode("utf-8", "surrogatepass"))
    for at, replacement in edits:
        at %= len(data) + 1
        data[at : at + len(replacement)] = replacement
    check(bytes(data), native=None)


def keys_of_length(length, count):
    """`count` distinct keys of `length` letters, alike but for one letter
    each (at the start, the middle or the end, in turns)."""
    keys = []
    for k in range(count):
        key = ["q"] * length
        key[(k % 3) * (length - 1) // 2] = "abcdefghijklmnopqrstuvwxyz"[k % 26]
        keys.append("".join(key) + "z" * (k // 26))
    return keys


# Objects of more than eight keys are checked for a repeated key through a
# hash table: keys of every length the hash reads in different ways, with
# and without one repeated (as it is, or with an escape in it).
@pytest.mark.parametrize("length", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 40])
def test_repeated_keys_in_large_objects(length):
    keys = keys_of_length(length, 30)
    assert len(set(keys)) == len(keys)
    entries = ['"%s":%d' % (key, i) for i, key in enumerate(keys)]
    check(("{" + ",".join(entries) + "}").encode(), True)
    for i, j in ((0, 29), (7, 8), (28, 3)):
        repeated = entries[:j] + ['"%s":1' % keys[i]] + entries[j + 1 :]
        check(("{" + ",".join(repeated) + "}").encode(), False)
        escaped = "\\u%04x%s" % (ord(keys[i][0]), keys[i][1:])
        repeated = entries[:j] + ['"%s":1' % escaped] + entries[j + 1 :]
        check(("{" + ",".join(repeated) + "}").encode(), False)


# The block kernels read 16, 32 or 64 bytes at a time from where a string or
# an int array starts: a feature at every offset from that start, in an
# array and in a pair series, whole and cut one byte short (the rest of the
# buffer then lies just past the end, where nothing may be read).
INT_FEATURES = [
    b"0",
    b"-0",
    b"-1",
    b"7000000",
    b"20000000",
    b"20000001",
    b"123456789",
    b"123456789012345678",
    b"1234567890123456789",
    b"-9223372036854775808",
    b"99999999999999999999",
    b"01",
    b"1-2",
    b"-",
    b"",
    b"1.5",
    b"1e5",
    b" 1",
    b"x",
    b"[1]",
    b'"s"',
    # a whole group of 8 digits, runs across groups, signs and zeros where
    # an int cannot have them, and the next array in the same block
    b"12345678",
    b"1" * 30,
    b"--1",
    b"1-",
    b"-01",
    b"00",
    b"1],[-0",
    b"1],[1234567890123456789",
]
STRING_FEATURES = [b'\\"', b"\\\\", b"\\u00e9", b"\\ud83d\\ude00", b"\x01", b"\x7f", b"\xc3\xa9", b"\xff", b'"']


def shifted(k):
    """Elements that take k bytes (k != 1), put ahead of a feature."""
    return b"1," * (k // 2) if k % 2 == 0 else b"1," * ((k - 3) // 2) + b"10,"


def cut_short(document):
    return memoryview(document)[: len(document) - 1]


@pytest.mark.parametrize("feature", INT_FEATURES)
def test_int_arrays_at_every_block_offset(feature):
    for k in (k for k in range(0, 140) if k != 1):
        array = b"[7000000," + shifted(k) + feature + b",2]"
        for document in (array, b'{"csv":[' + array + b"]}", b'{"csv":[[' + shifted(k) + feature + b",5]]}"):
            check(document, None)
            check(cut_short(document), None)


# The pair kernels write two or four pairs of a compact pair series at a
# time, from a window of 64 bytes, while the text reaches 80 bytes past it:
# one pair changed, at every position of a long series of ordinary pairs,
# in a series cut at every length, with the text going on well past it and
# ending right after it.
PAIR_CHANGES = [
    (b"0", b"0"),
    (b"1", b"-1"),
    (b"-1", b"5"),
    (b"-7000000", b"5"),
    (b"20000000", b"5"),
    (b"20000001", b"5"),
    (b"99999999", b"5"),
    (b"123456789", b"5"),
    (b"123456789012345678", b"5"),
    (b"7000000", b"1234567890123"),
    (b"7000000", b"12345678901234"),
    (b"7000000", b"-1234567890123"),
    (b"7000000", b"-12345678901234"),
    (b"7000000", b"123456789012345"),
    (b"7000000", b"-123456789012345678"),
    (b"7000000", b"1234567890123456789"),
    (b"-0", b"5"),
    (b"7000000", b"-0"),
    (b"7000000", b"1.5"),
    (b"07", b"5"),
]


@pytest.mark.parametrize(("time", "value"), PAIR_CHANGES)
def test_pair_kernels_on_every_pair(time, value):
    pairs = [b"%d,%d" % (6050561 + 997 * k, (k * 389) % 5000 - 1) for k in range(13)]
    for at in range(len(pairs)):
        changed = pairs[:at] + [time + b"," + value] + pairs[at + 1 :]
        for n in range(at + 1, len(pairs) + 1):
            series = b"[" + b",".join(changed[:n]) + b"]"
            for document in (
                b'{"csv":[null,' + series + b'],"tail":"' + b"x" * 90 + b'"}',
                b'{"csv":[' + series + b"]}",
            ):
                check(document, None)


pair_times = st.one_of(
    st.integers(min_value=5_000_000, max_value=9_999_999),
    st.integers(min_value=-3, max_value=3),
    st.integers(min_value=19_999_990, max_value=100_000_010),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
)
pair_values = st.one_of(
    st.integers(min_value=-1, max_value=99_999),
    st.integers(min_value=-(10**15), max_value=10**15),
    st.integers(min_value=-(2**64), max_value=2**64),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(pair_times, pair_values), max_size=40), st.integers(min_value=0, max_value=100))
def test_generated_pair_series(pairs, tail):
    series = json.dumps([x for pair in pairs for x in pair], separators=(",", ":")).encode()
    check(b'{"csv":[' + series + b'],"t":"' + b"x" * tail + b'"}', None)


@pytest.mark.parametrize("feature", STRING_FEATURES)
def test_strings_at_every_block_offset(feature):
    for k in range(0, 80):
        document = b'["' + b"a" * k + feature + b"b" * (k % 7) + b'","c"]'
        check(document, None)
        check(cut_short(document), None)
        check(document[:-3], None)  # ends inside a string


@pytest.mark.parametrize("kernel", [*codec._KERNELS, "", "avx9"])
def test_the_environment_names_the_kernel(kernel):
    code = "import zelvik.keepa.codec as c; print(c._kernel())"
    env = {**os.environ, "ZELVIK_KEEPA_CODEC_KERNEL": kernel}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if kernel == "avx9":
        assert "ZELVIK_KEEPA_CODEC_KERNEL=avx9 names no kernel" in done.stderr
    else:
        assert done.stdout.strip() == (kernel or codec._KERNELS[-1]), done.stderr
    assert codec._KERNELS[0] == "portable"
    with pytest.raises(ValueError, match="no kernel 'avx9'"):
        codec._kernel("avx9")


def test_generated_documents_are_mostly_native():
    # the generated cases above would prove little if they all fell back
    example = {"lastUpdate": 7000000, "a": [{"lastSeen": "7000000", "csv": [[7000000, 1], None]}], "f": 0.1}
    for layout in ({}, {"indent": 2}, {"separators": (",", ":")}):
        check(json.dumps(example, **layout).encode(), native=True)


def test_fuzz_target_smoke():
    # the fuzz target's own generated documents, without atheris
    target = Path(__file__).parents[2] / "fuzz" / "fuzz_codec.py"
    done = subprocess.run(
        [sys.executable, str(target), "--random", "10000", "--seed", "7"], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "10000 documents checked" in done.stdout


# ----------------------------------------------------- one document for the command line


def indented_route(data, indent):
    """What the command line writes for a document: the object route's
    value, indented by json.dumps, and its line end."""
    payload = kt.add_keepa_time_conversions(json.loads(data))
    separators = (",", ":") if indent is None else None
    text = json.dumps(payload, ensure_ascii=False, indent=indent, separators=separators, allow_nan=False)
    return text.encode() + b"\n"


def check_document(data, indent):
    got = codec._native_document(data, indent)
    if codec._native_only(data) is None:
        assert got is None
    else:
        assert got == indented_route(data, indent)


@pytest.mark.parametrize("indent", [None, 0, 1, 2, 7])
@pytest.mark.parametrize("document", [document for document, _ in CORPUS])
def test_documents_indent_as_json_dumps_does(document, indent):
    check_document(document, indent)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents, layouts, st.sampled_from([None, 0, 1, 3]))
def test_generated_documents_indent_as_json_dumps_does(document, layout, indent):
    check_document(json.dumps(document, **layout).encode("utf-8", "surrogatepass"), indent)


@pytest.mark.parametrize("indent, error", [(-1, ValueError), (1.0, TypeError), ("2", TypeError), (True, TypeError)])
def test_document_indent_is_a_whole_number(indent, error):
    with pytest.raises(error):
        codec._native_document(b"[]", indent)
    assert codec._native_document(b"[1]", 2**70) is None  # past any size: the object route


# ----------------------------------------------------- JSON Lines in one call


def lines_one_by_one(data, start):
    """What _enrich_lines returns, made from _native_only line by line: the
    outputs of the lines it takes, up to the first it hands on."""
    outputs, records, ends = [], 0, 0
    while start < len(data):
        end = data.find(b"\n", start) + 1 or len(data)
        line = data[start:end]
        if line.strip(b" \t\r\n"):
            native = codec._native_only(line)
            if native is None:
                break
            outputs.append(native + b"\n")
            records += 1
        ends += line.endswith(b"\n")
        start = end
    return b"".join(outputs), start, records, ends


def check_lines(data):
    """_enrich_lines, resumed after every line it hands on, against the
    per-record route; returns the lines handed on."""
    start, handed_on = 0, []
    into = bytearray(b"left from before" * 100)  # its contents replaced, longer or shorter
    while True:
        expected = lines_one_by_one(data, start)
        for kernel in codec._KERNELS:
            with codec_kernel(kernel):
                assert codec._enrich_lines(data, start) == expected, kernel
                result = codec._enrich_lines(data, start, into)
            assert result == expected and result[0] is into, kernel
        _, start, _, _ = expected
        if start == len(data):
            return handed_on
        end = data.find(b"\n", start) + 1 or len(data)
        handed_on.append(data[start:end])
        start = end


ONE_LINE = [document for document, _ in CORPUS if b"\n" not in document and len(document) < 1000]


@pytest.mark.parametrize("line_end", [b"\n", b"\r\n", b" \t\n"])
def test_lines_stop_where_the_native_path_hands_on(line_end):
    blanks = [b"", b"  ", b"\r", b"\t \r"]
    lines = [line for i, document in enumerate(ONE_LINE) for line in (document, blanks[i % len(blanks)])]
    data = line_end.join(lines)  # the last line without a line end
    handed_on = check_lines(data)
    every_line = [line + b"\n" for line in data.split(b"\n")]
    every_line[-1] = every_line[-1][:-1]
    records = [line for line in every_line if line.strip(b" \t\r\n")]
    assert handed_on == [line for line in records if codec._native_only(line) is None]
    assert 20 < len(handed_on) < len(records) - 20  # both routes, many times


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(documents, st.sampled_from([b"\n", b"\r\n", b"\n \n", b"\n\n"])), max_size=8), st.booleans())
def test_generated_lines(records, last_end):
    data = b"".join(json.dumps(d).encode("utf-8", "surrogatepass") + end for d, end in records)
    if not last_end:
        data = data.rstrip(b"\r\n")
    check_lines(data)


def test_lines_follow_the_time_module_at_every_line():
    data = PROBE + b"\n" + PROBE + b"\n"
    assert codec._enrich_lines(data, 0)[1:] == (len(data), 2, 2)
    with patched("add_keepa_time_conversions", _wrap(kt.add_keepa_time_conversions)):
        assert codec._enrich_lines(data, 0) == (b"", 0, 0, 0)
        assert codec._enrich_lines(b"\n \n" + data, 0) == (b"", 3, 0, 2)


@pytest.mark.parametrize(
    "data, start, error",
    [
        (b"[]\n", -1, ValueError),
        (b"[]\n", 4, ValueError),
        ("[]\n", 0, TypeError),
        (b"[]\n", 1.0, TypeError),
        (None, 0, TypeError),
    ],
)
def test_lines_refuse_what_they_cannot_read(data, start, error):
    with pytest.raises(error):
        codec._enrich_lines(data, start)


class ByteArray(bytearray):
    pass


@pytest.mark.parametrize("into", [b"", ByteArray(), memoryview(bytearray(8)), []])
def test_lines_write_only_into_a_plain_bytearray(into):
    with pytest.raises(TypeError, match="argument 3 must be bytearray or None"):
        codec._enrich_lines(b"[1]\n", 0, into)


def test_lines_do_not_resize_a_bytearray_that_others_view():
    into = bytearray(b"kept")
    with memoryview(into), pytest.raises(BufferError):
        codec._enrich_lines(b"[1]\n", 0, into)
    assert into == b"kept"
    data = bytearray(b"[1]\n")
    with pytest.raises(BufferError):
        codec._enrich_lines(data, 0, data)  # read and written at once
    assert data == b"[1]\n"


def test_a_signal_handler_cannot_resize_the_output_under_the_writer():
    # a handler runs between lines: the bytearray is held meanwhile, so a
    # resize fails in the handler instead of moving memory being written
    data = (PROBE + b"\n") * 20000
    into = bytearray()
    seen = []

    def handler(signum, frame):
        try:
            into.extend(b"x" * 100000)
        except BufferError:
            seen.append("held")
            signal.setitimer(signal.ITIMER_REAL, 0)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(50):
            signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
            result = codec._enrich_lines(data, 0, into)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if seen:
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen
    assert result[0] is into and result[1:] == (len(data), 20000, 20000)
    assert bytes(into) == codec._enrich_lines(data, 0)[0]


def test_lines_read_a_buffer_by_its_bounds():
    data = b'{"lastSeen": 7000000}\n[1, 2]\n{"x": '
    view = memoryview(data)[: data.index(b"[1, 2]") + 6]
    assert codec._enrich_lines(view, 0) == lines_one_by_one(bytes(view), 0)
    assert codec._enrich_lines(bytearray(data), 0)[1:] == (data.index(b'{"x"'), 2, 2)
