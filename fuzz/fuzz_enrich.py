"""Coverage-guided fuzz target: zelvik.keepa.time against its pure-Python model.

The fuzzer's bytes are decoded into a *recipe*: an immutable description of a
payload (nested dicts and lists, their subclasses, every numeric-text form,
bools, huge ints, NaN, hostile objects whose __str__/__float__/__len__/
__iter__/items raise or mutate the container being walked) plus the function
to call and, now and then, a module global to rebind. The recipe is built
twice into two identical, independent object graphs; one goes to the
extension, the other to the model in reference/model.py, and the outcomes
must agree:

- both return, with equal results: exact types everywhere, dict key order,
  NaN as NaN, the same hostile objects in the same places; new containers in
  the result (never an object of the input); every float, None, tuple or
  hostile object in the result is an object of the input;
- or both raise the same exception type with the same message (for
  RecursionError the type only, the wording of the depth message is free),
  and the extension's exception carries its traceback entry;
- the input graph is unchanged by the call (snapshot before and after), and
  when hostile objects mutate it themselves, the two graphs end in the same
  state.

Run it with scripts/fuzz.sh, or directly:

    python fuzz/fuzz_enrich.py [libFuzzer flags] [corpus dirs]
    python fuzz/fuzz_enrich.py --random N [--seed S]   # no atheris needed

The --random mode feeds N pseudo-random inputs through the same checks; it
is the fallback where atheris cannot run (sanitizer builds, CI smoke).
"""

import argparse
import decimal
import fractions
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Native coverage: scripts/fuzz.sh (NATIVE=1) builds the extension with g++'s
# -fsanitize-coverage=trace-pc and a small runtime that counts the calls of
# __sanitizer_cov_trace_pc by caller address in a table of 8-bit counters;
# KEEPA_COVERAGE_RUNTIME names that library. It must be loaded, globally,
# before atheris and the extension, so that the extension's calls bind to it
# and not to libFuzzer's own trace-pc entry (which refuses that mode). The
# counters are handed to libFuzzer once it is loaded (see register_native).
_runtime = None
if os.environ.get("KEEPA_COVERAGE_RUNTIME"):
    import ctypes

    _runtime = ctypes.CDLL(os.environ["KEEPA_COVERAGE_RUNTIME"], mode=ctypes.RTLD_GLOBAL)

try:  # the --random mode and the sanitizer runs work without atheris
    import atheris
except ImportError:  # pragma: no cover - depends on the environment
    atheris = None

if atheris is not None:
    with atheris.instrument_imports(include=["model"]):
        sys.path.insert(0, os.path.join(ROOT, "reference"))
        import model

        sys.path.pop(0)
else:
    sys.path.insert(0, os.path.join(ROOT, "reference"))
    import model

    sys.path.pop(0)

import zelvik.keepa.time as kt  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests"))
import support  # noqa: E402  (the tests' helpers, with the model loaded above)
import support.codec  # noqa: E402

sys.path.pop(0)

MODULE = "zelvik.keepa.time"
# add_keepa_time_conversions first: half the inputs go to it
FUNCTIONS = ("add_keepa_time_conversions",) + tuple(
    n for n in support.FUNCTION_NAMES if n != "add_keepa_time_conversions"
)

# ---------------------------------------------------------------- vocabulary

TEXTS = (
    "7000000",
    " 7000000 ",
    "7000000.5",
    "\t6500000\n",
    "\u20037000000\u3000",
    "0",
    "-0",
    "+0",
    "0.0",
    "20000000",
    "20000000.0",
    "20000000.5",
    "20000001",
    "-1",
    "-0.5",
    "1e3",
    "1E3",
    "1e-3",
    ".5",
    "5.",
    "1_000",
    "1__000",
    "_1",
    "1_",
    "+5",
    "++5",
    "inf",
    "-Infinity",
    "INF",
    "nan",
    "-NaN",
    "nAn",
    "1e400",
    "-1e400",
    "0x10",
    "1 000",
    "abc",
    "",
    " ",
    " \t\n\r\x0b\x0c",
    "\u2028",
    "None",
    "b'12'",
    "\u0667\u0660\u0660\u0660\u0660\u0660\u0660",  # Arabic-Indic digits
    "\uff17\uff10\uff10\uff10\uff10\uff10\uff10",  # full-width digits
    "9007199254740993",
    "4201807679",
    "4201807680",
    "-1057157280",
    "-1057157281",
    "1e308",
    "1.7976931348623157e308",
    "2e-324",
    "12345",
    " 12345.5 ",
    "1e",
    "e3",
    "lastUpdate",
    "\x00",
    "7000000\x00",
)

