"""Leak checks: the interpreter's allocated blocks around repeated calls,
and what tracemalloc sees of objects made and released."""

import gc
import sys
import tracemalloc


def assert_no_leak(run, warmup=3, rounds=300, slack=20):
    """run() repeated keeps the interpreter's allocated blocks at their level.

    After `warmup` calls the free lists and caches are filled; `rounds`
    further calls may then add at most `slack` blocks (the interpreter's own
    bookkeeping), where one object leaked per call would add hundreds.
    """
    for _ in range(warmup):
        run()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        run()
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth <= slack, growth


def traced_memory(make, make_expected, rounds):
    """What tracemalloc sees of `rounds` objects from make() held at once:
    (their memory, the memory left once they are released, the memory of
    `rounds` objects from make_expected() held at once, the traceback of
    the first object made, or None)."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        held = [make() for _ in range(rounds)]
        made = tracemalloc.get_traced_memory()[0] - base
        first = tracemalloc.get_object_traceback(held[0])
        del held
        left = tracemalloc.get_traced_memory()[0] - base
        held = [make_expected() for _ in range(rounds)]
        expected = tracemalloc.get_traced_memory()[0] - base
        del held
    finally:
        tracemalloc.stop()
    return made, left, expected, first
