"""The codec's object route, which enrich_json is defined by, and the
outcome of a codec call."""

import json

from support import EXTENSION


def codec_object_route(data):
    """What zelvik.keepa.codec.enrich_json is defined to return for data: the
    module's enrichment between json.loads and a compact, strict json.dumps."""
    if isinstance(data, memoryview):
        data = bytes(data)
    payload = json.loads(data)  # before the enrichment is looked up, as the codec does
    payload = EXTENSION.add_keepa_time_conversions(payload)
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


def codec_outcome(function, data):
    """What a codec call gives: ("ok", bytes) or ("raise", type, message, and
    for a JSONDecodeError its position); a RecursionError by its type alone
    (the depth in its message is not compared)."""
    try:
        return ("ok", function(data))
    except RecursionError as e:
        return ("raise", type(e))
    except Exception as e:  # noqa: BLE001 - every exception is compared
        extra = (e.pos, e.lineno, e.colno) if isinstance(e, json.JSONDecodeError) else ()
        return ("raise", type(e), str(e), *extra)
