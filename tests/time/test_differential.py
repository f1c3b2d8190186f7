"""The fast paths of zelvik.keepa.time against its generic path.

Every function finds the other functions, the constants and the imported
names in the module namespace when it runs. While those globals are the
module's own objects it takes shortcuts (its own bodies called directly,
texts read without raising, native ISO formatting, no text rendering of
plain containers in the key test, derived names kept between calls). Put an
equivalent Python wrapper in place of a global and that global is used
through the ordinary protocols instead. Both ways must give the same
outcome: equal results with the same types at every node, the same sharing
of the caller's objects, the same exception with the same traceback entries
of the module, and the same calls into the caller's objects.

Each check calls the module's own function object twice with the same
arguments: once with the namespace as the module built it, once with
replacements in place (all of them at once, or a single one, since a mixed
namespace takes yet other routes).
"""

import collections
import contextlib
import datetime as _dt
import gc
import math
import struct
import traceback
import zlib
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from support import FUNCTION_NAMES, FloatSub, IntSub, MyStr

import zelvik.keepa.time as kt

GLOBALS = FUNCTION_NAMES + (
    "datetime",
    "timezone",
    "KEEPA_TIME_OFFSET_MINUTES",
    "_SKIP_TIME_KEYS",
    "_EXACT_TIME_KEYS",
)
# The module's own objects, taken once: every check calls these, and every
# wrapper forwards to them.
OWN = {name: vars(kt)[name] for name in GLOBALS}
TB_PREFIX = "zelvik.keepa.time."


# --- equivalent replacements ------------------------------------------------

FORWARDED = collections.Counter()  # uses of the replacements, by global name


def _wrapper(original):
    name = original.__name__

    def wrapper(*args, **kwargs):
        FORWARDED[name] += 1
        return original(*args, **kwargs)

    return wrapper


class DT(_dt.datetime):
    pass


class DatetimeProxy:
    def fromtimestamp(self, *args, **kwargs):
        FORWARDED["datetime"] += 1
        return OWN["datetime"].fromtimestamp(*args, **kwargs)


class TimezoneProxy:
    @property
    def utc(self):
        FORWARDED["timezone"] += 1
        return _dt.timezone.utc


class Off(int):
    pass


class KeySet(set):
    pass


def _replacement(name, variant):
    if name in FUNCTION_NAMES:
        return _wrapper(OWN[name])
    if name == "datetime":
        return DatetimeProxy() if variant == "proxy" else DT
    if name == "timezone":
        return TimezoneProxy()
    if name == "KEEPA_TIME_OFFSET_MINUTES":
        return Off(OWN[name])
    return KeySet(OWN[name])


# mode id -> (replaced names, variant)
MODES = {
    "all": (GLOBALS, "subclass"),
    "all-proxy": (GLOBALS, "proxy"),
    **{"only-" + name: ((name,), "subclass") for name in GLOBALS},
    "only-datetime-proxy": (("datetime",), "proxy"),
}


@contextlib.contextmanager
def replaced(names, variant):
    """Puts the replacements of `names` into the namespace, and the module's
    own objects back afterwards (the module is shared by the whole session).
    Replacing existing entries keeps the order of the namespace."""
    namespace = vars(kt)
    saved = {name: namespace[name] for name in names}
    try:
        for name in names:
            namespace[name] = _replacement(name, variant)
        yield
    finally:
        namespace.update(saved)


# --- objects of the caller that report what is done with them ---------------

CALLS = []  # (id of the object, what was asked of it), in order


