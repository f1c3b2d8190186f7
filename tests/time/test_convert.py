"""Reading a Keepa time and the three minute conversions."""

import calendar
import math
import struct
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from support import FloatSub, IntSub, MyStr, err, outcome, same_outcome, tb_names
from support.namespace import entry, patched

import zelvik.keepa.time as kt_module

OFFSET = 21564000
BOOL_ERROR = "Keepa time cannot be a boolean"
EMPTY_ERROR = "Keepa time cannot be empty"


def bits(x):
    return struct.pack("<d", x)


def host_error(fn, *args):
    """The exception type and message that the host raises for fn(*args)."""
    try:
        fn(*args)
    except Exception as e:  # noqa: BLE001 - the host's error is what is wanted
        return type(e), str(e)
    raise AssertionError(f"{fn!r}{args!r} did not fail")


# --- parsing -------------------------------------------------------------------


class IntWithFloat(int):
    def __float__(self):
        return 42.5


class FloatWithFloat(float):
    def __float__(self):
        return -1.25


class StrWithStr(str):
    def __str__(self):
        return " 7 "


class Boom(Exception):
    pass


class StrRaises:
    def __str__(self):
        raise Boom("no text")


class StrNotStr:
    def __str__(self):
        return 12


class Blank:
    def __str__(self):
        return " \t "


class OwnStrip(str):
    def strip(self):
        return "42"


class StripRaises(str):
    def strip(self):
        raise Boom("strip")


class TextWithStrip:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1.0),
        (0, 0.0),
        (-5, -5.0),
        (2**53 + 1, float(2**53)),
        (10**300, 1e300),
        (" 12 ", 12.0),
        ("1e3", 1000.0),
        ("1_000", 1000.0),
        ("+5", 5.0),
        ("-0", -0.0),
        ("1e400", math.inf),
        ("-1e400", -math.inf),
        ("inf", math.inf),
        ("-Infinity", -math.inf),
        ("iNfInItY", math.inf),
        ("\u3000\u2003 3.5\n\x85\xa0", 3.5),
        ("\u0661\u0662", 12.0),
        ("\uff11.\uff15", 1.5),
        ("7000000.5", 7000000.5),
        (IntWithFloat(3), 42.5),
        (FloatWithFloat(3.0), -1.25),
        (StrWithStr("abc"), 7.0),
        (Decimal("1.5"), 1.5),
        (Decimal("-0"), -0.0),
        (Decimal("1E+2"), 100.0),
        (TextWithStrip(OwnStrip(" 5 ")), 42.0),
    ],
)
def test_parse_values(kt, value, expected):
    result = kt._parse_keepa_time(value)
    assert type(result) is float
    assert bits(result) == bits(expected)


@pytest.mark.parametrize("value", ["nan", "-NaN", " nan ", Decimal("NaN"), float("nan")])
def test_parse_nan(kt, value):
    result = kt._parse_keepa_time(value)
    assert type(result) is float and math.isnan(result)
    text = value if isinstance(value, (str, float)) else str(value)
    assert bits(result) == bits(float(text))


def test_parse_float_identity(kt):
    x = float("12.25")
    assert kt._parse_keepa_time(x) is x
    sub = FloatSub(12.25)
    result = kt._parse_keepa_time(sub)
    assert type(result) is float and result == 12.25 and result is not sub


@pytest.mark.parametrize(
    "value, message",
    [
        (True, BOOL_ERROR),
        (False, BOOL_ERROR),
        ("", EMPTY_ERROR),
        ("   ", EMPTY_ERROR),
        (" \t\n\r\x0b\x0c ", EMPTY_ERROR),
        ("\u3000\u2028\x1c\x85", EMPTY_ERROR),
        (Blank(), EMPTY_ERROR),
    ],
)
def test_parse_module_errors(kt, value, message):
    with pytest.raises(ValueError) as info:
        kt._parse_keepa_time(value)
    assert str(info.value) == message
    assert tb_names(info)[-1] == entry("_parse_keepa_time")


@pytest.mark.parametrize(
    "value, text",
    [
        ("0x10", "0x10"),
        ("1 000", "1 000"),
        ("abc", "abc"),
        # the text is stripped before it is converted, so the message quotes it stripped
        ("  abc\t", "abc"),
        ("1__0", "1__0"),
        ("_1", "_1"),
        ("1e", "1e"),
        ("nan(1)", "nan(1)"),
        ("\u0661x", "\u0661x"),
        (None, "None"),
        (b"12", "b'12'"),
        (Decimal("sNaN"), "sNaN"),
        (Fraction(1, 2), "1/2"),
        ([1], "[1]"),
        ({}, "{}"),
    ],
)
def test_parse_host_conversion_errors(kt, value, text):
    expected = host_error(float, text)
    with pytest.raises(ValueError) as info:
        kt._parse_keepa_time(value)
    assert (type(info.value), str(info.value)) == expected