INTS = (
    0,
    1,
    -1,
    2,
    7000000,
    6999999,
    20000000,
    20000001,
    -21564000,
    4201807679,
    4201807680,
    -1057157280,
    -1057157281,
    2**30 - 1,
    2**30,
    2**31,
    2**53,
    2**53 + 1,
    9007199254740993,
    2**63,
    -(2**63),
    2**64,
    10**18,
    10**20,
    2**1023,
    2**1024 - 2**970 - 1,
    2**1024 - 2**970,
    2**1024,
    10**400,
    -(10**400),
)

FLOATS = (
    0.0,
    -0.0,
    0.5,
    0.999,
    1.0,
    -1.0,
    -0.5,
    7000000.0,
    6999000.5,
    20000000.0,
    20000000.5,
    19999999.999999996,
    4201807679.99,
    4201807680.0,
    -21564000.01,
    -21564000.5,
    1e308,
    -1e308,
    1.7976931348623157e308,
    5e-324,
    2.0**53,
    math.inf,
    -math.inf,
    math.nan,
    -math.nan,
)

KEYS = (
    "lastUpdate",
    "last_update",
    "LAST-UPDATE",
    "lastPriceChange",
    "lastRatingUpdate",
    "lastStockUpdate",
    "lastOffersUpdate",
    "listedSince",
    "lastSeen",
    "trackingSince",
    "Tracking Since",
    "tracking since",
    "tracking  since",
    "tracking_since",
    "stockLastSeen",
    "price_lastUpdate",
    "lastSeenAt",
    "lastUpdated",
    "timestamp",
    "TimeStamp",
    "time_stamp",
    "requestTime",
    "processingTimeInMs",
    "refillIn",
    "refillRate",
    "tokensLeft",
    "tokensConsumed",
    "time stamp",
    "",
    "csv",
    "CSV",
    " csv",
    "csv ",
    "count",
    "lastUpdateUnixSeconds",
    "lastUpdateUnixMilliseconds",
    "lastUpdateUtc",
    "csvUnixSeconds",
    "\u0130lastseen",
    "LASTSEEN\u0130",
    "x\u00dflastupdate",
    "refilledAt",
    "a",
    "b",
)

# --------------------------------------------------------------- hostile types


class FuzzError(Exception):
    """Raised by hostile objects; not a TypeError or ValueError."""


RAISED = (
    ValueError,
    TypeError,
    FuzzError,
    KeyError,
    RuntimeError,
    OverflowError,
    ZeroDivisionError,
    MemoryError,
    RecursionError,
    StopIteration,
    UnicodeError,
)


class Tagged:
    """Mixin: hostile objects carry the number of their recipe node, so that the
    two builds of one recipe can be told apart only by identity."""

    fz_id = -1


class StrObj(Tagged):
    """__str__ returns a text, returns a non-str, raises, or mutates first."""

    def __init__(self, mode, arg, action=None):
        self.mode, self.arg, self.action, self.target = mode, arg, action, None

    def __str__(self):
        if self.action is not None and self.target is not None:
            mutate(self.target, self.action)
        if self.mode == "text":
            return self.arg
        if self.mode == "nonstr":
            return self.arg  # an int or None: str() refuses it
        if self.mode == "strsub":
            return StripStr(self.arg)
        raise RAISED[self.arg % len(RAISED)]("str of %d" % self.fz_id)

    def __repr__(self):
        return "<StrObj %d>" % self.fz_id


class StripStr(str):
    """A str subclass returned by __str__: its own strip is honoured."""

    def strip(self, *chars):
        text = str.__str__(self)
        if text.startswith("!"):
            raise FuzzError("strip")
        if text.startswith("?"):
            return ""
        return str.strip(text, *chars)


class _FloatHook:
    """A __float__ that returns, raises, or returns a non-float, by mode."""

    mode = "plain"
    arg = None

    def __float__(self):
        if self.mode == "raise":
            raise RAISED[self.arg % len(RAISED)]("float of %d" % self.fz_id)
        if self.mode == "other":
            return self.arg
        return super().__float__()


