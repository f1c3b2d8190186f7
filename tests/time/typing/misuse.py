"""Code the type checkers must refuse: each marked line ends in the error code
that mypy reports there, and pyright reports an error on the same lines
(except where marked as mypy only)."""

from typing import TypedDict

import zelvik.keepa.time as kt
from zelvik.keepa import locate_failure

kt.keepa_minutes_to_unix_seconds([7000000, 7000060])  # error: arg-type
kt.keepa_minutes_to_unix_milliseconds(None)  # error: arg-type
kt.keepa_minutes_to_utc_iso(b"7000000")  # error: arg-type
kt.keepa_minutes_to_unix_seconds(minutes=7000000)  # error: call-arg
kt.keepa_minutes_to_unix_seconds(7000000, 7000060)  # error: call-arg
iso: int = kt.keepa_minutes_to_utc_iso(7000000)  # error: assignment
seconds: str = kt.keepa_minutes_to_unix_seconds(7000000)  # error: assignment
enriched: list[object] = kt.add_keepa_time_conversions({"lastSeen": 7000000})  # error: assignment


class Offer(TypedDict):
    lastSeen: int


offer: Offer = kt.add_keepa_time_conversions(Offer(lastSeen=7000000))  # error: assignment
kt.KEEPA_TIME_OFFSET_MINUTES = "21564000"  # error: assignment (mypy only)
kt._SKIP_TIME_KEYS.add(1)  # error: arg-type
path, error = locate_failure({})  # error: misc
