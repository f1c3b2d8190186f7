"""Coverage-guided fuzz target: zelvik.keepa.codec.enrich_json against the
object route it is defined by, on raw bytes.

The first byte of the fuzzer's input chooses how the rest is handed over
(bytes, bytearray, a memoryview of the whole or of a slice, a str decoded
with surrogatepass or latin-1, a memoryview that ends where an unmapped
page begins) and, now and then, a global of zelvik.keepa.time to replace by
an equal wrapper or an other value, or a key to plant in its namespace with
the hash of a name the native path's check looks up and an __eq__ that
tries to resize the output or input bytearray of _enrich_lines, replaces a
global, raises or does nothing; the rest is the document. enrich_json and the object route (json.loads, the time
module's add_keepa_time_conversions, json.dumps(ensure_ascii=False,
separators=(",", ":"), allow_nan=False) encoded to UTF-8) must return the
same bytes or raise the same exception type with the same message (and for
json.JSONDecodeError the same position; for RecursionError the type only),
and the input must be unchanged; where _native_document takes the document,
it must write the object route's value as json.dumps indents it.
enrich_json runs once with each block kernel the machine has (portable,
SSE2, AVX2).

    python fuzz/fuzz_codec.py [libFuzzer flags] [corpus dirs]
    python fuzz/fuzz_codec.py --random N [--seed S] [--newer]   # no atheris needed

--newer makes every random input one of the planted-key or page-end cases.

scripts/fuzz.sh runs it with TARGET=codec. An empty corpus directory is
seeded with a few documents first.
"""

import argparse
import ctypes
import json
import mmap
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# the native coverage runtime and atheris, loaded in the order they need
import fuzz_enrich  # noqa: E402
from fuzz_enrich import support  # noqa: E402

import zelvik.keepa.codec as codec  # noqa: E402
import zelvik.keepa.time as kt  # noqa: E402


class Mismatch(AssertionError):
    pass


def _wrapped(name):
    original = getattr(kt, name)

    def wrapper(*args):
        return original(*args)

    return wrapper


REBINDINGS = (
    ("add_keepa_time_conversions", lambda: _wrapped("add_keepa_time_conversions")),
    ("_is_keepa_minute_value", lambda: _wrapped("_is_keepa_minute_value")),
    ("keepa_minutes_to_utc_iso", lambda: _wrapped("keepa_minutes_to_utc_iso")),
    ("KEEPA_TIME_OFFSET_MINUTES", lambda: 0),
    ("_EXACT_TIME_KEYS", lambda: set(kt._EXACT_TIME_KEYS) | {"count", "x"}),
    ("_SKIP_TIME_KEYS", lambda: frozenset()),
)


class _PageEnd:
    """A region whose last page has no access: an input put right before it
    crashes a read past its end, whatever the build."""

    def __init__(self, size=1 << 16):
        self.size = size
        self.region = mmap.mmap(-1, size + mmap.PAGESIZE)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        self._anchor = ctypes.c_char.from_buffer(self.region)
        if libc.mprotect(ctypes.addressof(self._anchor) + size, mmap.PAGESIZE, 0) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")

    def view(self, document):
        if len(document) > self.size:
            return memoryview(bytes(document))
        self.region[self.size - len(document) : self.size] = document
        return memoryview(self.region)[self.size - len(document) : self.size]


_page_end = None


def at_page_end(document):
    global _page_end
    if _page_end is None:
        _page_end = _PageEnd()
    return _page_end.view(document)


def handed(selector, document):
    kind = selector % 7
    if kind == 6:
        return at_page_end(document)
    if kind == 0:
        return bytes(document)
    if kind == 1:
        return bytearray(document)
    if kind == 2:
        return memoryview(document)
    if kind == 3:  # a slice of a longer buffer: nothing past it may be read
        return memoryview(document + b"123]}")[: len(document)]
    if kind == 4:
        return document.decode("utf-8", "surrogatepass") if _decodes(document) else bytes(document)
    return document.decode("latin-1")


def _decodes(document):
    try:
        document.decode("utf-8", "surrogatepass")
        return True
    except UnicodeDecodeError:
        return False


# Names the native path's check looks up, and what a planted key's __eq__
# does when a lookup meets it.
PLANTED_NAMES = (
    "add_keepa_time_conversions",
    "keepa_minutes_to_utc_iso",
    "datetime",
    "KEEPA_TIME_OFFSET_MINUTES",
    "_SKIP_TIME_KEYS",
    "_EXACT_TIME_KEYS",
)
PLANTED_ACTIONS = ("clear into", "clear data", "replace", "raise", "nothing")


