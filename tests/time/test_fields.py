"""Recognising Keepa time values, and Keepa time fields by key and value."""

import contextlib
import decimal
import math
from datetime import datetime

import pytest

from support import MyStr, membership_error, tb_names
from support.namespace import entry, patched

PLAUSIBLE = 5000000


class StrRaises:
    """An object whose text cannot be taken."""

    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class StrReturnsInt:
    def __str__(self):
        return 5


class FloatRaises(int):
    """An int whose own float conversion fails."""

    def __new__(cls, exc):
        self = super().__new__(cls, 5)
        self.exc = exc
        return self

    def __float__(self):
        raise self.exc


class FloatSays(int):
    def __float__(self):
        return -1.0


class Recorder:
    """A container stand-in that logs every membership test it answers."""

    def __init__(self, log, label, members=()):
        self.log, self.label, self.members = log, label, set(members)

    def __contains__(self, item):
        self.log.append((self.label, item))
        return item in self.members


@contextlib.contextmanager
def mutated(target, add=(), remove=()):
    """Change one of the module's key sets in place and undo it afterwards."""
    saved = set(target)
    target.update(add)
    target.difference_update(remove)
    try:
        yield target
    finally:
        target.clear()
        target.update(saved)


# --- _is_keepa_minute_value -------------------------------------------------------

VALUE_CASES = [
    # both bounds are inclusive, in every form
    (0, True),
    (0.0, True),
    (-0.0, True),
    ("0", True),
    (" 0 ", True),
    ("-0", True),
    (20000000, True),
    (20000000.0, True),
    ("20000000", True),
    ("2e7", True),
    ("12345", True),
    (" 12345.5 ", True),
    ("1_000", True),
    (5e-324, True),
    (decimal.Decimal("1.5"), True),
    # just outside
    (-1, False),
    (-0.5, False),
    (-5e-324, False),
    ("-1", False),
    (20000000.5, False),
    (20000001, False),
    ("20000001", False),
    (math.nextafter(20000000.0, math.inf), False),
    # not a finite number
    (float("nan"), False),
    (float("inf"), False),
    (float("-inf"), False),
    ("nan", False),
    ("inf", False),
    ("-Infinity", False),
    ("1e400", False),
    (decimal.Decimal("NaN"), False),
    # no number at all: the parser's TypeError/ValueError is swallowed
    (None, False),
    ("", False),
    (" \t\n ", False),
    ("abc", False),
    ("0x10", False),
    ([], False),
    ({}, False),
    ([5], False),
    (b"12", False),
    (StrRaises(ValueError("no text")), False),
    (StrRaises(TypeError("no text")), False),
    (StrRaises(UnicodeError("no text")), False),
    (StrReturnsInt(), False),
    # an int subclass is read through its own float conversion
    (FloatSays(5), False),
    (FloatRaises(ValueError()), False),
    (FloatRaises(TypeError()), False),
]


@pytest.mark.parametrize("value, expected", VALUE_CASES)
def test_minute_value(kt, value, expected):
    assert kt._is_keepa_minute_value(value) is expected


@pytest.mark.parametrize("value", [True, False])
def test_bool_never_reaches_the_parser(kt, value):
    calls = []
    with patched("_parse_keepa_time", lambda v: calls.append(v) or 1.0):
        assert kt._is_keepa_minute_value(value) is False
        assert kt._is_keepa_minute_value(7) is True
    assert calls == [7]


def test_parser_is_looked_up_and_its_result_judged(kt):
    # whatever the current parser returns is compared with the bounds
    with patched("_parse_keepa_time", lambda v: 30000000.0):
        assert kt._is_keepa_minute_value(1) is False
    with patched("_parse_keepa_time", lambda v: 3):
        assert kt._is_keepa_minute_value("nonsense") is True
    assert kt._is_keepa_minute_value("nonsense") is False


def test_bounds_are_compared_low_first_and_stop_early(kt):
    log = []

    class Parsed:
        def __init__(self, low_ok):
            self.low_ok = low_ok

        def __ge__(self, other):  # reflected from 0 <= parsed
            log.append(("low", other))
            return self.low_ok

        def __le__(self, other):
            log.append(("high", other))
            return True

    with patched("_parse_keepa_time", lambda v: Parsed(False)):
        assert kt._is_keepa_minute_value(1) is False
    assert log == [("low", 0)]
    log.clear()
    with patched("_parse_keepa_time", lambda v: Parsed(True)):
        assert kt._is_keepa_minute_value(1) is True
    assert log == [("low", 0), ("high", 20000000)]


class MyValueError(ValueError):
    pass


@pytest.mark.parametrize(
    "exc, swallowed",
    [
        (ValueError, True),
        (TypeError, True),
        (MyValueError, True),
        (UnicodeDecodeError, True),
        (RuntimeError, False),
        (KeyError, False),
        (OverflowError, False),
        (ArithmeticError, False),
    ],
)
def test_only_type_and_value_errors_of_the_parser_mean_false(kt, exc, swallowed):
    if exc is UnicodeDecodeError:
        error = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")
    else:
        error = exc("from parser")

    def parse(value):
        raise error

    with patched("_parse_keepa_time", parse):
        if swallowed:
            assert kt._is_keepa_minute_value(1) is False
        else:
            with pytest.raises(exc) as info:
                kt._is_keepa_minute_value(1)
            assert info.value is error
            assert tb_names(info)[1:] == [entry("_is_keepa_minute_value"), "parse"]