class Textual:
    """An object whose text is given (any value, also a non-str)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        CALLS.append((id(self), "str"))
        return self.text

    def __repr__(self):
        return f"Textual({self.text!r})"


class NoText:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        CALLS.append((id(self), "str"))
        raise self.error("no text")

    def __repr__(self):
        return f"NoText({self.error.__name__})"


class OwnValueError(ValueError):
    pass


class _Hooked:
    """A number whose __float__ is recorded in CALLS and returns `hook`."""

    def __new__(cls, value, hook):
        obj = super().__new__(cls, value)
        obj.hook = hook
        return obj

    def __float__(self):
        CALLS.append((id(self), "float"))
        return self.hook


class HookInt(_Hooked, int):
    def __repr__(self):
        return f"HookInt({int(self)}, {self.hook!r})"


class HookFloat(_Hooked, float):
    def __repr__(self):
        return f"HookFloat({float.__repr__(self)}, {self.hook!r})"


class MyList(list):
    pass


class MyDict(dict):
    pass


class LoggedList(list):
    def __iter__(self):
        CALLS.append((id(self), "iter"))
        return super().__iter__()

    def __len__(self):
        CALLS.append((id(self), "len"))
        return super().__len__()

    def __getitem__(self, index):
        CALLS.append((id(self), "getitem"))
        return super().__getitem__(index)


class LoggedDict(dict):
    def items(self):
        CALLS.append((id(self), "items"))
        return super().items()


def _numeric(base):
    """A subclass of base whose text is a number: the key test may accept it."""

    class Numeric(base):
        def __init__(self, items, text):
            super().__init__(items)
            self.text = text

        def __str__(self):
            CALLS.append((id(self), "str"))
            return self.text

        def __repr__(self):
            return f"{type(self).__name__}({base(self)!r}, {self.text!r})"

    Numeric.__name__ = Numeric.__qualname__ = "Num" + base.__name__.capitalize()
    return Numeric


NumList = _numeric(list)
NumDict = _numeric(dict)


def _fixed_float(value):
    return 123.0


def _fixed_text(value):
    return "walked"


def _yes(value):
    return True


def _no(key, value):
    return False


def _minus_one(keepa_time):
    return -1


def _same(series):
    return series


# Changes a caller may make in the middle of a call: label -> (name, value).
# Some are other behaviours, some put the module's own object back (which
# brings the fast paths back in a call that began on the generic path).
SWAPS = {
    "offset-0": ("KEEPA_TIME_OFFSET_MINUTES", 0),
    "parse-123": ("_parse_keepa_time", _fixed_float),
    "walk-text": ("add_keepa_time_conversions", _fixed_text),
    "minute-yes": ("_is_keepa_minute_value", _yes),
    "key-no": ("_should_convert_scalar_key", _no),
    "seconds-minus-one": ("keepa_minutes_to_unix_seconds", _minus_one),
    "convert-same": ("_convert_pair_series", _same),
    "pair-yes": ("_looks_like_pair_series", _yes),
    "exact-count": ("_EXACT_TIME_KEYS", frozenset({"count", "title", "timestamp", "offers"})),
    "skip-none": ("_SKIP_TIME_KEYS", frozenset()),
    "utc-plus-one": ("timezone", type("PlusOne", (), {"utc": _dt.timezone(_dt.timedelta(hours=1))})),
    **{"own-" + name: (name, OWN[name]) for name in GLOBALS},
}


class Swapper:
    """An object whose text is a number and whose rendering rebinds a global
    of the module."""

    def __init__(self, swap, text):
        self.swap = swap
        self.text = text

    def __str__(self):
        CALLS.append((id(self), "str"))
        name, value = SWAPS[self.swap]
        vars(kt)[name] = value
        return self.text

    def __repr__(self):
        return f"Swapper({self.swap!r}, {self.text!r})"


# --- running twice and comparing ----------------------------------------------


def _reachable_ids(obj, seen):
    if id(obj) in seen:
        return
    seen[id(obj)] = obj
    if isinstance(obj, dict):
        for key, value in obj.items():
            _reachable_ids(key, seen)
            _reachable_ids(value, seen)
    elif isinstance(obj, (list, tuple)):
        for item in obj:
            _reachable_ids(item, seen)


def _run(fn, args):
    """One call of the module's own function: the outcome and the calls it made
    into the caller's objects."""
    namespace = vars(kt)
    before = {name: namespace[name] for name in GLOBALS}
    del CALLS[:]
    try:
        result = OWN[fn](*args)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        names = [
            frame.f_code.co_name
            for frame, _ in traceback.walk_tb(exc.__traceback__)
            if frame.f_code.co_name.startswith(TB_PREFIX)
        ]
        context = None if exc.__context__ is None else type(exc.__context__)
        outcome = ("raised", type(exc), str(exc), names, context)
    else:
        outcome = ("returned", result)
    finally:
        namespace.update(before)  # undoes what a Swapper did
    return outcome, list(CALLS)


def _show(obj, limit=1500):
    try:
        text = repr(obj)
    except Exception as exc:  # noqa: BLE001 - e.g. an int too long to print
        text = f"<{type(obj).__name__} without repr: {exc}>"
    return text if len(text) <= limit else text[:limit] + "..."


def _bits(x):
    return struct.pack("<d", x)


