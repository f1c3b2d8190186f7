"""Hostile payloads and a hostile namespace: Python exceptions or the defined
result, never a crash, a hang or a leak.

Cases that could take the interpreter down (deep recursion under a raised
recursion limit, small thread stacks) run in a child interpreter.
"""

import decimal
import fractions
import math

import pytest

from support import MyStr, err, membership_error, outcome
from support.interpreters import run_python
from support.leaks import assert_no_leak
from support.namespace import patched

import zelvik.keepa.time as kt

T = 7000000  # 2024-04-23T02:40:00Z
T_SECONDS = 1713840000
T_ISO = "2024-04-23T02:40:00Z"


# --- recursion under a raised limit -----------------------------------------------------


def test_a_million_levels_with_a_raised_limit_end_in_recursion_error():
    out = run_python(
        timeout=300,
        code="""
        import sys, threading
        import zelvik.keepa.time as kt

        sys.setrecursionlimit(10**6)
        deep_list, deep_dict = 1, 1
        for _ in range(10**6):
            deep_list = [deep_list]
            deep_dict = {"k": deep_dict}
        looped = {"lastSeen": 7000000}
        looped["self"] = [looped]

        def outcome(payload):
            try:
                kt.add_keepa_time_conversions(payload)
            except RecursionError:
                return "RecursionError"
            return "returned"

        print(outcome(deep_list), outcome(deep_dict), outcome(looped))
        # Threads with stacks far smaller and larger than the main one, one
        # after the other: a large stack, once freed, makes room for the next
        # ones, so that a later thread can get the same thread id and an
        # address range inside the old stack, with a smaller stack of its own.
        seen = []
        def worker():
            seen.append(outcome(deep_list))
        MiB = 1 << 20
        small = 256 << 10
        sizes = [256 * MiB, small, 32 * MiB, small, 64 * MiB, small, 128 * MiB] * 2
        sizes += [MiB, small, 256 * MiB, small, 8 * MiB, small, 128 * MiB]
        for size in sizes:
            threading.stack_size(size)
            t = threading.Thread(target=worker)
            t.start()
            t.join()
        # and side by side
        threads = []
        for size in sizes[:10]:
            threading.stack_size(size)
            threads.append(threading.Thread(target=worker))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(seen), sorted(set(seen)))
        print(kt.add_keepa_time_conversions({"lastSeen": 7000000})["lastSeenUtc"])
    """,
    )
    assert out.splitlines() == [
        "RecursionError RecursionError RecursionError",
        "31 ['RecursionError']",
        T_ISO,
    ]


def test_moderate_depth_under_a_raised_limit_ends_in_a_result_or_recursion_error():
    # below the C stack bound the walk must return the full copy (3000
    # levels are below it in every build: under the sanitizers a level takes
    # about five times the stack, and the bound is near 5000 levels there)
    out = run_python(
        timeout=300,
        code="""
        import sys
        import zelvik.keepa.time as kt

        sys.setrecursionlimit(10**6)
        for depth in (3000, 20000, 100000):
            payload = {"lastSeen": 7000000}
            for _ in range(depth):
                payload = [payload]
            try:
                node = kt.add_keepa_time_conversions(payload)
            except RecursionError:
                print(depth, "RecursionError")
                continue
            for _ in range(depth):
                node = node[0]
            print(depth, node["lastSeenUtc"])
    """,
    )
    lines = out.splitlines()
    assert lines[0] == "3000 " + T_ISO
    assert all(line.endswith((T_ISO, "RecursionError")) for line in lines) and len(lines) == 3


# --- module globals rebound to objects of odd types -------------------------------------


class Offset:
    """An offset that takes part in the arithmetic through its own operators."""

    def __radd__(self, other):
        return OffsetSum()


class OffsetSum:
    def __mul__(self, factor):
        return 7.9 if factor == 60 else 12


def expected_seconds(offset, value=1.0):
    """The outcome of (parsed + offset) * 60, made an int, in Python."""
    return outcome(lambda: int((value + offset) * 60))


@pytest.mark.parametrize(
    "offset",
    [
        0,
        -1,
        0.5,
        10**20,
        10**400,
        True,
        None,
        "x",
        decimal.Decimal(1),
        fractions.Fraction(1, 2),
        math.nan,
        math.inf,
        Offset(),
        [1],
    ],
    ids=repr,
)
def test_offset_rebound(offset):
    want = expected_seconds(offset)
    with patched("KEEPA_TIME_OFFSET_MINUTES", offset):
        got = outcome(kt.keepa_minutes_to_unix_seconds, 1)
        assert got == want
        if want[0] == "ok":
            assert type(got[1]) is int
        assert_no_leak(lambda: outcome(kt.add_keepa_time_conversions, {"lastSeen": 1, "csv": [[1, 2]]}))


class Contains:
    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, key):
        if isinstance(self.answer, type):
            raise self.answer("no membership")
        return self.answer


