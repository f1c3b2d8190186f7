"""Ints made by the module against the interpreter's own constructor.

Every int the module hands back, whichever route made it (the two scalar
conversions, the enrichment's derived fields, the series conversion), must be
one the interpreter could have made itself with int() of the product: the same
value, type, size, hash and memory image, the shared object for a small int, a
fresh object otherwise with the reference count the interpreter gives it, and
its memory given back when it is released. The values are boundaries of the
internal representation (one, two and three digits of 30 bits, the shared
small ints) and of plausible Keepa times.
"""

import ctypes
import gc
import math
import sys

import pytest
from support.leaks import traced_memory

import zelvik.keepa.time as kt

OFFSET = kt.KEEPA_TIME_OFFSET_MINUTES
EPOCH_SECONDS = OFFSET * 60  # Keepa time 0
LAST_SECONDS = (20_000_000 + OFFSET) * 60  # the latest plausible Keepa time

FACTORS = {"seconds": 60, "milliseconds": 60_000}

SCALAR = {
    "seconds": kt.keepa_minutes_to_unix_seconds,
    "milliseconds": kt.keepa_minutes_to_unix_milliseconds,
}


def derived(suffix):
    return lambda m: kt.add_keepa_time_conversions({"lastUpdate": m})["lastUpdate" + suffix]


def csv_seconds(m):
    return kt.add_keepa_time_conversions({"csv": [[m, 1999]]})["csvUnixSeconds"][0][0]


def pair_series(m):
    return kt._convert_pair_series([m, 1999])[0]


# Routes that convert plausible Keepa times only, each with the unit it makes.
WALK = {
    "derived seconds": ("seconds", derived("UnixSeconds")),
    "derived milliseconds": ("milliseconds", derived("UnixMilliseconds")),
    "csvUnixSeconds": ("seconds", csv_seconds),
    "pair series": ("seconds", pair_series),
}

# Results to aim at, in the unit of the route; where doubles cannot reach one
# exactly, the nearest reachable value on the side of zero is taken.
ANY_TARGETS = [
    0,
    1,
    -1,
    -5,
    -6,
    255,
    256,
    257,
    -257,
    2**30 - 1,
    2**30,
    -(2**30 - 1),
    -(2**30),  # one digit / two digits
    2**32,
    -(2**31),
    2**60 - 1,
    2**60,
    -(2**60 - 1),
    -(2**60),  # two digits / three digits
    2**62,
    2**63,
    2**64,
    -(2**64),
]
PLAUSIBLE = {
    "seconds": [EPOCH_SECONDS, 2**31, LAST_SECONDS],
    "milliseconds": [EPOCH_SECONDS * 1000, 2**41, LAST_SECONDS * 1000],
}
# fewer for the leak test, which runs thousands of calls each
LEAK_TARGETS = [0, 257, -(2**30), 2**30, 2**60 - 1, 2**60, 2**64]
LEAK_PLAUSIBLE = {unit: [targets[0], targets[-1]] for unit, targets in PLAUSIBLE.items()}

REFCOUNT_FIELD = ctypes.sizeof(ctypes.c_ssize_t)


def value_of(minute, unit):
    """The product as the definition computes it, still a float."""
    return (float(minute) + OFFSET) * FACTORS[unit]


def minute_for(target, unit):
    """A Keepa time (a float) whose conversion, computed by the interpreter, is
    the target or, where doubles cannot hit it, the nearest on the side of
    zero."""

    def made(m):
        return int(value_of(m, unit))

    toward, away = (-math.inf, math.inf) if target > 0 else (math.inf, -math.inf)
    m = target / FACTORS[unit] - OFFSET
    while abs(made(m)) > abs(target):
        m = math.nextafter(m, toward)
    while made(m) != target and abs(made(math.nextafter(m, away))) <= abs(target):
        m = math.nextafter(m, away)
    return m


def forms(minute):
    """The ways a caller may hand over the same Keepa time."""
    yield minute
    yield repr(minute)
    if minute.is_integer():
        yield int(minute)


def shared_small_int(number):
    """Whether the interpreter shares one object for the value (-5 to 256 up
    to 3.14; 3.15 shares more)."""
    return int(str(number)) is int(str(number))


def image(number):
    """The object's memory after its reference count: type, size or tag, digits."""
    return ctypes.string_at(id(number) + REFCOUNT_FIELD, sys.getsizeof(number) - REFCOUNT_FIELD)


def cases(any_targets, plausible):
    for name, make in SCALAR.items():
        for target in any_targets + plausible[name]:
            yield pytest.param(make, name, minute_for(target, name), id=f"{name}-{target}")
    for name, (unit, make) in WALK.items():
        for target in plausible[unit]:
            yield pytest.param(make, unit, minute_for(target, unit), id=f"{name}-{target}")


@pytest.mark.parametrize("make, unit, minute", list(cases(ANY_TARGETS, PLAUSIBLE)))
def test_made_int_is_the_constructors(make, unit, minute):
    for given in forms(minute):
        made = make(given)
        expected = int(value_of(minute, unit))
        assert made == expected and type(made) is int, (given, made, expected)
        assert sys.getsizeof(made) == sys.getsizeof(expected)
        assert hash(made) == hash(expected)
        assert image(made) == image(expected)
        assert gc.is_tracked(made) == gc.is_tracked(expected)
        if shared_small_int(expected):
            assert made is expected  # the interpreter's shared small int
        else:
            assert made is not expected
        # one reference each, held by the local name
        assert sys.getrefcount(made) == sys.getrefcount(expected)


@pytest.mark.parametrize("make, unit, minute", list(cases(LEAK_TARGETS, LEAK_PLAUSIBLE)))
def test_released_ints_give_their_memory_back(make, unit, minute):
    rounds = 2000
    product = value_of(minute, unit)
    make(minute)  # warm-up: lookup caches and free lists filled
    gc.collect()

    # one block or one reference kept per call would show as thousands
    blocks = sys.getallocatedblocks()
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    for _ in range(rounds):
        make(minute)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < rounds // 20
    if total is not None:
        assert sys.gettotalrefcount() - total < rounds // 20

    # the traced memory of the ints held is the constructor's, and all of it
    # comes back when they are released, but for what the constructor's own
    # ints leave in the interpreter's free list (3.14 keeps one of one-digit
    # ints)
    made_size, made_left, expected_size, first = traced_memory(lambda: make(minute), lambda: int(product), rounds)
    _, expected_left, _, _ = traced_memory(lambda: int(product), lambda: int(product), rounds)
    # the ints made in place (two digits) are traced; one-digit ones are the
    # constructor's own (from the free list, they may have been made before
    # the tracing started)
    if not -(2**30) < make(minute) < 2**30:
        assert first is not None
    # a few hundred bytes are the interpreter's own bookkeeping; one word
    # more or less per int would be thousands
    assert abs(made_size - expected_size) < rounds
    assert made_left < expected_left + rounds
