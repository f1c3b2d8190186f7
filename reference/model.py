"""Pure-Python model of zelvik.keepa.time.

The ten functions as plain Python code, with the same names, parameters,
annotations and behaviour as the extension module: the code a user would
write without the extension. The benchmark measures the module against it,
and the fuzz tests use it as the reference.

Every function reaches the others and the constants through the module
globals at call time, so replacing an attribute of this module changes the
behaviour of the next call, as it does for the extension.

Run ``python reference/model.py`` for a self-check on known results.
"""

import ctypes
import sys
from datetime import datetime, timezone
from typing import Any

KEEPA_TIME_OFFSET_MINUTES = 21564000

_SKIP_TIME_KEYS = {
    "timestamp",
    "requesttime",
    "processingtimeinms",
    "refillin",
    "refillrate",
    "tokensleft",
    "tokensconsumed",
}

_EXACT_TIME_KEYS = {
    "lastupdate",
    "lastpricechange",
    "lastratingupdate",
    "laststockupdate",
    "lastoffersupdate",
    "tracking since",
    "trackingsince",
    "listedsince",
    "lastseen",
}


def keepa_minutes_to_unix_seconds(keepa_time: "int | float | str") -> "int":
    """Convert Keepa time minutes to a UTC Unix timestamp in seconds."""
    return int((_parse_keepa_time(keepa_time) + KEEPA_TIME_OFFSET_MINUTES) * 60)


def keepa_minutes_to_unix_milliseconds(keepa_time: "int | float | str") -> "int":
    """Convert Keepa time minutes to a UTC Unix timestamp in milliseconds."""
    return int((_parse_keepa_time(keepa_time) + KEEPA_TIME_OFFSET_MINUTES) * 60000)


def keepa_minutes_to_utc_iso(keepa_time: "int | float | str") -> "str":
    """Convert Keepa time minutes to an ISO-8601 UTC string."""
    seconds = keepa_minutes_to_unix_seconds(keepa_time)
    result = datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat().replace("+00:00", "Z")
    # The result is declared as str: anything else but None is refused (only
    # reachable when datetime or timezone was replaced in the namespace).
    if result is not None and type(result) is not str:
        raise TypeError(f"Expected str, got {_type_name(type(result))}")
    return result


def add_keepa_time_conversions(value: "Any") -> "Any":
    """Return a copy with derived UTC fields for common Keepa time values.

    The original values are preserved. Raw Keepa payloads should remain stored
    separately for exact backend comparison.
    """
    if isinstance(value, list):
        # An exact list is read by index against its current length (what the
        # list iterator does); a subclass goes through its own iterator.
        return [add_keepa_time_conversions(item) for item in value]
    if isinstance(value, dict):
        converted = {}
        if type(value) is dict:
            # The dict's own iteration compares the size before every step and
            # raises "dictionary changed size during iteration".
            entries = value.items()
        else:
            entries = map(_unpack_entry, value.items())
        for key, item in entries:
            converted[key] = add_keepa_time_conversions(item)
            if _should_convert_scalar_key(key, item):
                converted[f"{key}UnixSeconds"] = keepa_minutes_to_unix_seconds(item)
                converted[f"{key}UnixMilliseconds"] = keepa_minutes_to_unix_milliseconds(item)
                converted[f"{key}Utc"] = keepa_minutes_to_utc_iso(item)
            elif key == "csv" and _looks_like_csv(item):
                converted["csvUnixSeconds"] = [_convert_pair_series(series) for series in item]
        return converted
    return value


def _parse_keepa_time(value: "int | float | str") -> "float":
    # A bool is refused before the number test, since bool is an int.
    if isinstance(value, bool):
        raise ValueError("Keepa time cannot be a boolean")
    if isinstance(value, (int, float)):
        return float(value)
    text = str(value).strip()
    if not text:
        raise ValueError("Keepa time cannot be empty")
    return float(text)


def _should_convert_scalar_key(key: "str", value: "Any") -> "bool":
    if type(key) is not str:
        tail = ". Subclasses of built-in types are rejected for this argument" if isinstance(key, str) else ""
        raise TypeError(
            f"Argument 'key' has incorrect type (expected str, got {_type_name(type(key))}){tail}"
        )
    if not _is_keepa_minute_value(value):
        return False
    normalized = key.replace("_", "").replace("-", "").lower()
    if normalized in _SKIP_TIME_KEYS:
        return False
    if normalized in _EXACT_TIME_KEYS:
        return True
    if normalized.endswith("lastseen"):
        return True
    return normalized.endswith("lastupdate")


def _is_keepa_minute_value(value: "Any") -> "bool":
    if isinstance(value, bool):
        return False
    try:
        parsed = _parse_keepa_time(value)
    except (TypeError, ValueError):
        return False
    if not 0 <= parsed:
        return False
    return parsed <= 20000000


def _looks_like_csv(value: "Any") -> "bool":
    if not isinstance(value, list):
        return False
    for item in value:
        if _looks_like_pair_series(item):
            return True
    return False


