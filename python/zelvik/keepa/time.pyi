"""Keepa time minutes conversion helpers.

Keepa stores many timestamps as minutes since its own epoch. Convert them to
UTC Unix epoch values with:

seconds = (keepa_time + 21564000) * 60
milliseconds = (keepa_time + 21564000) * 60000
"""

from collections.abc import Mapping
from typing import Any, NoReturn, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, overload

_T = TypeVar("_T")

# What the conversions read: numbers (int, float, their subclasses, and
# anything float() converts, such as Decimal or numpy scalars) and numeric
# text. Other values are read through their str() at run time.
_KeepaTime: TypeAlias = SupportsFloat | SupportsIndex | str

# Module attributes that callers may change; every function reads them at
# each call.
KEEPA_TIME_OFFSET_MINUTES: int
_SKIP_TIME_KEYS: set[str]
_EXACT_TIME_KEYS: set[str]

def keepa_minutes_to_unix_seconds(keepa_time: _KeepaTime) -> int:
    """Convert Keepa time minutes to a UTC Unix timestamp in seconds."""

def keepa_minutes_to_unix_milliseconds(keepa_time: _KeepaTime) -> int:
    """Convert Keepa time minutes to a UTC Unix timestamp in milliseconds."""

def keepa_minutes_to_utc_iso(keepa_time: _KeepaTime) -> str:
    """Convert Keepa time minutes to an ISO-8601 UTC string."""

# The enrichment gives a new dict for any dict (a TypedDict, a subclass, a
# mapping that is a dict at run time), a new list for a list, and anything
# else back as it is. The first overload takes only a value of unknown type
# (such as json.loads() returns), so that it comes back as Any: without it an
# Any argument matches overloads of different results, and pyright makes the
# result Unknown.
@overload
def add_keepa_time_conversions(value: NoReturn) -> Any:
    """Return a copy with derived UTC fields for common Keepa time values.

    The original values are preserved. Raw Keepa payloads should remain stored
    separately for exact backend comparison.
    """

@overload
def add_keepa_time_conversions(value: dict[Any, Any]) -> dict[str, Any]: ...
@overload
def add_keepa_time_conversions(value: list[Any]) -> list[Any]: ...
@overload
def add_keepa_time_conversions(value: Mapping[Any, Any]) -> dict[str, Any]: ...
@overload
def add_keepa_time_conversions(value: _T) -> _T: ...