class IntSub(_FloatHook, int, Tagged):
    """An int subclass with a hooked __float__."""


class FloatSub(_FloatHook, float, Tagged):
    """A float subclass with a hooked __float__."""


class MyStr(str):
    """A str subclass, used as key (refused) and as value (read through str())."""


class ListSub(list, Tagged):
    """A list subclass whose __len__, __iter__ or __getitem__ may misbehave."""

    mode = "plain"
    arg = 0

    def __len__(self):
        if self.mode == "len_raise":
            raise RAISED[self.arg % len(RAISED)]("len")
        if self.mode == "len_lie":
            return (-1, 0, 1, 2, 4, 2**62, 10**30)[self.arg % 7]
        return list.__len__(self)

    def __iter__(self):
        if self.mode == "iter_raise":
            raise RAISED[self.arg % len(RAISED)]("iter")
        if self.mode == "iter_other":
            return iter([self.arg, None, "7000000"])
        if self.mode == "iter_midway":
            return self._midway()
        return list.__iter__(self)

    def _midway(self):
        for index, item in enumerate(list.__iter__(self)):
            if index == 1:
                raise RAISED[self.arg % len(RAISED)]("iter midway")
            yield item

    def __getitem__(self, index):
        if self.mode == "getitem_raise":
            raise RAISED[self.arg % len(RAISED)]("getitem")
        if self.mode == "getitem_other":
            return self.arg
        return list.__getitem__(self, index)


class DictSub(dict, Tagged):
    """A dict subclass whose items() returns entries of its own choosing."""

    mode = "plain"
    arg = None

    def items(self):
        if self.mode == "raise":
            raise RAISED[self.arg % len(RAISED)]("items")
        if self.mode == "entries":
            return self.arg
        if self.mode == "not_iterable":
            return 5
        return dict.items(self)


class Opaque(Tagged):
    """A value that is not walked; its text (its repr) is never numeric."""

    __slots__ = ("fz_id",)

    def __repr__(self):
        return "<Opaque %d>" % self.fz_id


def mutate(target, action):
    """What a mutating __str__ does to the container being walked."""
    kind, arg = action
    if isinstance(target, list):
        if kind == 0:
            list.append(target, arg)
        elif kind == 1 and list.__len__(target):
            list.pop(target)
        elif kind == 2:
            list.clear(target)
        elif kind == 3:
            list.insert(target, 0, arg)
        elif kind == 4:
            list.extend(target, [arg] * 3)
        elif kind == 5 and list.__len__(target):
            list.__setitem__(target, 0, arg)
    elif isinstance(target, dict):
        if kind in (0, 3, 4):
            dict.__setitem__(target, "added%d" % arg, arg)
        elif kind in (1, 2) and dict.__len__(target):
            dict.popitem(target)
        elif kind == 5 and dict.__len__(target):
            # same size, different value: no size change to detect
            first = next(iter(dict.keys(target)))
            dict.__setitem__(target, first, arg)
        elif kind == 6 and dict.__len__(target):
            # same size, one key replaced by a new one at the end
            first = next(iter(dict.keys(target)))
            dict.__delitem__(target, first)
            dict.__setitem__(target, "swapped%d" % arg, arg)


# ------------------------------------------------------------------- recipes