def _looks_like_pair_series(value: "Any") -> "bool":
    if not isinstance(value, list):
        return False
    if len(value) < 2:
        return False
    if len(value) % 2 != 0:
        return False
    return _is_keepa_minute_value(value[0])


def _convert_pair_series(series: "Any") -> "Any":
    if not _looks_like_pair_series(series):
        return series
    converted = []
    for index, item in enumerate(series):
        if index % 2 == 1:
            converted.append(item)
        elif _is_keepa_minute_value(item):
            converted.append(keepa_minutes_to_unix_seconds(item))
        else:
            converted.append(item)
    return converted


# Helpers below are not part of the module's namespace; they give the errors
# the exact wording of the extension.

def _unpack_entry(entry):
    """Split one entry of a dict subclass's items() into key and value."""
    if type(entry) is tuple:
        size = len(entry)
        if size == 2:
            return entry
        if size > 2:
            raise ValueError("too many values to unpack (expected 2)")
        raise ValueError(f"need more than {size} value{'' if size == 1 else 's'} to unpack")
    try:
        iterator = iter(entry)
    except TypeError:
        cls = type(entry)
        if getattr(cls, "__iter__", None) is None and not hasattr(cls, "__getitem__"):
            raise TypeError(f"cannot unpack non-iterable {_type_name(cls)} object") from None
        raise
    try:
        key = next(iterator)
    except StopIteration:
        raise ValueError("need more than 0 values to unpack") from None
    try:
        item = next(iterator)
    except StopIteration:
        raise ValueError("need more than 1 value to unpack") from None
    for _ in iterator:
        raise ValueError("too many values to unpack (expected 2)")
    return key, item


# The C-level name of a type (tp_name), as the extension's messages print it:
# a class statement gives the bare name, a type defined in C usually carries
# its module ("datetime.datetime"). Read straight from the type object.
_TP_NAME_OFFSET = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)


def _tp_name_raw(cls):
    raw = ctypes.c_char_p.from_address(id(cls) + _TP_NAME_OFFSET).value
    return raw[:200].decode("utf-8", "replace")


def _tp_name_fallback(cls):
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # heap type or builtin
        return cls.__name__[:200]
    return f"{cls.__module__}.{cls.__name__}"[:200]


_tp_name_ok = False
if sys.implementation.name == "cpython":
    try:
        _tp_name_ok = _tp_name_raw(int) == "int" and _tp_name_raw(datetime) == "datetime.datetime"
    except Exception:  # pragma: no cover - unusual interpreter layout
        pass

_type_name = _tp_name_raw if _tp_name_ok else _tp_name_fallback


# ---------------------------------------------------------------- self-check