def test_parse_huge_int(kt):
    for value in (10**400, -(10**400), 2**1024):
        expected = host_error(float, value)
        assert expected[0] is OverflowError
        with pytest.raises(OverflowError) as info:
            kt._parse_keepa_time(value)
        assert str(info.value) == expected[1]

    class BigInt(int):
        pass

    with pytest.raises(OverflowError):
        kt._parse_keepa_time(BigInt(10**400))


def test_parse_passes_errors_of_the_value_through(kt):
    with pytest.raises(Boom, match="no text"):
        kt._parse_keepa_time(StrRaises())
    with pytest.raises(TypeError) as info:
        kt._parse_keepa_time(StrNotStr())
    assert (TypeError, str(info.value)) == host_error(str, StrNotStr())
    with pytest.raises(Boom, match="strip"):
        kt._parse_keepa_time(TextWithStrip(StripRaises("1")))


# --- the three conversions -----------------------------------------------------

UTC_ERROR_YEAR_10000 = host_error(datetime.fromtimestamp, 253402300800, timezone.utc)
UTC_ERROR_YEAR_0 = host_error(datetime.fromtimestamp, -62135596860, timezone.utc)
INF_ERROR = host_error(int, math.inf)
NAN_ERROR = host_error(int, math.nan)


@pytest.mark.parametrize(
    "keepa_time, seconds, millis, iso",
    [
        (0, 1293840000, 1293840000000, "2011-01-01T00:00:00Z"),
        (1, 1293840060, 1293840060000, "2011-01-01T00:01:00Z"),
        (-1, 1293839940, 1293839940000, "2010-12-31T23:59:00Z"),
        (0.5, 1293840030, 1293840030000, "2011-01-01T00:00:30Z"),
        (0.999, 1293840059, 1293840059940, "2011-01-01T00:00:59Z"),
        ("7000000", 1713840000, 1713840000000, "2024-04-23T02:40:00Z"),
        ("7000000.5", 1713840030, 1713840030000, "2024-04-23T02:40:30Z"),
        ("1e3", 1293900000, 1293900000000, "2011-01-01T16:40:00Z"),
        (-21564000, 0, 0, "1970-01-01T00:00:00Z"),
        (-21564000.01, 0, -600, "1970-01-01T00:00:00Z"),
        (-21564000.5, -30, -30000, "1969-12-31T23:59:30Z"),
        (-1057157280, -62135596800, -62135596800000, "0001-01-01T00:00:00Z"),
        (4201807679, 253402300740, 253402300740000, "9999-12-31T23:59:00Z"),
        (4201807679.99, 253402300799, 253402300799400, "9999-12-31T23:59:59Z"),
        (4201807680, 253402300800, 253402300800000, err(*UTC_ERROR_YEAR_10000)),
        (-1057157281, -62135596860, -62135596860000, err(*UTC_ERROR_YEAR_0)),
        (math.inf, err(*INF_ERROR), err(*INF_ERROR), err(*INF_ERROR)),
        (
            -math.inf,
            err(*host_error(int, -math.inf)),
            err(*host_error(int, -math.inf)),
            err(*host_error(int, -math.inf)),
        ),
        ("-inf", err(*host_error(int, -math.inf)), err(*host_error(int, -math.inf)), err(*host_error(int, -math.inf))),
        (1e308, err(*INF_ERROR), err(*INF_ERROR), err(*INF_ERROR)),
        (math.nan, err(*NAN_ERROR), err(*NAN_ERROR), err(*NAN_ERROR)),
        ("nan", err(*NAN_ERROR), err(*NAN_ERROR), err(*NAN_ERROR)),
        (True, err(ValueError, BOOL_ERROR), err(ValueError, BOOL_ERROR), err(ValueError, BOOL_ERROR)),
        (False, err(ValueError, BOOL_ERROR), err(ValueError, BOOL_ERROR), err(ValueError, BOOL_ERROR)),
        (" ", err(ValueError, EMPTY_ERROR), err(ValueError, EMPTY_ERROR), err(ValueError, EMPTY_ERROR)),
        ("abc", err(*host_error(float, "abc")), err(*host_error(float, "abc")), err(*host_error(float, "abc"))),
        (10**400, err(*host_error(float, 10**400)), err(*host_error(float, 10**400)), err(*host_error(float, 10**400))),
    ],
)
def test_conversion_table(kt, keepa_time, seconds, millis, iso):
    for fn, want in (
        (kt.keepa_minutes_to_unix_seconds, seconds),
        (kt.keepa_minutes_to_unix_milliseconds, millis),
        (kt.keepa_minutes_to_utc_iso, iso),
    ):
        if not isinstance(want, tuple):
            want = ("ok", want)
        got = outcome(fn, keepa_time)
        assert same_outcome(got, want), (fn.__name__, got, want)
    if not isinstance(iso, tuple):
        assert len(iso) == 20 and iso.endswith("Z")


