"""Keepa time minutes conversion helpers.

Keepa stores many timestamps as minutes since its own epoch. Convert them to
UTC Unix epoch values with:

seconds = (keepa_time + 21564000) * 60
milliseconds = (keepa_time + 21564000) * 60000
"""

from typing import Any, Final

KEEPA_TIME_OFFSET_MINUTES: Final = 21564000

def keepa_minutes_to_unix_seconds(keepa_time: int | float | str) -> int:
    """Convert Keepa time minutes to a UTC Unix timestamp in seconds."""

def keepa_minutes_to_unix_milliseconds(keepa_time: int | float | str) -> int:
    """Convert Keepa time minutes to a UTC Unix timestamp in milliseconds."""

def keepa_minutes_to_utc_iso(keepa_time: int | float | str) -> str:
    """Convert Keepa time minutes to an ISO-8601 UTC string."""

def add_keepa_time_conversions(value: Any) -> Any:
    """Return a copy with derived UTC fields for common Keepa time values.

    The original values are preserved. Raw Keepa payloads should remain stored
    separately for exact backend comparison.
    """