class Reader:
    """Draws small decisions from the fuzzer's bytes (zeros once they run out)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def int_(self, width):
        value = 0
        for _ in range(width):
            value = value << 8 | self.byte()
        return value

    def left(self):
        return len(self.data) - self.pos


def leaf_recipe(r):
    kind = r.byte() % 24
    if kind < 4:
        return ("int", r.pick(INTS))
    if kind == 4:
        return ("int", r.int_(4) - 2**31)
    if kind == 5:
        return ("int", r.int_(3) % 20000002)
    if kind < 8:
        return ("float", r.pick(FLOATS))
    if kind == 8:
        return ("float", r.int_(4) / (1 + r.byte()))
    if kind < 12:
        return ("str", r.pick(TEXTS))
    if kind == 12:
        return ("str", r.pick(TEXTS) + r.pick(("", " ", "0", "e1", "_0", ".")) + r.pick(TEXTS)[:3])
    if kind == 13:
        return ("bool", bool(r.byte() & 1))
    if kind == 14:
        return ("none",)
    if kind == 15:
        return ("bytes", r.pick(TEXTS).encode("utf-8", "replace"))
    if kind == 16:
        return ("strobj", r.pick(("text", "text", "raise", "nonstr", "strsub")), r.pick(TEXTS), r.byte(), None)
    if kind == 17:
        return ("intsub", r.pick(INTS[:20]), r.pick(("plain", "raise", "other")), r.byte())
    if kind == 18:
        return ("floatsub", r.pick(FLOATS), r.pick(("plain", "raise", "other")), r.byte())
    if kind == 19:
        return ("mystr", r.pick(TEXTS))
    if kind == 20:
        return ("decimal", r.pick(("1.5", "7000000", "NaN", "-Infinity", "sNaN", "1E+400", "-0")))
    if kind == 21:
        return ("fraction", r.byte(), 1 + r.byte() % 3)
    if kind == 22:
        return ("opaque",)
    return ("complex", r.byte())


def key_recipe(r):
    kind = r.byte() % 16
    if kind < 12:
        return ("str", r.pick(KEYS))
    if kind == 12:
        return ("str", r.pick(KEYS) + r.pick(KEYS))
    if kind == 13:
        return ("mystr", r.pick(KEYS))
    return r.pick((("int", 5), ("none",), ("bytes", b"lastUpdate"), ("tuple", []), ("float", 1.5), ("bool", True)))


def recipe(r, depth):
    """One node of a payload; containers get rarer with depth and input size."""
    if depth > 6 or r.left() < 2:
        return leaf_recipe(r)
    kind = r.byte() % 16
    if kind < 7:
        return leaf_recipe(r)
    count = r.byte() % 6
    if kind < 10:
        return ("dict", "plain", None, [(key_recipe(r), recipe(r, depth + 1)) for _ in range(count)])
    if kind == 10:
        mode = r.pick(("plain", "plain", "raise", "entries", "not_iterable"))
        arg = r.byte()
        if mode == "entries":
            arg = [entry_recipe(r, depth) for _ in range(r.byte() % 4)]
        return ("dict", mode, arg, [(key_recipe(r), recipe(r, depth + 1)) for _ in range(count)])
    if kind < 13:
        return ("list", "plain", None, [recipe(r, depth + 1) for _ in range(count)])
    if kind == 13:
        # a pair series, the usual csv element
        items = []
        for index in range(2 * (1 + count % 3)):
            items.append(("int", r.pick(INTS[:12])) if index % 2 == 0 or r.byte() & 1 else leaf_recipe(r))
        return ("list", "plain", None, items)
    if kind == 14:
        mode = r.pick(
            (
                "plain",
                "len_raise",
                "len_lie",
                "iter_raise",
                "iter_other",
                "iter_midway",
                "getitem_raise",
                "getitem_other",
            )
        )
        return ("list", mode, r.byte(), [recipe(r, depth + 1) for _ in range(count)])
    return ("tuple", [recipe(r, depth + 1) for _ in range(count)])


def entry_recipe(r, depth):
    """One entry that a dict subclass's items() hands out."""
    kind = r.byte() % 6
    if kind < 3:
        return ("tuple", [key_recipe(r), recipe(r, depth + 1)])
    if kind == 3:
        return ("list", "plain", None, [key_recipe(r), recipe(r, depth + 1)])
    if kind == 4:
        return ("tuple", [recipe(r, depth + 1) for _ in range(r.byte() % 4)])
    return leaf_recipe(r)


def special(r, node):
    """Now and then plant a mutator or a cycle into the top-level container."""
    if node[0] not in ("dict", "list") or node[1] != "plain":
        return node
    choice = r.byte() % 8
    if choice == 0:
        # a __str__ that mutates the container holding it
        action = (r.byte() % 7, r.pick(INTS[:12]))
        mut = ("strobj", r.pick(("text", "raise")), r.pick(TEXTS), r.byte(), action)
        children = list(node[3])
        where = r.byte() % (len(children) + 1)
        if node[0] == "dict":
            children.insert(where, (("str", r.pick(KEYS)), mut))
        else:
            children.insert(where, mut)
        return node[:3] + (children,)
    if choice == 1 and r.byte() % 4 == 0:
        # the container holds itself: the walk has no end but the recursion limit
        children = list(node[3])
        if node[0] == "dict":
            children.append((("str", r.pick(KEYS)), ("self",)))
        else:
            children.append(("self",))
        return node[:3] + (children,)
    return node