def _month_ends():
    """(Keepa minute, ISO text) of the first minute of the first day and the
    last minute of the last day of every month, years 1 to 9999."""
    epoch = date(2011, 1, 1).toordinal()
    for year in range(1, 10000):
        for month in range(1, 13):
            first = (date(year, month, 1).toordinal() - epoch) * 1440
            last_day = calendar.monthrange(year, month)[1]
            last = (date(year, month, last_day).toordinal() - epoch) * 1440 + 1439
            yield first, f"{year:04}-{month:02}-01T00:00:00Z"
            yield last, f"{year:04}-{month:02}-{last_day:02}T23:59:00Z"


@pytest.mark.extension_only
def test_iso_dates_of_every_month():
    iso = kt_module.keepa_minutes_to_utc_iso
    wrong = []
    for minute, want in _month_ends():
        # the in-place arithmetic reads floats and ints of one internal digit
        for given in (float(minute), minute) if abs(minute) < 2**30 else (float(minute),):
            got = iso(given)
            if got != want:
                wrong.append((given, got, want))
    assert not wrong, wrong[:5]


@pytest.mark.extension_only
def test_iso_clock_of_one_day():
    start = (date(2024, 2, 29).toordinal() - date(2011, 1, 1).toordinal()) * 1440
    for minute in range(start, start + 1440):
        for given in (minute, minute + 0.5, minute + 59 / 60, float(minute + 1) - 2**-20):
            assert kt_module.keepa_minutes_to_utc_iso(given) == ref_iso(given), given


def test_large_values_are_not_clamped(kt):
    assert kt.keepa_minutes_to_unix_seconds(1e300) == int((1e300 + OFFSET) * 60)
    assert kt.keepa_minutes_to_unix_milliseconds(-1e300) == int((-1e300 + OFFSET) * 60000)
    with pytest.raises(OverflowError):
        kt.keepa_minutes_to_utc_iso(1e300)


def test_neighbouring_ints_beyond_two_to_the_53(kt):
    a, b = 9007199254740992, 9007199254740993
    assert kt.keepa_minutes_to_unix_seconds(a) == 540431956578299520
    assert kt.keepa_minutes_to_unix_seconds(b) == 540431956578299520
    assert kt.keepa_minutes_to_unix_milliseconds(a) == kt.keepa_minutes_to_unix_milliseconds(b)


def test_milliseconds_parse_themselves(kt):
    def refuse(keepa_time):
        raise AssertionError("the seconds conversion is not used")

    with patched("keepa_minutes_to_unix_seconds", refuse):
        assert kt.keepa_minutes_to_unix_milliseconds(0.999) == 1293840059940


class Recorder:
    """A parse result that records the host operations done on it."""

    def __init__(self, log, product):
        self.log = log
        self.product = product

    def __add__(self, other):
        self.log.append(("add", other))
        return self

    def __radd__(self, other):
        self.log.append(("radd", other))
        return self

    def __mul__(self, other):
        self.log.append(("mul", other))
        return self.product

    def __rmul__(self, other):
        self.log.append(("rmul", other))
        return self.product


@pytest.mark.parametrize(
    "product, expected",
    [
        (7.9, 7),
        (-7.9, -7),
        (Fraction(15, 2), 7),
        (Decimal("-2.5"), -2),
        (IntSub(11), 11),
        (True, 1),
    ],
)
def test_arithmetic_goes_through_host_operations(kt, product, expected):
    log = []
    offset = object()
    with (
        patched("_parse_keepa_time", lambda value: Recorder(log, product)),
        patched("KEEPA_TIME_OFFSET_MINUTES", offset),
    ):
        seconds = kt.keepa_minutes_to_unix_seconds(0)
        millis = kt.keepa_minutes_to_unix_milliseconds(0)
    assert type(seconds) is int and seconds == expected
    assert type(millis) is int and millis == expected
    assert log == [("add", offset), ("mul", 60), ("add", offset), ("mul", 60000)]
    assert all(type(entry[1]) is int for entry in log if entry[0] == "mul")


