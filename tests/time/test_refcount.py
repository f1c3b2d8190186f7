"""The interpreter's total reference count around repeated calls.

A debug interpreter counts every reference taken and dropped, the module's
own included when the module is built for it (a module built with the release
headers changes counts the interpreter never sees, and the total drifts).
Every function of the module, public and private, on its successful and its
failing paths (the corpus of test_leaks), must leave the total where it was.
Skipped where the interpreter keeps no total (a release build).
"""

import gc
import sys

import pytest

from test_leaks import CASES, call, run_corpus

import zelvik.keepa.time as kt

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter (sys.gettotalrefcount)"
)

ROUNDS = 200
# The interpreter's own bookkeeping (type and method caches, interned names,
# a dict resized once) moves the total by a few references; a reference lost
# or kept on every call moves it by ROUNDS.
SLACK = 20


def total_change(run, rounds):
    """The change of the total reference count over `rounds` runs of `run`,
    after one warm-up run (lookup caches, interned names)."""
    run()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(rounds):
        run()
    gc.collect()
    return sys.gettotalrefcount() - before


def test_the_corpus_calls_every_function():
    functions = {
        name
        for name, value in vars(kt).items()
        if callable(value) and not isinstance(value, type) and getattr(value, "__module__", None) == kt.__name__
    }
    assert functions == {name for name, _, _ in CASES.values()}


@pytest.mark.parametrize("case", list(CASES))
def test_total_reference_count_is_flat(case):
    name, args, kwargs = CASES[case]
    change = total_change(lambda: call(name, args, kwargs), ROUNDS)
    assert abs(change) <= SLACK, change


def test_total_reference_count_is_flat_over_the_whole_corpus():
    # with replaced globals too: a missing global and a key set that fails
    change = total_change(lambda: run_corpus(1), 50)
    assert abs(change) <= SLACK, change