def build(node, parent=None, ids=None):
    """Make a fresh object graph from a recipe (call twice for two twins)."""
    if ids is None:
        ids = [0]
    kind = node[0]
    obj = None
    if kind in ("int", "float", "str", "bytes"):
        value = node[1]
        # texts and big ints are copied so that the twins share no object
        if kind == "str":
            obj = "".join(list(value)) if value else ""
        elif kind == "int" and not -5 <= value <= 256:
            obj = int(str(value))
        elif kind == "float":
            obj = float(repr(value)) if not math.isnan(value) else math.copysign(math.nan, math.copysign(1.0, value))
        else:
            obj = value
    elif kind == "bool":
        obj = node[1]
    elif kind == "none":
        obj = None
    elif kind == "mystr":
        obj = MyStr(node[1])
    elif kind == "decimal":
        obj = decimal.Decimal(node[1])
    elif kind == "fraction":
        obj = fractions.Fraction(node[1], node[2])
    elif kind == "complex":
        obj = complex(node[1], 0)
    elif kind == "opaque":
        obj = Opaque()
    elif kind == "strobj":
        mode, text, byte, action = node[1:]
        if mode == "nonstr":
            arg = 5 if byte & 1 else None
        elif mode == "raise":
            arg = byte
        elif mode == "strsub":
            arg = text if byte % 3 == 0 else ("!" if byte % 3 == 1 else "?") + text
        else:
            arg = text
        obj = StrObj(mode, arg, action)
        obj.target = parent
    elif kind == "intsub":
        obj = IntSub(node[1])
        obj.mode, obj.arg = (
            node[2],
            node[3] if node[2] == "raise" else ((1.5, 7000000.0, 5, None)[node[3] % 4] if node[2] == "other" else None),
        )
    elif kind == "floatsub":
        obj = FloatSub(node[1])
        obj.mode, obj.arg = (
            node[2],
            node[3] if node[2] == "raise" else ((1.5, 7000000.0, 5, None)[node[3] % 4] if node[2] == "other" else None),
        )
    elif kind == "self":
        return parent
    elif kind == "tuple":
        obj = tuple(build(child, parent, ids) for child in node[1])
    elif kind == "list":
        obj = ListSub() if node[1] != "plain" else []
        if node[1] != "plain":
            obj.mode = node[1]
            obj.arg = node[2]
        for child in node[3]:
            list.append(obj, build(child, obj, ids))
    elif kind == "dict":
        if node[1] != "plain":
            obj = DictSub()
            obj.mode = node[1]
            obj.arg = node[2]
            if node[1] == "entries":
                obj.arg = [build(entry, obj, ids) for entry in node[2]]
        else:
            obj = {}
        for key, child in node[3]:
            dict.__setitem__(obj, build(key, obj, ids), build(child, obj, ids))
    else:  # pragma: no cover - recipe bug
        raise AssertionError(node)
    if isinstance(obj, Tagged):
        obj.fz_id = ids[0]
    ids[0] += 1
    return obj


# --------------------------------------------------------- global rebinding


class FakeDatetime:
    """Stands in for the datetime class in a namespace."""

    mode = 0

    @classmethod
    def fromtimestamp(cls, seconds, tz=None):
        if cls.mode == 0:
            return FakeMoment("%d+00:00" % seconds)
        if cls.mode == 1:
            raise FuzzError("fromtimestamp")
        return FakeMoment(None if cls.mode == 2 else 12)


class FakeMoment:
    def __init__(self, text):
        self.text = text

    def isoformat(self):
        return self

    def replace(self, old, new):
        return self.text if self.text is None or isinstance(self.text, int) else self.text.replace(old, new)


OFFSETS = (0, -1, 2**40, 21564000.5, math.nan, "x", None, decimal.Decimal(1), fractions.Fraction(1, 2), True, 10**400)
KEY_SETS = (
    set(),
    frozenset({"timestamp"}),
    ["lastupdate"],
    {"lastupdate": 1},
    "lastupdate",
    None,
    5,
    ("timestamp", "lastupdate"),
)


