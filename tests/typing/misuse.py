"""Calls that mypy must refuse; each ends in the error code it must report."""

import zelvik.keepa.time as kt

kt.keepa_minutes_to_unix_seconds([7000000, 7000060])  # error: arg-type
kt.keepa_minutes_to_unix_milliseconds(None)  # error: arg-type
kt.keepa_minutes_to_utc_iso(b"7000000")  # error: arg-type
kt.keepa_minutes_to_unix_seconds(minutes=7000000)  # error: call-arg
kt.keepa_minutes_to_unix_seconds(7000000, 7000060)  # error: call-arg
iso: int = kt.keepa_minutes_to_utc_iso(7000000)  # error: assignment
seconds: str = kt.keepa_minutes_to_unix_seconds(7000000)  # error: assignment
