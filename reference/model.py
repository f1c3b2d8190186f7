"""Pure-Python model of zelvik.keepa.time.

The ten functions as plain Python code, with the same names, parameters,
annotations and behaviour as the extension module: the code a user would
write without the extension. The benchmark measures the module against it,
and the fuzz target uses it as the reference; the test tables of conversion,
key rules, series and walk run against it as they run against the extension
(tests/conftest.py), which is what proves it.

Every function reaches the others and the constants through the module
globals at call time, so replacing an attribute of this module changes the
behaviour of the next call, as it does for the extension.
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
            # raises "dictionary changed size during iteration". Unlike the
            # module, which reads on, it also refuses a key replaced by another
            # at the same size ("dictionary keys changed during iteration"):
            # the one known difference, which the fuzz target tolerates.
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
        raise TypeError(f"Argument 'key' has incorrect type (expected str, got {_type_name(type(key))}){tail}")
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
    iterator = iter(entry)  # a value that is not iterable: the interpreter's own error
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