def test_huge_int_overflows(kt):
    with pytest.raises(OverflowError) as info:
        kt._is_keepa_minute_value(10**400)
    assert tb_names(info)[1:] == [entry("_is_keepa_minute_value"), entry("_parse_keepa_time")]
    # a huge text is an infinity, not an error
    assert kt._is_keepa_minute_value(str(10**400)) is False


@pytest.mark.parametrize("make", [StrRaises, FloatRaises])
def test_other_errors_of_the_value_propagate(kt, make):
    error = RuntimeError("boom")
    with pytest.raises(RuntimeError) as info:
        kt._is_keepa_minute_value(make(error))
    assert info.value is error
    assert tb_names(info)[1:3] == [entry("_is_keepa_minute_value"), entry("_parse_keepa_time")]


def test_missing_parser_is_a_name_error(kt):
    with patched("_parse_keepa_time"):
        for value in (5, "abc", None, 10**400):
            with pytest.raises(NameError, match="^name '_parse_keepa_time' is not defined$"):
                kt._is_keepa_minute_value(value)
        # a bool is answered before the lookup
        assert kt._is_keepa_minute_value(True) is False
    assert kt._is_keepa_minute_value(5) is True


# --- _should_convert_scalar_key ---------------------------------------------------

TIME_KEYS = [
    # allow list, after normalising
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
    "tracking_since",
    "tracking-since",
    "TRACKING_SINCE",
    "_-last__Seen-_",
    # suffixes close the normalised key
    "stockLastSeen",
    "price_lastUpdate",
    " lastUpdate",
    "x.last-seen",
    "1lastupdate",
]
NOT_TIME_KEYS = [
    "tracking  since",
    "trackingsince ",
    "lastSeenAt",
    "lastUpdated",
    "lastUpdate ",
    "last update",
    "last.update",
    "listed",
    "since",
    "count",
    "csv",
    "",
    # deny list
    "timestamp",
    "TimeStamp",
    "time_stamp",
    "requestTime",
    "processingTimeInMs",
    "refillIn",
    "refillRate",
    "tokensLeft",
    "tokensConsumed",
    "TOKENS-LEFT",
    # in neither set, no suffix
    "time stamp",
]


@pytest.mark.parametrize("value", [PLAUSIBLE, str(PLAUSIBLE)])
@pytest.mark.parametrize("key, expected", [(k, True) for k in TIME_KEYS] + [(k, False) for k in NOT_TIME_KEYS])
def test_key_rules(kt, key, value, expected):
    assert kt._should_convert_scalar_key(key, value) is expected


@pytest.mark.parametrize(
    "value", [20000001, -1, True, False, None, "", "abc", {}, [], [PLAUSIBLE], float("nan"), StrRaises(ValueError())]
)
def test_implausible_value_answers_before_the_key_is_looked_at(kt, value):
    log = []
    with (
        patched("_SKIP_TIME_KEYS", Recorder(log, "skip")),
        patched("_EXACT_TIME_KEYS", Recorder(log, "exact", {"lastupdate"})),
    ):
        assert kt._should_convert_scalar_key("lastUpdate", value) is False
        assert log == []
        # control: a plausible value reaches both sets with the normalised key
        assert kt._should_convert_scalar_key("Last_Up-date", PLAUSIBLE) is True
    assert log == [("skip", "lastupdate"), ("exact", "lastupdate")]


def test_value_test_is_looked_up_and_tested_for_truth(kt):
    calls = []

    def minute(value):
        calls.append(value)
        return answers.pop(0)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    answers = [[0], [], 1, 0]
    payload = {"not": "a time"}
    with patched("_is_keepa_minute_value", minute):
        assert kt._should_convert_scalar_key("lastUpdate", payload) is True
        assert kt._should_convert_scalar_key("lastUpdate", payload) is False
        assert kt._should_convert_scalar_key("lastSeen", None) is True
        assert kt._should_convert_scalar_key("lastSeen", None) is False
        answers.append(Bad())
        with pytest.raises(ZeroDivisionError):
            kt._should_convert_scalar_key("lastSeen", 1)
    assert calls == [payload, payload, None, None, 1]
    with patched("_is_keepa_minute_value"):
        with pytest.raises(NameError, match="^name '_is_keepa_minute_value' is not defined$"):
            kt._should_convert_scalar_key("lastUpdate", PLAUSIBLE)


LongName = type("L" * 250, (), {})
LongStr = type("S" * 250, (str,), {})
SUBCLASS = ". Subclasses of built-in types are rejected for this argument"