def _outcome(function, *args):
    try:
        return ("ok", function(*args))
    except Exception as e:  # noqa: BLE001 - every exception is compared
        return ("raise", type(e), str(e))


def planted(selector, document):
    """_enrich_lines into a bytearray, and enrich_json, with a hostile key
    planted in the time module's namespace: what the native path takes must
    be what the object route gives with the namespace as the call left it."""
    name = PLANTED_NAMES[selector % len(PLANTED_NAMES)]
    action = PLANTED_ACTIONS[(selector >> 3) % len(PLANTED_ACTIONS)]
    namespace = vars(kt)
    into = bytearray(b"old output " * 8)
    data = bytearray(document + b"\n" + document)
    armed, done = [], []
    iso = namespace["keepa_minutes_to_utc_iso"]

    def eq(other):
        if not armed:
            return False
        if action == "raise":
            raise RuntimeError("planted")
        if action == "replace" and not done:
            done.append(1)
            namespace["keepa_minutes_to_utc_iso"] = _wrapped("keepa_minutes_to_utc_iso")
        if action.startswith("clear"):
            try:
                (into if action == "clear into" else data).clear()
            except BufferError:
                pass
        return False

    key = type("Planted", (), {"__hash__": lambda self: hash(name), "__eq__": lambda self, other: eq(other)})()
    value = namespace.pop(name)
    namespace[key] = None
    namespace[name] = value
    armed.append(1)
    try:
        before = bytes(data)
        lines = _outcome(codec._enrich_lines, data, 0, into)
        if bytes(data) != before:
            raise Mismatch("input resized under _enrich_lines: %r" % (document,))
        if lines[0] == "ok":
            out, stop, records, ends = lines[1]
            same, out = out is into, bytes(out)  # the object route below may clear `into`
            expected, taken, passed, start = [], 0, 0, 0
            while start < stop:
                end = before.find(b"\n", start) + 1 or len(before)
                line = before[start:end]
                if line.strip(b" \t\r\n"):
                    expected.append(support.codec.codec_outcome(support.codec.codec_object_route, line))
                    taken += 1
                passed += line.endswith(b"\n")
                start = end
            whole = all(outcome[0] == "ok" for outcome in expected)
            written = b"".join(outcome[1] + b"\n" for outcome in expected) if whole else None
            if not same or start != stop or (taken, passed) != (records, ends) or out != written:
                raise Mismatch("_enrich_lines with %s planted at %s: %r" % (action, name, document))
        done.clear()
        got = support.codec.codec_outcome(codec.enrich_json, bytes(document))
        expected = support.codec.codec_outcome(support.codec.codec_object_route, bytes(document))
        if got != expected:
            raise Mismatch("enrich_json %r\nobject route %r\n%s planted at %s" % (got, expected, action, name))
    finally:
        armed.clear()
        del namespace[key]
        namespace["keepa_minutes_to_utc_iso"] = iso


def test_one_input(data):
    if not data:
        return
    selector, document = data[0], data[1:]
    if 0xC0 <= selector < 0xE0 and len(data) > 1:
        return planted(data[1], data[2:])
    arg = handed(selector, document)
    before = bytes(arg) if not isinstance(arg, str) else arg
    rebinding = REBINDINGS[(selector >> 3) % len(REBINDINGS)] if selector >= 0xE0 else None
    namespace = vars(kt)
    old = namespace[rebinding[0]] if rebinding else None
    if rebinding:
        namespace[rebinding[0]] = rebinding[1]()
    try:
        expected = support.codec.codec_outcome(support.codec.codec_object_route, arg)
        got = {}
        for kernel in codec._KERNELS:
            with support.codec.codec_kernel(kernel):
                got[kernel] = support.codec.codec_outcome(codec.enrich_json, arg)
    finally:
        if rebinding:
            namespace[rebinding[0]] = old
    for kernel, outcome in got.items():
        if outcome != expected:
            raise Mismatch("enrich_json (%s kernel) %r\nobject route %r\ninput %r" % (kernel, outcome, expected, data))
    if (bytes(arg) if not isinstance(arg, str) else arg) != before:
        raise Mismatch("input changed: %r" % (data,))
    if expected[0] == "ok" and not rebinding:
        # the command line's document: with its line end, indented or not
        indent = (None, 0, 1, 4)[(selector >> 1) % 4]
        document_out = codec._native_document(arg, indent)
        if document_out is not None:
            value = json.loads(expected[1])
            separators = (",", ":") if indent is None else None
            text = json.dumps(value, ensure_ascii=False, indent=indent, separators=separators, allow_nan=False)
            if document_out != text.encode() + b"\n":
                raise Mismatch("_native_document(indent=%r) %r\ninput %r" % (indent, document_out, data))