def make_rebinding(r):
    choice = r.byte() % 40
    if choice >= 10:
        return None
    arg = r.byte()
    if choice < 3:
        return ("KEEPA_TIME_OFFSET_MINUTES", lambda: OFFSETS[arg % len(OFFSETS)])
    if choice < 5:
        return ("_SKIP_TIME_KEYS", lambda: _copy_keys(KEY_SETS[arg % len(KEY_SETS)]))
    if choice < 7:
        return ("_EXACT_TIME_KEYS", lambda: _copy_keys(KEY_SETS[arg % len(KEY_SETS)]))
    if choice == 7:

        def fake():
            class Fake(FakeDatetime):
                mode = arg % 4

            return Fake

        return ("datetime", fake)
    if choice == 8:
        return ("timezone", lambda: (None, 5, "utc")[arg % 3])
    return ("_parse_keepa_time", lambda: (float, str, len, abs)[arg % 4])


def _copy_keys(keys):
    if isinstance(keys, (set, frozenset, list, dict)):
        return type(keys)(keys)
    return keys


class Rebound:
    """Set one global in both namespaces; put the old values back on exit."""

    def __init__(self, rebind):
        self.rebind = rebind
        self.saved = []

    def __enter__(self):
        if self.rebind is not None:
            name, make = self.rebind
            for namespace in (vars(kt), vars(model)):
                self.saved.append((namespace, namespace[name]))
                namespace[name] = make()
        return self

    def __exit__(self, *exc):
        if self.rebind is not None:
            for namespace, old in self.saved:
                namespace[self.rebind[0]] = old
        return False


# ----------------------------------------------------------------- checking


class Mismatch(AssertionError):
    pass


def snapshot(obj, memo=None):
    """A structural picture of a graph: exact types, values, key order, aliasing.

    Read through the base-class methods so that no hostile override runs and
    the picture of the two twins can be compared with each other.
    """
    if memo is None:
        memo = {}
    if isinstance(obj, (list, dict, tuple, Tagged)):
        if id(obj) in memo:
            return ("ref", memo[id(obj)])
        memo[id(obj)] = len(memo)
    if isinstance(obj, list):
        return (type(obj).__name__, tuple(snapshot(x, memo) for x in list(list.__iter__(obj))))
    if isinstance(obj, dict):
        return (type(obj).__name__, tuple((snapshot(k, memo), snapshot(v, memo)) for k, v in list(dict.items(obj))))
    if isinstance(obj, tuple):
        return ("tuple", tuple(snapshot(x, memo) for x in obj))
    if isinstance(obj, Tagged):
        extra = float.__repr__(obj) if isinstance(obj, float) else (int.__repr__(obj) if isinstance(obj, int) else "")
        return (type(obj).__name__, obj.fz_id, extra)
    if isinstance(obj, float):
        return ("float", repr(obj), math.copysign(1.0, obj) if math.isnan(obj) else 0)
    if isinstance(obj, (decimal.Decimal, fractions.Fraction, complex)):
        return (type(obj).__name__, repr(obj))
    if isinstance(obj, str):
        return (type(obj).__name__, str.__str__(obj))
    return (type(obj).__name__, repr(obj))


def same_result(got, want):
    return snapshot(got) == snapshot(want)


def reachable_ids(obj, seen=None):
    """Every object of an input graph (keys and values), by id.

    The objects are kept alive with their ids: a hostile __str__ may drop part
    of the input during the call, and a freed id can come back for a new object.
    """
    if seen is None:
        seen = {}
    if id(obj) in seen:
        return seen
    seen[id(obj)] = obj
    if isinstance(obj, list):
        for x in list(list.__iter__(obj)):
            reachable_ids(x, seen)
    elif isinstance(obj, dict):
        for k, v in list(dict.items(obj)):
            reachable_ids(k, seen)
            reachable_ids(v, seen)
        if isinstance(obj, DictSub) and isinstance(obj.arg, list):
            reachable_ids(obj.arg, seen)
    elif isinstance(obj, tuple):
        for x in obj:
            reachable_ids(x, seen)
    elif isinstance(obj, StrObj):
        pass
    return seen


