"""Typed use of zelvik.keepa, as a caller writes it (type-checked, not run)."""

import json
from collections import OrderedDict
from decimal import Decimal
from fractions import Fraction
from typing import Any, TypedDict

from typing_extensions import assert_type

import zelvik.keepa.time as kt
from zelvik.keepa import format_path, locate_failure
from zelvik.keepa.time import add_keepa_time_conversions, keepa_minutes_to_utc_iso

assert_type(kt.keepa_minutes_to_unix_seconds(7000000), int)
assert_type(kt.keepa_minutes_to_unix_milliseconds(7000000.5), int)
assert_type(keepa_minutes_to_utc_iso("7000000"), str)
assert_type(kt.keepa_minutes_to_unix_seconds(keepa_time=" 7000000 "), int)


class Minutes:
    """A number type of a caller's own, as numpy's scalars are."""

    def __float__(self) -> float:
        return 7000000.0


class Count:
    def __index__(self) -> int:
        return 7000000


# Numbers of other types convert at run time, and type-check.
assert_type(kt.keepa_minutes_to_unix_seconds(Decimal("7000000.5")), int)
assert_type(kt.keepa_minutes_to_unix_seconds(Fraction(7000001, 2)), int)
assert_type(kt.keepa_minutes_to_utc_iso(Minutes()), str)
assert_type(kt.keepa_minutes_to_utc_iso(Count()), str)

# The enrichment gives a dict for a dict, a list for a list, anything else back.
assert_type(add_keepa_time_conversions({"lastUpdate": 7000000}), dict[str, Any])
assert_type(add_keepa_time_conversions([{"lastSeen": 7000000}]), list[Any])
assert_type(add_keepa_time_conversions("7000000"), str)
assert_type(add_keepa_time_conversions(None), None)


class Product(TypedDict):
    asin: str
    lastUpdate: int


# A decoded document is Any, and comes back as Any (not unknown); a TypedDict,
# a dict subclass or a mapping comes back as the new dict it becomes.
def enrich_text(raw: bytes, product: Product, ordered: "OrderedDict[str, int]") -> None:
    assert_type(add_keepa_time_conversions(json.loads(raw)), Any)
    enriched = add_keepa_time_conversions(json.loads(raw))
    print(enriched["lastUpdateUtc"])
    assert_type(add_keepa_time_conversions(product), dict[str, Any])
    assert_type(add_keepa_time_conversions(ordered), dict[str, Any])


# The attributes callers may change.
offset: int = kt.KEEPA_TIME_OFFSET_MINUTES
epoch_seconds: int = offset * 60
kt.KEEPA_TIME_OFFSET_MINUTES = offset
kt._SKIP_TIME_KEYS.add("pollingtime")  # pyright: ignore[reportPrivateUsage]
kt._EXACT_TIME_KEYS.discard("lastseen")  # pyright: ignore[reportPrivateUsage]


def first_seen(product: dict[str, Any]) -> str:
    return keepa_minutes_to_utc_iso(product["trackingSince"])


def enrich_all(products: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [add_keepa_time_conversions(product) for product in products]


def newest(products: list[dict[str, Any]]) -> int:
    return max(kt.keepa_minutes_to_unix_seconds(p["lastUpdate"]) for p in products)


def explain(payload: dict[str, Any]) -> str:
    found = locate_failure(payload)
    if found is None:
        return "fine"
    path, error = found
    assert_type(path, tuple[str | int, ...])
    assert_type(error, Exception)
    return f"{format_path(path)}: {error}"


def enrich(payload: dict[str, Any]) -> dict[str, Any]:
    """The README's wrapper that names the place of a failure, typed."""
    try:
        return kt.add_keepa_time_conversions(payload)
    except Exception as error:
        found = locate_failure(payload)
        where = format_path(found[0]) if found else "?"
        raise ValueError(f"enrichment refused the value at {where}: {error!r}") from error