# ------------------------------------------------------- random documents

KEYS = (
    "lastUpdate",
    "last_update",
    "lastSeen",
    "stockLastSeen",
    "trackingSince",
    "Tracking Since",
    "timestamp",
    "csv",
    "count",
    "lastUpdateUtc",
    "csvUnixSeconds",
    "k\u00e9y",
    'a"b',
    "",
)
TEXTS = (
    "7000000",
    " 7000000.5 ",
    "1e3",
    "inf",
    "nan",
    "7_0",
    "",
    "x",
    "\u20037000000",
    "\u0667",
    "-0",
    "\ud800",
    "\U0001f600",
    "\\",
    "\x00",
    "1e400",
    "1e-400",
)
NUMBERS = (
    0,
    -0.0,
    1,
    -1,
    7000000,
    20000000,
    20000001,
    6999000.5,
    2**63,
    -(2**63) - 1,
    10**30,
    0.1,
    1e16,
    1e-5,
    5e-324,
    1.7976931348623157e308,
)


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 4 or roll < 0.45:
        return rng.choice((None, True, False, rng.choice(NUMBERS), rng.choice(TEXTS), rng.randint(-3, 2 * 10**7)))
    if roll < 0.6:
        # short series, and long ones of ordinary pairs that the pair
        # kernels take several at a time
        series = []
        for _ in range(rng.choice((rng.randrange(0, 4), rng.randrange(4, 24)))):
            time = rng.choice((rng.randint(0, 2 * 10**7), rng.choice(TEXTS), None))
            if rng.random() < 0.8:
                time = rng.randint(5 * 10**6, 10**7 - 1)
            series += [time, rng.choice((rng.randint(-1, 9999), rng.choice(NUMBERS)))]
        return series
    if roll < 0.8:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {rng.choice(KEYS): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def random_document(rng):
    value = random_value(rng)
    layout = rng.choice(({}, {"separators": (",", ":")}, {"indent": 1}, {"ensure_ascii": False}))
    data = json.dumps(value, **layout).encode("utf-8", "surrogatepass")
    if rng.random() < 0.3:
        data = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(data) + 1)
            data[at : at + rng.randrange(0, 3)] = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 3)))
        data = bytes(data)
    return bytes([rng.getrandbits(8)]) + data


def newer_case(rng, data):
    """The document of data as one of the newer cases: planted keys, or a
    memoryview that ends before an unmapped page."""
    if rng.random() < 0.5:
        return bytes([rng.randrange(0xC0, 0xE0), rng.getrandbits(8)]) + data[1:]
    return bytes([7 * rng.randrange(0, 0xC0 // 7) + 6]) + data[1:]


def run_random(count, seed, newer=False):
    rng = random.Random(seed)
    for index in range(count):
        data = random_document(rng)
        if newer:
            data = newer_case(rng, data)
        try:
            test_one_input(data)
        except Mismatch:
            print("mismatch on input %d (seed %d): %r" % (index, seed, data), file=sys.stderr)
            raise
    print("random: %d documents checked (seed %d)" % (count, seed))


def seed_corpus(directories):
    rng = random.Random(1)
    for directory in directories:
        if os.path.isdir(directory) and not os.listdir(directory):
            for index in range(64):
                with open(os.path.join(directory, "seed-%02d" % index), "wb") as f:
                    f.write(random_document(rng))


def main(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--random", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--newer", action="store_true")
    known, rest = parser.parse_known_args(argv[1:])
    if known.random is not None:
        run_random(known.random, known.seed, known.newer)
        return
    seed_corpus([a for a in rest if not a.startswith("-")])
    fuzz_enrich.start_fuzzer(argv, rest, test_one_input, (handed, test_one_input, support.codec.codec_outcome))


if __name__ == "__main__":
    main(sys.argv)