@pytest.mark.parametrize(
    "parsed",
    [
        5,
        -OFFSET,
        2**30 - 1 - OFFSET,
        -(2**30) + 1 - OFFSET,
        2**30 - OFFSET,
        -(2**30) - OFFSET,
        2**62 - OFFSET,
        -(2**63) - OFFSET,
        2**70,
    ],
)
def test_int_parse_result_is_multiplied_exactly(kt, parsed):
    # a replaced parser that hands back an int: the sum stays an int and the
    # product is exact, whatever its size
    with patched("_parse_keepa_time", lambda value: parsed):
        seconds = kt.keepa_minutes_to_unix_seconds(0)
        millis = kt.keepa_minutes_to_unix_milliseconds(0)
    assert type(seconds) is int and seconds == (parsed + OFFSET) * 60
    assert type(millis) is int and millis == (parsed + OFFSET) * 60000


@pytest.mark.parametrize(
    "offset",
    [
        0,
        1.5,
        Fraction(1, 2),
        Decimal(1),
        IntSub(5),
        True,
        10**30,
        10**400,
        "x",
        None,
        float("nan"),
    ],
)
@pytest.mark.parametrize("keepa_time", [0, 1.25, "3", 2**60])
def test_replaced_offset_goes_through_host_addition(kt, offset, keepa_time):
    def ref_iso(v):
        seconds = int((ref_parse(v) + offset) * 60)
        return datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat().replace("+00:00", "Z")

    for fn, ref in (
        (kt.keepa_minutes_to_unix_seconds, lambda v: int((ref_parse(v) + offset) * 60)),
        (kt.keepa_minutes_to_unix_milliseconds, lambda v: int((ref_parse(v) + offset) * 60000)),
        (kt.keepa_minutes_to_utc_iso, ref_iso),
    ):
        with patched("KEEPA_TIME_OFFSET_MINUTES", offset):
            got = outcome(fn, keepa_time)
        want = outcome(ref, keepa_time)
        assert same_outcome(got, want), (fn.__name__, got, want)


class FakeText:
    def __init__(self, log, result):
        self.log = log
        self.result = result

    def replace(self, *args, **kwargs):
        self.log.append(("replace", args, kwargs))
        return self.result


class FakeStamp:
    def __init__(self, log, result):
        self.log = log
        self.result = result

    def isoformat(self, *args, **kwargs):
        self.log.append(("isoformat", args, kwargs))
        return FakeText(self.log, self.result)


def fake_datetime(log, result):
    class FakeDatetime:
        @staticmethod
        def fromtimestamp(*args, **kwargs):
            log.append(("fromtimestamp", args, kwargs))
            return FakeStamp(log, result)

    return FakeDatetime


@pytest.mark.parametrize(
    "result, message",
    [
        (42, "Expected str, got int"),
        (b"x", "Expected str, got bytes"),
        (MyStr("2011-01-01T00:00:00Z"), "Expected str, got MyStr"),
    ],
)
def test_iso_result_must_be_a_str(kt, result, message):
    log = []
    with patched("datetime", fake_datetime(log, result)):
        with pytest.raises(TypeError) as info:
            kt.keepa_minutes_to_utc_iso(0)
    assert str(info.value) == message
    assert tb_names(info)[-1] == entry("keepa_minutes_to_utc_iso")


def test_iso_calls_and_none_result(kt):
    log = []
    stamp = object()
    utc = object()

    class FakeTimezone:
        pass

    FakeTimezone.utc = utc
    with (
        patched("datetime", fake_datetime(log, None)),
        patched("timezone", FakeTimezone),
        patched("keepa_minutes_to_unix_seconds", lambda keepa_time: stamp),
    ):
        assert kt.keepa_minutes_to_utc_iso(0) is None
    assert log == [
        ("fromtimestamp", (stamp,), {"tz": utc}),
        ("isoformat", (), {}),
        ("replace", ("+00:00", "Z"), {}),
    ]