@pytest.mark.parametrize(
    "name, keys, key, expected",
    [
        ("_SKIP_TIME_KEYS", ["lastupdate"], "lastUpdate", False),
        ("_SKIP_TIME_KEYS", frozenset(), "timestamp", False),
        ("_SKIP_TIME_KEYS", {"lastseen": 1}, "lastSeen", False),
        ("_SKIP_TIME_KEYS", "xlastupdatex", "lastUpdate", False),  # 'in' of a str: substring
        ("_SKIP_TIME_KEYS", Contains(0), "lastUpdate", True),
        ("_EXACT_TIME_KEYS", ("count",), "count", True),
        ("_EXACT_TIME_KEYS", Contains([1]), "count", True),  # any true object counts
        ("_EXACT_TIME_KEYS", set(), "lastSeen", True),  # the suffix rule remains
        ("_SKIP_TIME_KEYS", None, "lastUpdate", (TypeError, membership_error(None))),
        ("_EXACT_TIME_KEYS", 5, "count", (TypeError, membership_error(5))),
        ("_SKIP_TIME_KEYS", Contains(LookupError), "lastUpdate", (LookupError, "no membership")),
        ("_EXACT_TIME_KEYS", Contains(MemoryError), "x", (MemoryError, "no membership")),
    ],
)
def test_key_sets_rebound(name, keys, key, expected):
    with patched(name, keys):
        for _ in range(2):  # the second call runs on the cached lookup
            if isinstance(expected, tuple):
                with pytest.raises(expected[0]) as info:
                    kt._should_convert_scalar_key(key, T)
                assert str(info.value) == expected[1]
                with pytest.raises(expected[0]):
                    kt.add_keepa_time_conversions([{key: T}])
            else:
                assert kt._should_convert_scalar_key(key, T) is expected
    # the module's own sets are back in force
    assert kt._should_convert_scalar_key("timestamp", T) is False


class FakeText:
    """What a fake datetime's isoformat returns; replace() gives `result`."""

    def __init__(self, result):
        self.result = result

    def replace(self, old, new):
        if isinstance(self.result, type):
            raise self.result("replace")
        return self.result


class FakeMoment:
    def __init__(self, text):
        self.text = text

    def isoformat(self):
        return self.text


def fake_datetime(make):
    class FakeDatetime:
        @staticmethod
        def fromtimestamp(seconds, tz):
            return make(seconds, tz)

    return FakeDatetime


@pytest.mark.parametrize(
    "name, fake, expected",
    [
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(f"{s}+00:00")), str(T_SECONDS) + "Z"),
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(f"{s}{tz}")), f"{T_SECONDS}UTC"),
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(FakeText("free text"))), "free text"),
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(FakeText(None))), None),
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(FakeText(5))), err(TypeError, "Expected str, got int")),
        (
            "datetime",
            fake_datetime(lambda s, tz: FakeMoment(FakeText(MyStr("x")))),
            err(TypeError, "Expected str, got MyStr"),
        ),
        ("datetime", fake_datetime(lambda s, tz: FakeMoment(FakeText(KeyError))), err(KeyError, "'replace'")),
        ("datetime", fake_datetime(lambda s, tz: 1 / 0), err(ZeroDivisionError, "division by zero")),
        ("datetime", None, err(AttributeError, "'NoneType' object has no attribute 'fromtimestamp'")),
        (
            "timezone",
            type("TZ", (), {"utc": "utc"}),
            err(TypeError, "tzinfo argument must be None or of a tzinfo subclass, not type 'str'"),
        ),
        ("timezone", 5, err(AttributeError, "'int' object has no attribute 'utc'")),
    ],
)
def test_datetime_replaced_by_a_fake(name, fake, expected):
    def run():
        iso = outcome(kt.keepa_minutes_to_utc_iso, T)
        walked = outcome(kt.add_keepa_time_conversions, {"lastSeen": T})
        if isinstance(expected, tuple):  # an error
            assert iso == walked == expected
        else:
            assert iso == ("ok", expected) and walked[1]["lastSeenUtc"] == expected

    with patched(name, fake):
        run()
        assert_no_leak(run)
    assert kt.keepa_minutes_to_utc_iso(T) == T_ISO


def test_functions_rebound_to_odd_callables():
    walk = kt.add_keepa_time_conversions
    with patched("_parse_keepa_time", len):
        # len("7000000") is 7, a plausible Keepa time
        assert kt.keepa_minutes_to_unix_seconds("7000000") == (7 + 21564000) * 60
        with pytest.raises(TypeError, match="has no len"):
            kt.keepa_minutes_to_unix_seconds(5)
        assert kt._is_keepa_minute_value(5) is False
    with patched("_is_keepa_minute_value", 5):
        with pytest.raises(TypeError, match="'int' object is not callable"):
            walk({"lastSeen": T})
    with patched("add_keepa_time_conversions", None):
        # the recursion goes through the rebound name, an empty list does not recurse
        assert walk([]) == []
        with pytest.raises(TypeError, match="'NoneType' object is not callable"):
            walk([1])
