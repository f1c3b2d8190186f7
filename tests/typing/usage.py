"""Typed use of zelvik.keepa.time, as a caller writes it (mypy --strict, not run)."""

from typing import Any

from typing_extensions import assert_type

import zelvik.keepa.time as kt
from zelvik.keepa.time import add_keepa_time_conversions, keepa_minutes_to_utc_iso

assert_type(kt.keepa_minutes_to_unix_seconds(7000000), int)
assert_type(kt.keepa_minutes_to_unix_milliseconds(7000000.5), int)
assert_type(keepa_minutes_to_utc_iso("7000000"), str)
assert_type(kt.keepa_minutes_to_unix_seconds(keepa_time=" 7000000 "), int)

offset: int = kt.KEEPA_TIME_OFFSET_MINUTES
epoch_seconds: int = offset * 60


def first_seen(product: dict[str, Any]) -> str:
    return keepa_minutes_to_utc_iso(product["trackingSince"])


def enrich_all(products: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [add_keepa_time_conversions(product) for product in products]


def newest(products: list[dict[str, Any]]) -> int:
    return max(kt.keepa_minutes_to_unix_seconds(p["lastUpdate"]) for p in products)
