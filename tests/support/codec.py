"""The codec's object route, which enrich_json is defined by, the outcome
of a codec call, and the choice of the codec's block kernel."""

import contextlib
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


@contextlib.contextmanager
def codec_kernel(name):
    """zelvik.keepa.codec with its block kernel `name` (one of _KERNELS)
    inside the block, the one before it after."""
    import zelvik.keepa.codec as codec

    old = codec._kernel()
    codec._kernel(name)
    try:
        yield codec
    finally:
        codec._kernel(old)