@pytest.mark.parametrize(
    "key, got",
    [
        (5, "int"),
        (None, "NoneType"),
        (b"lastUpdate", "bytes"),
        (("lastUpdate",), "tuple"),
        (5.0, "float"),
        (datetime(2020, 1, 1), "datetime.datetime"),
        (MyStr("lastUpdate"), "MyStr" + SUBCLASS),
        (LongName(), "L" * 200),
        (LongStr("lastUpdate"), "S" * 200 + SUBCLASS),
    ],
)
@pytest.mark.parametrize("value", [PLAUSIBLE, 10**400, StrRaises(RuntimeError())])
def test_key_must_be_exactly_str(kt, key, got, value):
    prefix = "Argument 'key' has incorrect type (expected str, got "
    if got.endswith(SUBCLASS):
        expected = prefix + got[: -len(SUBCLASS)] + ")" + SUBCLASS
    else:
        expected = prefix + got + ")"
    # the key is refused before the value is looked at: no overflow, no __str__
    with pytest.raises(TypeError) as info:
        kt._should_convert_scalar_key(key, value)
    assert str(info.value) == expected
    assert tb_names(info)[1:] == [entry("_should_convert_scalar_key")]
    with pytest.raises(TypeError) as info:
        kt._should_convert_scalar_key(value=value, key=key)
    assert str(info.value) == expected


def test_refused_key_never_reaches_the_value_test(kt):
    calls = []
    with patched("_is_keepa_minute_value", lambda v: calls.append(v) or True):
        for key in (5, None, b"lastUpdate", MyStr("lastUpdate")):
            with pytest.raises(TypeError):
                kt._should_convert_scalar_key(key, PLAUSIBLE)
    assert calls == []


@pytest.mark.parametrize("key", ["lastUpdate", "timestamp", "count", ""])
def test_huge_int_value_overflows_whatever_the_key(kt, key):
    with pytest.raises(OverflowError) as info:
        kt._should_convert_scalar_key(key, 10**400)
    assert tb_names(info)[1:] == [
        entry("_should_convert_scalar_key"),
        entry("_is_keepa_minute_value"),
        entry("_parse_keepa_time"),
    ]


def test_key_sets_mutated_in_place(kt):
    f = kt._should_convert_scalar_key
    assert f("refilledAt", PLAUSIBLE) is False
    with mutated(kt._EXACT_TIME_KEYS, add={"refilledat", "timestamp"}):
        assert f("refilledAt", PLAUSIBLE) is True
        # the deny list is asked first
        assert f("timestamp", PLAUSIBLE) is False
    assert f("refilledAt", PLAUSIBLE) is False

    with mutated(kt._EXACT_TIME_KEYS, remove={"listedsince", "lastupdate"}):
        assert f("listedSince", PLAUSIBLE) is False
        # still caught by the suffix
        assert f("lastUpdate", PLAUSIBLE) is True
    assert f("listedSince", PLAUSIBLE) is True

    with mutated(kt._SKIP_TIME_KEYS, add={"lastseen"}, remove={"timestamp"}):
        assert f("lastSeen", PLAUSIBLE) is False
        # the deny list matches whole keys, not suffixes
        assert f("stockLastSeen", PLAUSIBLE) is True
        assert f("timestamp", PLAUSIBLE) is False
    assert f("lastSeen", PLAUSIBLE) is True


def test_key_sets_rebound_to_other_containers(kt):
    f = kt._should_convert_scalar_key
    with patched("_EXACT_TIME_KEYS", ["refilledat"]):
        assert f("refilledAt", PLAUSIBLE) is True
        assert f("listedSince", PLAUSIBLE) is False
        assert f("lastUpdate", PLAUSIBLE) is True
    with patched("_EXACT_TIME_KEYS", frozenset({"count"})), patched("_SKIP_TIME_KEYS", frozenset()):
        assert f("COUNT", PLAUSIBLE) is True
        assert f("trackingSince", PLAUSIBLE) is False
        assert f("timestamp", PLAUSIBLE) is False
    with patched("_SKIP_TIME_KEYS", {"lastupdate": 1}):
        assert f("lastUpdate", PLAUSIBLE) is False
        assert f("lastSeen", PLAUSIBLE) is True
    with patched("_SKIP_TIME_KEYS", "lastseen"):
        # substring membership of a str counts as the host's `in` has it
        assert f("seen", PLAUSIBLE) is False
        assert f("lastSeen", PLAUSIBLE) is False
    assert f("lastSeen", PLAUSIBLE) is True


@pytest.mark.parametrize("name", ["_SKIP_TIME_KEYS", "_EXACT_TIME_KEYS"])
def test_failing_membership_propagates(kt, name):
    error = LookupError("no membership")

    class Broken:
        def __contains__(self, item):
            raise error

    with patched(name, Broken()):
        with pytest.raises(LookupError) as info:
            kt._should_convert_scalar_key("count", PLAUSIBLE)
        assert info.value is error
        assert tb_names(info)[1:] == [entry("_should_convert_scalar_key"), "__contains__"]
        # an implausible value never gets as far
        assert kt._should_convert_scalar_key("count", -1) is False
    with patched(name, 5):
        with pytest.raises(TypeError) as info:
            kt._should_convert_scalar_key("count", PLAUSIBLE)
        assert str(info.value) == membership_error(5)
    with patched(name):
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            kt._should_convert_scalar_key("count", PLAUSIBLE)
