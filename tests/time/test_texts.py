"""ISO texts made by the module against the interpreter's own constructor.

Every ISO text the module hands back, whichever route made it (the scalar
conversion from a number or from a text, the enrichment's derived field, the
generic route through a replaced seconds conversion), must be one the
interpreter could have made itself: a compact ASCII str of the same value,
size and memory image, not interned and not yet hashed, a fresh object with
the reference count the interpreter gives it, traced by tracemalloc, and its
memory given back when it is released.
"""

import contextlib
import ctypes
import gc
import sys
from datetime import datetime, timezone

import pytest

from support.leaks import traced_memory
from support.namespace import patched

import zelvik.keepa.time as kt

OFFSET = kt.KEEPA_TIME_OFFSET_MINUTES
OWN_SECONDS = kt.keepa_minutes_to_unix_seconds

REFCOUNT_FIELD = ctypes.sizeof(ctypes.c_ssize_t)
STATE_FIELD = REFCOUNT_FIELD + 3 * ctypes.sizeof(ctypes.c_void_p)  # after type, length and hash
STATE_BITS = 0xFF  # interned, kind, compact, ascii and the last flag; the rest is padding


def host_iso(minute):
    seconds = int((float(minute) + OFFSET) * 60)
    return datetime.fromtimestamp(seconds, tz=timezone.utc).isoformat().replace("+00:00", "Z")


def image(text):
    """The object's memory after its reference count, with the padding of the
    state field left out: type, length, hash, state, the rest of the header
    and the characters with their terminator."""
    size = sys.getsizeof(text)
    raw = ctypes.string_at(id(text), size)
    state = int.from_bytes(raw[STATE_FIELD : STATE_FIELD + 4], sys.byteorder) & STATE_BITS
    header = size - (len(text) + 1)  # one byte per character and the terminator
    return raw[REFCOUNT_FIELD:STATE_FIELD], state, raw[STATE_FIELD + 8 : header], raw[header:]


def _walk(minute):
    return kt.add_keepa_time_conversions({"lastUpdate": minute})["lastUpdateUtc"]


def _through_seconds(keepa_time):
    return OWN_SECONDS(keepa_time)


# How each route is called, and the namespace it runs in: a replaced seconds
# conversion makes the text from the int it returns.
ROUTES = {
    "scalar": (kt.keepa_minutes_to_utc_iso, contextlib.nullcontext),
    "scalar from text": (lambda minute: kt.keepa_minutes_to_utc_iso(repr(minute)), contextlib.nullcontext),
    "derived field": (_walk, contextlib.nullcontext),
    "generic": (kt.keepa_minutes_to_utc_iso, lambda: patched("keepa_minutes_to_unix_seconds", _through_seconds)),
}
# the ends of the calendar, the Unix epoch, a leap day, plausible Keepa times
# (the only ones that get a derived field)
MINUTES = [-1057157280, -21564000, -21564000.5, 4201807679.99]
PLAUSIBLE = [0, 6_900_000.25, 7_000_000, 20_000_000]


def cases():
    for name, (route, namespace) in ROUTES.items():
        for minute in PLAUSIBLE + ([] if route is _walk else MINUTES):
            yield pytest.param(route, namespace, minute, id=f"{name}-{minute}")


@pytest.mark.parametrize("route, namespace, minute", list(cases()))
def test_made_text_is_the_constructors(route, namespace, minute):
    with namespace():
        made = route(minute)
        again = route(minute)
    expected = host_iso(minute)
    assert image(made) == image(expected)  # before either is hashed
    assert made == expected and type(made) is str
    assert sys.getsizeof(made) == sys.getsizeof(expected)
    assert made is not again  # a fresh object every call
    assert not gc.is_tracked(made)
    assert sys.getrefcount(made) == sys.getrefcount(expected)
    assert hash(made) == hash(expected)


@pytest.mark.parametrize("route, namespace", ROUTES.values(), ids=ROUTES.keys())
def test_released_texts_give_their_memory_back(route, namespace):
    with namespace():
        texts_give_their_memory_back(route)


def texts_give_their_memory_back(route):
    rounds = 2000
    minute = 7_000_000
    route(minute)  # warm-up: lookup caches filled
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        route(minute)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < rounds // 20

    text = host_iso(minute)
    # beside the interpreter's own new texts
    made_size, made_left, expected_size, first = traced_memory(
        lambda: route(minute), lambda: text[:10] + text[10:], rounds
    )
    assert first is not None
    # a list and the interpreter's bookkeeping differ by a few hundred bytes;
    # a word more or less per text would be thousands
    assert abs(made_size - expected_size) < rounds
    assert made_left < rounds