def check_sharing(result, inputs, seen=None):
    """New containers only; shared leaves are the input's own objects.

    The csv field and a converted series hold the input's own objects at the
    places that are not converted, containers included.
    """
    if seen is None:
        seen = set()
    if id(result) in seen:
        return
    seen.add(id(result))
    if type(result) in (list, dict):
        if id(result) in inputs:
            raise Mismatch("the result holds a container of the input: %r" % type(result))
        if type(result) is list:
            for item in result:
                check_sharing(item, inputs, seen)
            return
        for key, item in result.items():
            check_sharing(key, inputs, seen)
            if key == "csvUnixSeconds" and type(item) is list:
                seen.add(id(item))
                for series in item:
                    check_series(series, inputs, seen)
            else:
                check_sharing(item, inputs, seen)
    elif isinstance(result, (float, tuple, Tagged, bytes)) or result is None:
        if result is not None and id(result) not in inputs:
            raise Mismatch("a %s in the result is not the input's object" % type(result).__name__)


def check_series(series, inputs, seen):
    """An element of csvUnixSeconds: the input's object, or a new list of its items and ints."""
    if id(series) in inputs:
        return
    if type(series) is list:
        seen.add(id(series))
        for item in series:
            if id(item) not in inputs:
                check_sharing(item, inputs, seen)
    else:
        check_sharing(series, inputs, seen)


KNOWN_MODEL_ERROR = (RuntimeError, "dictionary keys changed during iteration")


def outcome(function, args):
    try:
        return True, function(*args)
    except RecursionError as error:  # the wording of the depth message is free
        return False, (RecursionError, None, error)
    except Exception as error:  # noqa: BLE001 - every exception is compared
        return False, (type(error), str(error), error)


def check(node_args, function_name, rebind):
    """Run one case on both twins and compare everything."""
    args_m = [build(node) for node in node_args]
    args_p = [build(node) for node in node_args]
    before = [snapshot(a) for a in args_m]
    inputs = {}
    for a in args_m:
        reachable_ids(a, inputs)
    under_test, reference = getattr(kt, function_name), getattr(model, function_name)
    with Rebound(rebind):
        ok_m, got_m = outcome(under_test, args_m)
        ok_p, got_p = outcome(reference, args_p)
    after_m = [snapshot(a) for a in args_m]
    after_p = [snapshot(a) for a in args_p]
    if not ok_p and got_p[:2] == KNOWN_MODEL_ERROR and (ok_m or got_m[:2] != KNOWN_MODEL_ERROR):
        # the model walks an exact dict with Python's own dict iterator,
        # which also refuses a key replaced by another at the same size;
        # the module compares the size only and reads the entries as they
        # are, so it goes on where the model stopped: nothing to compare
        return
    if ok_m != ok_p:
        raise Mismatch("%s: module %s, model %s" % (function_name, describe(ok_m, got_m), describe(ok_p, got_p)))
    if ok_m:
        if not same_result(got_m, got_p):
            raise Mismatch("%s: results differ\n module %r\n model  %r" % (function_name, got_m, got_p))
        if function_name == "add_keepa_time_conversions":
            check_sharing(got_m, inputs)
        elif function_name == "_convert_pair_series" and got_m is not args_m[0]:
            check_series(got_m, inputs, set())
        if (
            function_name in ("_should_convert_scalar_key", "_is_keepa_minute_value", "_looks_like_csv")
            and rebind is None
            and type(got_m) is not bool
        ):
            raise Mismatch("%s returned a %s" % (function_name, type(got_m).__name__))
    else:
        if got_m[:2] != got_p[:2]:
            raise Mismatch("%s: module %s, model %s" % (function_name, describe(ok_m, got_m), describe(ok_p, got_p)))
        names = [tb.tb_frame.f_code.co_name for tb in walk_tb(got_m[2].__traceback__)]
        if "%s.%s" % (MODULE, function_name) not in names:
            raise Mismatch("%s: no traceback entry in %r" % (function_name, names))
    if after_m != after_p:
        raise Mismatch("%s: the two inputs end differently\n module %r\n model  %r" % (function_name, after_m, after_p))
    if not has_mutator(node_args) and after_m != before:
        raise Mismatch("%s changed its input" % function_name)