def test_iso_with_replaced_datetime_classes(kt):
    class ShiftedDatetime(datetime):
        @classmethod
        def fromtimestamp(cls, t, tz=None):
            return datetime.fromtimestamp(t + 3600, tz)

    with patched("datetime", ShiftedDatetime):
        assert kt.keepa_minutes_to_utc_iso(0) == "2011-01-01T01:00:00Z"

    class PlusOne:
        utc = timezone(timedelta(hours=1))

    # only the UTC offset text is replaced
    with patched("timezone", PlusOne):
        assert kt.keepa_minutes_to_utc_iso(0) == "2011-01-01T01:00:00+01:00"

    # a seconds result with a fraction shows it; "+00:00" is replaced everywhere
    with patched("keepa_minutes_to_unix_seconds", lambda keepa_time: 0.5):
        assert kt.keepa_minutes_to_utc_iso(0) == "1970-01-01T00:00:00.500000Z"
    assert kt.keepa_minutes_to_utc_iso(0) == "2011-01-01T00:00:00Z"


# --- agreement with the host's own arithmetic ----------------------------------

WHITESPACE = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000"
DIGIT_SETS = [
    "0123456789",
    "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
    "\u0966\u0967\u0968\u0969\u096a\u096b\u096c\u096d\u096e\u096f",
    "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19",
]


@st.composite
def digit_runs(draw, min_size=1, max_size=25, long=True):
    digits = draw(st.sampled_from(DIGIT_SETS + ["0123456789"] * 4))
    size = draw(st.integers(min_size, max_size))
    if long and draw(st.integers(0, 9)) == 0:
        size = 400
    run = draw(st.text(alphabet=digits, min_size=size, max_size=size))
    if draw(st.booleans()) and len(run) > 1:
        # single underscores between digits
        cut = draw(st.integers(1, len(run) - 1))
        run = run[:cut] + "_" + run[cut:]
    return run


@st.composite
def numeric_texts(draw):
    sign = draw(st.sampled_from(["", "+", "-"]))
    kind = draw(st.sampled_from(["int", "frac", "exp", "word", "lead_dot", "trail_dot"]))
    if kind == "word":
        word = draw(st.sampled_from(["inf", "infinity", "nan"]))
        body = "".join(c.upper() if draw(st.booleans()) else c for c in word)
    else:
        body = draw(digit_runs())
        if kind == "frac":
            body += "." + draw(digit_runs())
        elif kind == "lead_dot":
            body = "." + body
        elif kind == "trail_dot":
            body += "."
        if kind == "exp" or draw(st.booleans()):
            body += draw(st.sampled_from("eE")) + draw(st.sampled_from(["", "+", "-"]))
            body += draw(digit_runs(max_size=4, long=False))
    lead = draw(st.text(alphabet=WHITESPACE, max_size=3))
    trail = draw(st.text(alphabet=WHITESPACE, max_size=3))
    return lead + sign + body + trail


near_texts = st.text(alphabet="0123456789_.eE+-naifty \t\u3000\u0661x", max_size=12)

keepa_values = st.one_of(
    st.floats(),
    st.integers(),
    st.integers(min_value=-(2**1100), max_value=2**1100),
    st.floats(-5e9, 5e9),
    st.integers(-1_100_000_000, 4_300_000_000),
    numeric_texts(),
    near_texts,
    st.text(max_size=8),
    st.floats(-5e9, 5e9).map(repr),
)


def ref_parse(value):
    if isinstance(value, bool):
        raise ValueError(BOOL_ERROR)
    if isinstance(value, (int, float)):
        return float(value)
    text = (value if type(value) is str else str(value)).strip()
    if not text:
        raise ValueError(EMPTY_ERROR)
    return float(text)


def ref_seconds(value):
    return int((ref_parse(value) + OFFSET) * 60)


def ref_millis(value):
    return int((ref_parse(value) + OFFSET) * 60000)


def ref_iso(value):
    seconds = ref_seconds(value)
    return datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat().replace("+00:00", "Z")


property_settings = settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@property_settings
@given(keepa_values)
@example("\u0661\u0662")
@example(" -1_2.5e-0_1 ")
@example("9" * 400)
@example("0." + "0" * 400 + "1")
@example("1" + "0" * 308)
@example("-nan")
@example(9007199254740993)
@example(-0.0)
@example(5e-324)
def test_matches_host_arithmetic(value):
    kt = kt_module
    for fn, ref in (
        (kt._parse_keepa_time, ref_parse),
        (kt.keepa_minutes_to_unix_seconds, ref_seconds),
        (kt.keepa_minutes_to_unix_milliseconds, ref_millis),
        (kt.keepa_minutes_to_utc_iso, ref_iso),
    ):
        got, want = outcome(fn, value), outcome(ref, value)
        assert same_outcome(got, want), (fn.__name__, value, got, want)