def _self_check():
    import copy
    import math

    conversions = [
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
        (4201807679.99, 253402300799, 253402300799400, "9999-12-31T23:59:59Z"),
        (4201807680, 253402300800, 253402300800000, ValueError),
        (math.inf, OverflowError, OverflowError, OverflowError),
        (math.nan, ValueError, ValueError, ValueError),
        (True, ValueError, ValueError, ValueError),
    ]
    functions = (keepa_minutes_to_unix_seconds, keepa_minutes_to_unix_milliseconds, keepa_minutes_to_utc_iso)
    for keepa_time, *expected in conversions:
        for function, want in zip(functions, expected):
            if isinstance(want, type):
                try:
                    got = function(keepa_time)
                except want:
                    continue
                raise AssertionError(f"{function.__name__}({keepa_time!r}) gave {got!r}, expected {want.__name__}")
            got = function(keepa_time)
            assert got == want and type(got) is type(want), (function.__name__, keepa_time, got, want)
    try:
        keepa_minutes_to_unix_seconds(True)
    except ValueError as error:
        assert str(error) == "Keepa time cannot be a boolean"
    assert keepa_minutes_to_unix_seconds(9007199254740992) == keepa_minutes_to_unix_seconds(9007199254740993) \
        == 540431956578299520

    # Pair-series conversion.
    series = [7000000, 1999, 7000060.5, -1, " 7000120 ", 2599, -1, 2499, 20000001, 3000]
    before = list(series)
    result = _convert_pair_series(series)
    assert result == [1713840000, 1999, 1713843630, -1, 1713847200, 2599, -1, 2499, 20000001, 3000], result
    assert series == before and result is not series
    for position in (1, 3, 5, 6, 7, 8, 9):
        assert result[position] is series[position], position
    for unchanged in ([25000000, 1], [7000000, 1, 7000060], (7000000, 1), None, []):
        assert _convert_pair_series(unchanged) is unchanged, unchanged

    # Enrichment walk.
    pair, odd = [6900000, 1999, 6950000, 1899], [1, 2, 3]
    payload = {
        "lastUpdate": 7000000,
        "trackingSince": "6500000",
        "last_price_change": 6999000.5,
        "timestamp": 7000000,
        "nested": [{"lastSeen": 6999000, "count": 1}],
        "csv": [pair, None, odd],
    }
    snapshot = copy.deepcopy(payload)
    result = add_keepa_time_conversions(payload)
    expected = [
        ("lastUpdate", 7000000),
        ("lastUpdateUnixSeconds", 1713840000),
        ("lastUpdateUnixMilliseconds", 1713840000000),
        ("lastUpdateUtc", "2024-04-23T02:40:00Z"),
        ("trackingSince", "6500000"),
        ("trackingSinceUnixSeconds", 1683840000),
        ("trackingSinceUnixMilliseconds", 1683840000000),
        ("trackingSinceUtc", "2023-05-11T21:20:00Z"),
        ("last_price_change", 6999000.5),
        ("last_price_changeUnixSeconds", 1713780030),
        ("last_price_changeUnixMilliseconds", 1713780030000),
        ("last_price_changeUtc", "2024-04-22T10:00:30Z"),
        ("timestamp", 7000000),
        ("nested", [{
            "lastSeen": 6999000,
            "lastSeenUnixSeconds": 1713780000,
            "lastSeenUnixMilliseconds": 1713780000000,
            "lastSeenUtc": "2024-04-22T10:00:00Z",
            "count": 1,
        }]),
        ("csv", [[6900000, 1999, 6950000, 1899], None, [1, 2, 3]]),
        ("csvUnixSeconds", [[1707840000, 1999, 1710840000, 1899], None, [1, 2, 3]]),
    ]
    assert list(result.items()) == expected, list(result.items())
    assert list(result["nested"][0]) == list(expected[13][1][0])
    assert payload == snapshot
    assert result["trackingSince"] is payload["trackingSince"]
    assert result["csv"] is not payload["csv"] and result["csv"][0] is not pair and result["csv"][2] is not odd
    assert result["csvUnixSeconds"][2] is odd and result["csvUnixSeconds"][0] is not pair
    assert result["nested"] is not payload["nested"] and result["nested"][0] is not payload["nested"][0]

    # Later assignment wins, first insertion keeps the place.
    got = add_keepa_time_conversions({"lastUpdateUnixSeconds": 5, "lastUpdate": 7000000})
    assert list(got.items())[:2] == [("lastUpdateUnixSeconds", 1713840000), ("lastUpdate", 7000000)], got
    got = add_keepa_time_conversions({"lastUpdate": 7000000, "lastUpdateUnixSeconds": 5})
    assert list(got.items())[1] == ("lastUpdateUnixSeconds", 5), got

    # Error wording.
    class MyStr(str):
        pass

    def error_of(call, *args):
        try:
            call(*args)
        except Exception as error:  # noqa: BLE001 - the message is what is checked
            return type(error), str(error)
        raise AssertionError(f"{call.__name__}{args!r} did not raise")

    assert error_of(_should_convert_scalar_key, 5, 1) == (
        TypeError, "Argument 'key' has incorrect type (expected str, got int)")
    assert error_of(_should_convert_scalar_key, None, 1) == (
        TypeError, "Argument 'key' has incorrect type (expected str, got NoneType)")
    assert error_of(_should_convert_scalar_key, MyStr("lastUpdate"), 7000000) == (
        TypeError, "Argument 'key' has incorrect type (expected str, got MyStr). "
                   "Subclasses of built-in types are rejected for this argument")
    assert error_of(_should_convert_scalar_key, datetime(2020, 1, 1), 1)[1].endswith("got datetime.datetime)")
    assert error_of(add_keepa_time_conversions, {"a": {1: 2}}) == (
        TypeError, "Argument 'key' has incorrect type (expected str, got int)")
    assert error_of(add_keepa_time_conversions, {"a": 10 ** 400})[0] is OverflowError

    class Items(dict):
        def __init__(self, entries):
            super().__init__()
            self.entries = entries

        def items(self):
            return self.entries

    for entries, want in [
        ([("a", 1, 2)], (ValueError, "too many values to unpack (expected 2)")),
        ([("a",)], (ValueError, "need more than 1 value to unpack")),
        ([()], (ValueError, "need more than 0 values to unpack")),
        (["abc"], (ValueError, "too many values to unpack (expected 2)")),
        (["a"], (ValueError, "need more than 1 value to unpack")),
        ([""], (ValueError, "need more than 0 values to unpack")),
        ([5], (TypeError, "cannot unpack non-iterable int object")),
    ]:
        assert error_of(add_keepa_time_conversions, Items(entries)) == want, entries
    assert add_keepa_time_conversions(Items([["lastSeen", 7000000]])) == {
        "lastSeen": 7000000, "lastSeenUnixSeconds": 1713840000,
        "lastSeenUnixMilliseconds": 1713840000000, "lastSeenUtc": "2024-04-23T02:40:00Z"}

    grow = {"a": 1, "b": 2}

    def growing(key, item):
        grow["c"] = 3
        return False

    globals()["_should_convert_scalar_key"], saved = growing, _should_convert_scalar_key
    try:
        assert error_of(add_keepa_time_conversions, grow) == (
            RuntimeError, "dictionary changed size during iteration")
    finally:
        globals()["_should_convert_scalar_key"] = saved

    print("model self-check passed")


if __name__ == "__main__":
    _self_check()