def walk_tb(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


def describe(ok, got):
    if ok:
        return "returned %r" % (got,)
    return "raised %s(%r)" % (got[0].__name__, got[1])


def has_mutator(nodes):
    return any(contains_mutator(n) for n in nodes)


def contains_mutator(node):
    if not isinstance(node, tuple) or not node:
        return False
    if node[0] == "strobj" and node[4] is not None:
        return True
    return any(
        contains_mutator(part)
        if isinstance(part, tuple)
        else any(contains_mutator(p) for p in part)
        if isinstance(part, list)
        else False
        for part in node[1:]
    )


def decode(data):
    """Fuzzer bytes -> (function name, argument recipes, rebinding)."""
    r = Reader(data)
    first = r.byte()
    function_name = FUNCTIONS[0] if first < 128 else FUNCTIONS[first % len(FUNCTIONS)]
    rebind = make_rebinding(r)
    if function_name == "_should_convert_scalar_key":
        args = [key_recipe(r) if r.byte() % 8 else recipe(r, 0), recipe(r, 0)]
    elif function_name == "add_keepa_time_conversions":
        args = [special(r, recipe(r, 0))]
    else:
        args = [recipe(r, 0)]
    return function_name, args, rebind


def test_one_input(data):
    function_name, args, rebind = decode(data)
    check(args, function_name, rebind)


# -------------------------------------------------------------------- main


def run_random(count, seed, size):
    rng = random.Random(seed)
    for index in range(count):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, size)))
        try:
            test_one_input(data)
        except Mismatch:
            print("mismatch on input %d (seed %d): %r" % (index, seed, data), file=sys.stderr)
            raise
    print("random: %d inputs checked (seed %d)" % (count, seed))


def register_native():
    """Hand the extension's trace-pc counters to libFuzzer as one more module."""
    import ctypes

    # atheris loads its libFuzzer when fuzzing starts, so this runs on the
    # first input; libFuzzer takes counters registered at any time
    with open("/proc/self/maps") as maps:
        found = [line.split()[-1] for line in maps if "core_with_libfuzzer" in line]
    if not found:
        sys.exit("native coverage needs atheris's built-in libFuzzer")
    fuzzer = ctypes.CDLL(found[0])
    slots = _runtime.keepa_cov_slots()
    counters = ctypes.addressof(ctypes.c_uint8.in_dll(_runtime, "keepa_cov_counters"))
    pcs = ctypes.addressof(ctypes.c_size_t.in_dll(_runtime, "keepa_cov_pcs"))
    # the table of "program counters" only names the slots: 2 words a slot
    table = (ctypes.c_size_t * (2 * slots)).from_address(pcs)
    for slot in range(slots):
        table[2 * slot] = 0x10000 + slot
    fuzzer.__sanitizer_cov_8bit_counters_init(ctypes.c_void_p(counters), ctypes.c_void_p(counters + slots))
    fuzzer.__sanitizer_cov_pcs_init(
        ctypes.c_void_p(pcs), ctypes.c_void_p(pcs + 2 * slots * ctypes.sizeof(ctypes.c_size_t))
    )
    print("INFO: native coverage of the extension: %d counters" % slots, file=sys.stderr)


def start_fuzzer(argv, rest, test, instrumented):
    """Run libFuzzer on `test` with the Python functions `instrumented` traced;
    with the native coverage runtime loaded, its counters are handed over
    before the first input."""
    if atheris is None:
        sys.exit("atheris is not installed: pip install '.[fuzz]', or use --random N")
    for function in instrumented:
        atheris.instrument_func(function)
    entry = test
    if _runtime is not None:
        registered = []

        def entry(data):
            if not registered:
                register_native()
                registered.append(True)
            test(data)

    atheris.Setup([argv[0]] + rest, entry)
    atheris.Fuzz()


def main(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--random", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--max-size", type=int, default=200)
    known, rest = parser.parse_known_args(argv[1:])
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 1000))
    if known.random is not None:
        run_random(known.random, known.seed, known.max_size)
        return
    start_fuzzer(
        argv,
        rest,
        test_one_input,
        (
            decode,
            recipe,
            leaf_recipe,
            key_recipe,
            entry_recipe,
            special,
            build,
            check,
            snapshot,
            make_rebinding,
            check_sharing,
        ),
    )


if __name__ == "__main__":
    main(sys.argv)