def _assert_same(a, b, inputs, path):
    """a (generic run) and b (fast run) agree node by node."""
    assert type(a) is type(b), f"{path}: {type(a).__name__} / {type(b).__name__}"
    if id(a) in inputs or id(b) in inputs:
        # a value of the caller is handed back in one run: the very same
        # object must be there in the other run too
        assert a is b, f"{path}: the caller's object {_show(a)} / {_show(b)} (shared in one run only)"
    if type(a) is float:
        assert _bits(a) == _bits(b), f"{path}: {a!r} / {b!r} (bits differ)"
    elif isinstance(a, dict):
        assert len(a) == len(b), f"{path}: {len(a)} / {len(b)} entries: {list(a)} / {list(b)}"
        for i, ((ka, va), (kb, vb)) in enumerate(zip(a.items(), b.items())):
            _assert_same(ka, kb, inputs, f"{path}.keys()[{i}]")
            _assert_same(va, vb, inputs, f"{path}[{_show(ka)}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), f"{path}: length {len(a)} / {len(b)}"
        for i, (ea, eb) in enumerate(zip(a, b)):
            _assert_same(ea, eb, inputs, f"{path}[{i}]")
    elif a is not b:
        assert a == b, f"{path}: {_show(a)} / {_show(b)}"


def assert_indistinguishable(fn, args, mode):
    names, variant = MODES[mode]
    inputs = {}
    _reachable_ids(args, inputs)
    fast, fast_calls = _run(fn, args)
    with replaced(names, variant):
        generic, generic_calls = _run(fn, args)
    try:
        assert generic[0] == fast[0]
        if generic[0] == "raised":
            assert generic == fast
        else:
            _assert_same(generic[1], fast[1], inputs, "result")
        assert generic_calls == fast_calls, "the calls into the caller's objects differ"
    except AssertionError as exc:
        raise AssertionError(
            f"{fn}{_show(args)} with {mode} replaced: {exc}\n  generic: {_show(generic)}\n  fast:    {_show(fast)}"
        ) from None


@pytest.fixture(params=list(MODES), scope="module")
def twice(request):
    """Calls a module function with the module's own globals and with the
    replacements of one mode, and asserts that the outcomes agree."""
    mode = request.param

    def check(fn, *args):
        assert_indistinguishable(fn, args, mode)

    check.mode = mode
    return check


# --- the worked examples --------------------------------------------------------

ENRICHMENT_EXAMPLE = {
    "lastUpdate": 7000000,
    "trackingSince": "6500000",
    "last_price_change": 6999000.5,
    "timestamp": 7000000,
    "nested": [{"lastSeen": 6999000, "count": 1}],
    "csv": [[6900000, 1999, 6950000, 1899], None, [1, 2, 3]],
}
PAIR_SERIES_EXAMPLE = [7000000, 1999, 7000060.5, -1, " 7000120 ", 2599, -1, 2499, 20000001, 3000]
CONVERSION_SCALARS = [
    0,
    1,
    -1,
    0.5,
    0.999,
    "7000000",
    "7000000.5",
    "1e3",
    -21564000,
    -21564000.01,
    -21564000.5,
    -1057157280,
    -1057157281,
    4201807679.99,
    4201807680,
    4201807679,
    9007199254740992,
    9007199254740993,
    math.inf,
    -math.inf,
    math.nan,
    -math.nan,
    True,
    False,
    -0.0,
    20000000,
    20000000.5,
    20000001,
    10**400,
    "1e400",
    1e308,
    " 12 ",
    "1_000",
    "+5",
    "0x10",
    "abc",
    # what a text may begin with, the value test telling most texts by their
    # first character: a sign, a digit, a point, the i and n of the words,
    # white space before any of them
    "a product title",
    "-7000000",
    ".5e6",
    "inf",
    "-Infinity",
    "NaN",
    "nan x",
    "x7000000",
    "_7000000",
    "\x1c7000000\x1f",
    "\u00e97000000",
    "",
    " \t\n",
    None,
    b"12",
    Decimal("1.5"),
    Decimal("NaN"),
    "\u0661\u0662",
    "\u2003 7000000\u2003",
    "9" * 400,
    "7" * 96,
    "7" * 97,
    FloatSub(0.5),
    IntSub(7),
    [],
    {},
    # one internal digit of an int and the ends of the calendar, where the
    # in-place arithmetic and formatting hand over to the host
    2**30 - 1,
    2**30,
    -(2**30) + 1,
    -(2**30),
    2**62,
    -21564000.001,
    -1057157280,
    -1057157281,
    4201807679.9999995,
    -1057157280.0000001,
    -1057157280.5,
]


def _conversion_calls():
    calls = []
    for value in CONVERSION_SCALARS:
        for fn in (
            "_parse_keepa_time",
            "_is_keepa_minute_value",
            "keepa_minutes_to_unix_seconds",
            "keepa_minutes_to_unix_milliseconds",
            "keepa_minutes_to_utc_iso",
        ):
            calls.append((fn, (value,)))
        calls.append(("_should_convert_scalar_key", ("lastUpdate", value)))
        calls.append(("_looks_like_pair_series", ([value, 1],)))
        calls.append(("_convert_pair_series", ([7000000, value, value, 2],)))
        calls.append(("add_keepa_time_conversions", ({"lastUpdate": value, "timestamp": value},)))
    return calls


CORPUS = {
    "enrichment-example": [
        ("add_keepa_time_conversions", (ENRICHMENT_EXAMPLE,)),
        ("add_keepa_time_conversions", ([ENRICHMENT_EXAMPLE, ENRICHMENT_EXAMPLE],)),
        ("_looks_like_csv", (ENRICHMENT_EXAMPLE["csv"],)),
        *[("_convert_pair_series", (series,)) for series in ENRICHMENT_EXAMPLE["csv"]],
    ],
    "pair-series-example": [
        ("_convert_pair_series", (PAIR_SERIES_EXAMPLE,)),
        ("_convert_pair_series", (LoggedList(PAIR_SERIES_EXAMPLE),)),
        ("_looks_like_pair_series", (PAIR_SERIES_EXAMPLE,)),
        ("_looks_like_csv", ([None, PAIR_SERIES_EXAMPLE],)),
        ("add_keepa_time_conversions", ({"csv": [PAIR_SERIES_EXAMPLE, (7000000, 1)]},)),
    ],
    "conversion-scalars": _conversion_calls(),
    "plain-containers-under-time-keys": [
        # the key test of a plain container is skipped by the fast path;
        # containers whose text is a number must still be tested
        (
            "add_keepa_time_conversions",
            (
                {
                    "lastUpdate": [7000000],
                    "lastSeen": {"lastUpdate": 7000000},
                    "stockLastSeen": NumList([1, 2], " 7000000 "),
                    "trackingSince": NumDict({"a": 1}, "6500000"),
                    "listedSince": [[10**5000]],
                    "csv": NumList([[7000000, 1]], "7000000"),
                },
            ),
        ),
    ],
}


def test_generic_run_goes_through_every_replacement():
    # otherwise the checks below would compare the fast paths with themselves
    FORWARDED.clear()
    with replaced(*MODES["all-proxy"]):
        OWN["add_keepa_time_conversions"](ENRICHMENT_EXAMPLE)
    assert set(FORWARDED) == set(FUNCTION_NAMES) | {"datetime", "timezone"}
    assert all(vars(kt)[name] is OWN[name] for name in GLOBALS)


@pytest.mark.parametrize("case", list(CORPUS))
def test_worked_examples(twice, case):
    for fn, args in CORPUS[case]:
        twice(fn, *args)


# --- generated inputs -------------------------------------------------------------

TIME_KEYS = [
    "lastUpdate",
    "last_update",
    "LAST-UPDATE",
    "lastPriceChange",
    "last_price_change",
    "lastRatingUpdate",
    "lastStockUpdate",
    "lastOffersUpdate",
    "trackingSince",
    "tracking since",
    "Tracking Since",
    "tracking_since",
    "listedSince",
    "lastSeen",
    "stockLastSeen",
    "price_lastUpdate",
    "lastSeenAt",
    "lastUpdated",
]
OTHER_KEYS = [
    "timestamp",
    "TimeStamp",
    "requestTime",
    "processingTimeInMs",
    "refillIn",
    "refillRate",
    "tokensLeft",
    "tokensConsumed",
    "csv",
    "CSV",
    " csv",
    "offers",
    "stats",
    "title",
    "asin",
    "count",
    "",
    "lastUpdateUnixSeconds",
    "csvUnixSeconds",
    "l\u0130stedSince",
    "LASTSEEN\u00df",
]
BAD_KEYS = st.one_of(
    st.integers(-3, 3),
    st.none(),
    st.just(b"lastUpdate"),
    st.just(("csv",)),
    st.sampled_from(TIME_KEYS + ["csv"]).map(MyStr),
)
WHITESPACE = " \t\n\r\x0b\x0c\x1c\x1f\x85\xa0\u2003\u3000"
DIGITS = "0123456789"
OTHER_DIGITS = [
    "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
    "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
]


def _rarely(rare, common, one_in):
    @st.composite
    def pick(draw):
        return draw(rare if draw(st.integers(0, one_in - 1)) == 0 else common)

    return pick()


@st.composite
def numeric_texts(draw):
    """Texts in the forms the host's float() reads, sometimes slightly off."""

    def digits(lo, hi):
        run = draw(st.text(DIGITS, min_size=lo, max_size=hi))
        if len(run) > 1 and draw(st.booleans()):
            cut = draw(st.integers(1, len(run) - 1))
            run = run[:cut] + "_" + run[cut:]
        return run

    kind = draw(st.sampled_from(["plausible", "int", "decimal", "exponent", "word", "long", "long"]))
    if kind == "plausible":
        body = str(draw(st.integers(-1, 20_000_001))) + draw(st.sampled_from(["", ".5", ".0", "e0"]))
    elif kind == "int":
        body = digits(1, 10)
    elif kind == "decimal":
        whole = digits(0, 8)
        body = whole + "." + digits(0 if whole else 1, 6)
    elif kind == "exponent":
        body = digits(1, 4) + draw(st.sampled_from(["e", "E", "e+", "e-", "E-"])) + digits(1, 4)
    elif kind == "word":
        body = draw(st.sampled_from(["inf", "INF", "Infinity", "iNfInItY", "nan", "nAn", "NaN", "infinit"]))
    else:  # around the length at which the host converts the text
        body = str(draw(st.integers(10**89, 10**110)))
        if draw(st.booleans()):
            at = draw(st.integers(0, len(body)))
            body = body[:at] + "." + body[at:]
    text = draw(st.sampled_from(["", "", "+", "-"])) + body
    if draw(st.integers(0, 5)) == 0:
        table = str.maketrans(DIGITS, draw(st.sampled_from(OTHER_DIGITS)))
        text = text.translate(table)
    if draw(st.integers(0, 4)) == 0:
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(st.sampled_from(list("_.eE+- x0") + ["__", "\u2003"])) + text[at:]
    return draw(st.text(WHITESPACE, max_size=2)) + text + draw(st.text(WHITESPACE, max_size=2))


HUGE = st.sampled_from([10**400, -(10**400), 2**1024, IntSub(10**400)])
plausible = st.one_of(
    st.integers(0, 20_000_000),
    st.floats(0, 20_000_000),
    st.sampled_from([0, 20_000_000, 0.0, -0.0, 20_000_000.0, 7_000_000, "7000000", " 0 "]),
    st.integers(0, 20_000_000).map(str),
)
numbers = st.one_of(
    st.integers(-2, 20_000_002),
    st.integers(),
    st.integers(-1_057_157_300, 4_201_807_700),
    st.floats(),
    st.floats(-1.06e9, 4.21e9),
    st.sampled_from([-0.0, math.nan, -math.nan, math.inf, -math.inf, 0.999, 1e308, 20_000_000.5, 5e-324]),
    st.booleans(),
)
objects = st.one_of(
    st.builds(Textual, numeric_texts() | st.text(max_size=6) | st.just(5)),
    st.builds(NoText, st.sampled_from([ValueError, TypeError, RuntimeError, OwnValueError])),
    st.builds(IntSub, st.integers(-2, 20_000_002)),
    st.builds(FloatSub, st.floats()),
    st.builds(HookInt, st.integers(-5, 5), st.floats()),
    st.builds(HookFloat, st.floats(-5, 5), st.floats(0, 20_000_000) | st.floats()),
    st.builds(MyStr, numeric_texts()),
    st.decimals(allow_nan=True, places=2),
    st.sampled_from([None, b"12", bytearray(b"7"), 1j]),
)
swappers = st.builds(Swapper, st.sampled_from(sorted(SWAPS)), st.sampled_from(["7000000", " 0 ", "x", "1e400"]))
common_scalars = st.one_of(numbers, plausible, numeric_texts(), st.text(max_size=8), objects, st.none())
scalars = _rarely(st.one_of(HUGE, swappers, swappers), common_scalars, 30)


def pair_series(values):
    """Lists of time and value positions, of even and sometimes odd length."""
    times = st.one_of(plausible, numbers, numeric_texts(), st.none(), objects, _rarely(HUGE, plausible, 20))
    flat = st.lists(st.tuples(times, values), min_size=1, max_size=4).map(
        lambda pairs: [x for pair in pairs for x in pair]
    )
    odd = st.tuples(flat, times).map(lambda t: t[0] + [t[1]])
    return st.one_of(flat, flat, odd, flat.map(MyList), flat.map(LoggedList))


def csv_lists(values):
    return st.lists(st.one_of(pair_series(values), values, st.just([]), st.none()), max_size=4)


keys = _rarely(BAD_KEYS, st.one_of(st.sampled_from(TIME_KEYS), st.sampled_from(OTHER_KEYS), st.text(max_size=8)), 40)


def entries(children):
    return st.one_of(
        st.tuples(keys, children),
        st.tuples(st.sampled_from(TIME_KEYS), st.one_of(plausible, children)),
        st.tuples(st.just("csv"), st.one_of(csv_lists(children), csv_lists(children).map(LoggedList))),
    )


def containers(children):
    items = st.lists(entries(children), max_size=5)
    return st.one_of(
        items.map(dict),
        items.map(dict),
        items.map(MyDict),
        items.map(LoggedDict),
        st.builds(NumDict, items, numeric_texts()),
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(MyList),
        st.lists(children, max_size=3).map(LoggedList),
        st.builds(NumList, st.lists(children, max_size=3), numeric_texts()),
        st.lists(children, max_size=3).map(tuple),
        # the same object twice in one payload
        children.map(lambda c: [c, c]),
        children.map(lambda c: {"lastSeen": c, "csv": [c, c]}),
        csv_lists(children),
    )


payloads = st.recursive(scalars, containers, max_leaves=12)
_documents = st.one_of(st.lists(entries(payloads), max_size=6).map(dict), payloads)

series_arguments = st.one_of(
    pair_series(scalars),
    csv_lists(scalars),
    csv_lists(scalars).map(LoggedList),
    st.lists(pair_series(scalars), max_size=3).map(tuple),
    scalars,
)
_scalar_calls = st.one_of(
    st.tuples(
        st.sampled_from(
            [
                "_parse_keepa_time",
                "_is_keepa_minute_value",
                "keepa_minutes_to_unix_seconds",
                "keepa_minutes_to_unix_milliseconds",
                "keepa_minutes_to_utc_iso",
            ]
        ),
        scalars.map(lambda v: (v,)),
    ),
    st.tuples(
        st.sampled_from(["_looks_like_pair_series", "_convert_pair_series", "_looks_like_csv"]),
        series_arguments.map(lambda v: (v,)),
    ),
    st.tuples(
        st.just("_should_convert_scalar_key"),
        st.tuples(st.one_of(keys, BAD_KEYS, st.text(max_size=12)), scalars),
    ),
)


# Named entry points: a failure report shows these names, not the (huge)
# text of the nested strategies.
@st.composite
def documents(draw):
    return draw(_documents)


@st.composite
def scalar_calls(draw):
    return draw(_scalar_calls)


EXAMPLES = {"all": 200, "all-proxy": 80}  # a single replaced global: 30


def _explore(mode, strategy, check):
    """Runs `check` over the examples of `strategy`, the same ones on every
    run: a fixed seed per mode and no example database."""

    @seed(zlib.crc32(mode.encode()))
    @settings(
        max_examples=EXAMPLES.get(mode, 30),
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    @given(strategy)
    def explore(case):
        check(case)

    explore()


def test_scalar_functions(twice):
    _explore(twice.mode, scalar_calls(), lambda call: twice(call[0], *call[1]))


def test_payloads(twice):
    _explore(twice.mode, documents(), lambda payload: twice("add_keepa_time_conversions", payload))


# --- the collector during a walk --------------------------------------------
#
# No automatic collection starts inside the module's own code: its callbacks
# and the finalizers it runs are foreign code, which may change the payload.
# Collections run where other code runs (a replaced global, the caller's code
# after the call), and what they change there is seen as the generic path
# sees it.


class Unrendered(Exception):
    pass


class Loud:
    """An object whose text cannot be made."""

    def __repr__(self):
        raise Unrendered("rendered")


class Finalized:
    """Garbage in a cycle whose finalizer runs `action`."""

    def __init__(self, action):
        self.action = action
        self.cycle = self

    def __del__(self):
        self.action()


def _collector_payload():
    return {
        "items": [[7000000, 1]] * 400 + [[1, 2]],
        "lastSeen": 7000000,
        "nested": {"values": list(range(50)), "csv": [[7000000, 5]]},
    }


@contextlib.contextmanager
def collecting_often():
    """The collector on, collecting at every allocation of a container, and
    the older generations at every other collection."""
    threshold = gc.get_threshold()
    enabled = gc.isenabled()
    gc.enable()
    gc.set_threshold(1, 1, 1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        (gc.enable if enabled else gc.disable)()


class Trigger:
    """A change of the payload, made once by a collection once armed."""

    def __init__(self, payload, armed):
        self.payload = payload
        self.armed = armed
        self.fired = 0

    def __call__(self, *ignored):
        if self.armed and not self.fired:
            self.fired += 1
            self.payload["items"][-1] = Loud()


def _a_python_call():
    pass


def _arm(kind, trigger):
    """Arms the trigger and lets the next collection run it: as an entry of
    gc.callbacks (put there beforehand) or from the finalizer of a cycle that
    becomes garbage here."""
    trigger.armed = True
    if kind == "finalizer":
        Finalized(trigger)


@pytest.mark.parametrize("kind", ["callback", "finalizer"])
def test_no_collection_inside_the_walk(kind):
    generic = _run("add_keepa_time_conversions", (_collector_payload(),))[0]
    payload = _collector_payload()
    trigger = Trigger(payload, armed=False)
    enrich = OWN["add_keepa_time_conversions"]
    callbacks = [trigger] if kind == "callback" else []
    with collecting_often():
        gc.callbacks.extend(callbacks)
        try:
            _arm(kind, trigger)
            try:
                fast = ("returned", enrich(payload))
            except Exception as exc:  # noqa: BLE001 - the outcome
                fast = ("raised", type(exc), str(exc))
            [[] for _ in range(3)]  # the caller's own allocations
            gc.collect()
        finally:
            del gc.callbacks[len(gc.callbacks) - len(callbacks) :]
    assert trigger.fired == 1  # the collection was put off, not lost
    assert fast[0] == generic[0] == "returned", fast
    _assert_same(generic[1], fast[1], {}, "result")


@pytest.mark.parametrize("kind", ["callback", "finalizer"])
def test_collection_at_a_replaced_global_is_seen(kind):
    """A replaced global allocates, a collection runs there and changes an
    entry already copied: the key test of the entry above sees the change,
    with the module's own globals elsewhere as with all of them replaced."""
    outcomes = []
    for names in (("_looks_like_csv",), GLOBALS):
        payload = {"outer": _collector_payload()}
        trigger = Trigger(payload["outer"], armed=False)

        def csv_test(value, trigger=trigger):
            _arm(kind, trigger)
            for _ in range(5):  # allocations, and with them collections of every generation
                [[] for _ in range(3)]
                _a_python_call()  # where 3.12 and later run a collection that became due
            return OWN["_looks_like_csv"](value)

        callbacks = [trigger] if kind == "callback" else []
        with collecting_often():
            gc.callbacks.extend(callbacks)
            try:
                with replaced(names, "subclass"):
                    vars(kt)["_looks_like_csv"] = csv_test
                    outcomes.append(_run("add_keepa_time_conversions", (payload,))[0])
            finally:
                del gc.callbacks[len(gc.callbacks) - len(callbacks) :]
        assert trigger.fired == 1
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:3] == ("raised", Unrendered, "rendered")


@pytest.mark.parametrize("user_enabled", [True, False])
def test_foreign_code_sees_the_collector_as_left(user_enabled):
    seen = []

    def should(key, value):
        seen.append(gc.isenabled())
        return OWN["_should_convert_scalar_key"](key, value)

    payload = _collector_payload()
    (gc.enable if user_enabled else gc.disable)()
    try:
        for names in (("_should_convert_scalar_key",), GLOBALS):
            with replaced(names, "subclass"):
                vars(kt)["_should_convert_scalar_key"] = should
                result = _run("add_keepa_time_conversions", (payload,))[0]
            assert result[0] == "returned"
            assert gc.isenabled() is user_enabled
    finally:
        gc.enable()
    assert seen and set(seen) == {user_enabled}
