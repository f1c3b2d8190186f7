"""Reference and memory leaks: every path of every function, run many times.

No debug interpreter is needed: the reference counts of the inputs and of the
module's own objects are compared with sys.getrefcount, the interpreter's
allocated blocks with sys.getallocatedblocks, and the traced memory with
tracemalloc, each before and after a few hundred rounds of the whole corpus.
"""

import decimal
import gc
import sys
import tracemalloc

import pytest

from support import FloatSub, IntSub, MyStr
from support.leaks import assert_no_leak
from support.namespace import patched

import zelvik.keepa.time as kt

T = 7000000


def s(text):
    """A fresh str, not a shared constant, so that its count is ours alone."""
    return "".join(list(text))


class Text:
    """A value read through its __str__, which may raise."""

    def __init__(self, text=None, error=None):
        self.text, self.error = text, error

    def __str__(self):
        if self.error is not None:
            raise self.error("from __str__")  # a new one each time: a raised
            # instance keeps its traceback, which would hold on to this frame
        return self.text


class Toggle:
    """Its __str__ adds or removes a key of the dict being walked, so each walk
    of that dict changes its size (and the input is back after two walks)."""

    def __init__(self):
        self.target = None

    def __str__(self):
        if "extra" in self.target:
            del self.target["extra"]
        else:
            self.target["extra"] = 1
        return s("7000000")


class Entries(dict):
    def __init__(self, entries):
        super().__init__()
        self.entries = entries

    def items(self):
        return self.entries


class BadIter(list):
    def __iter__(self):
        raise LookupError("no iteration")


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def payload():
    return {
        s("lastUpdate"): T,
        s("trackingSince"): s("6500000"),
        s("last_price_change"): 6999000.5,
        s("timestamp"): T,
        s("nested"): [{s("lastSeen"): 6999000, s("count"): 1}, (1, {s("lastSeen"): T})],
        s("csv"): [[6900000, 1999, 6950000, 1899], None, [1, 2, 3], BadIter()],
        s("lastSeen"): IntSub(T),
        s("lastUpdateUtc"): 5,
    }


def toggled():
    item = Toggle()
    value = {s("a"): 1, s("lastUpdate"): item}
    item.target = value
    return value


def self_containing():
    value = [1]
    value.append(value)
    return value


# name -> function name, positional arguments, keyword arguments.
# Successful calls and every kind of failure: argument errors, parse errors,
# key type errors, OverflowError, RecursionError, a dict changing size.
CASES = {
    "seconds": ("keepa_minutes_to_unix_seconds", (T,), {}),
    "seconds text": ("keepa_minutes_to_unix_seconds", (s(" 7000000.5 "),), {}),
    "seconds big int": ("keepa_minutes_to_unix_seconds", (2**62,), {}),
    "seconds int subclass": ("keepa_minutes_to_unix_seconds", (IntSub(5),), {}),
    "seconds decimal": ("keepa_minutes_to_unix_seconds", (decimal.Decimal("1.5"),), {}),
    "seconds keyword": ("keepa_minutes_to_unix_seconds", (), {"keepa_time": 1.5}),
    "seconds keyword str subclass": ("keepa_minutes_to_unix_seconds", (), {MyStr("keepa_time"): 1}),
    "milliseconds": ("keepa_minutes_to_unix_milliseconds", (0.999,), {}),
    "iso": ("keepa_minutes_to_utc_iso", (s("7000000"),), {}),
    "iso year 10000": ("keepa_minutes_to_utc_iso", (4201807680,), {}),
    "iso infinity": ("keepa_minutes_to_utc_iso", (float("inf"),), {}),
    "iso nan": ("keepa_minutes_to_utc_iso", (float("nan"),), {}),
    "no argument": ("keepa_minutes_to_unix_seconds", (), {}),
    "two arguments": ("keepa_minutes_to_unix_seconds", (1, 2), {}),
    "multiple values": ("keepa_minutes_to_unix_seconds", (1,), {"keepa_time": 2}),
    "unexpected keyword": ("keepa_minutes_to_unix_milliseconds", (), {"minutes": 1}),
    "key given twice by keyword": ("_should_convert_scalar_key", (s("a"),), {"key": s("b"), "value": 1}),
    "only value by keyword": ("_should_convert_scalar_key", (), {"value": 1}),
    "parse float": ("_parse_keepa_time", (2.5,), {}),
    "parse float subclass": ("_parse_keepa_time", (FloatSub(2.5),), {}),
    "parse bool": ("_parse_keepa_time", (True,), {}),
    "parse blank": ("_parse_keepa_time", (s(" \t\n"),), {}),
    "parse not a number": ("_parse_keepa_time", (s("abc"),), {}),
    "parse bytes": ("_parse_keepa_time", (b"12",), {}),
    "parse huge int": ("_parse_keepa_time", (10**400,), {}),
    "parse __str__ raising": ("_parse_keepa_time", (Text(error=RuntimeError),), {}),
    "parse __str__ not str": ("_parse_keepa_time", (Text(text=5),), {}),
    "minute value": ("_is_keepa_minute_value", (s("12345"),), {}),
    "minute value caught": ("_is_keepa_minute_value", (Text(error=ValueError),), {}),
    "minute value huge int": ("_is_keepa_minute_value", (10**400,), {}),
    "key test true": ("_should_convert_scalar_key", (s("price_lastUpdate"), T), {}),
    "key test skip": ("_should_convert_scalar_key", (), {"value": T, "key": s("timestamp")}),
    "key test int key": ("_should_convert_scalar_key", (5, T), {}),
    "key test str subclass key": ("_should_convert_scalar_key", (MyStr("lastUpdate"), T), {}),
    "pair series": ("_looks_like_pair_series", ([T, 1],), {}),
    "pair series huge int": ("_looks_like_pair_series", ([10**400, 1],), {}),
    "csv": ("_looks_like_csv", ([None, [T, 1]],), {}),
    "csv iteration fails": ("_looks_like_csv", (BadIter([1]),), {}),
    "convert series": ("_convert_pair_series", ([T, 1, s("7000060"), None, -1, 2],), {}),
    "convert series late huge int": ("_convert_pair_series", ([T, 1, 10**400, 2],), {}),
    "convert not a series": ("_convert_pair_series", ((T, 1),), {}),
    "walk payload": ("add_keepa_time_conversions", (payload(),), {}),
    "walk subclasses": ("add_keepa_time_conversions", (Entries([(s("lastSeen"), T), [s("x"), [1]]]),), {}),
    "walk scalar": ("add_keepa_time_conversions", (s("x"),), {}),
    "walk int key": ("add_keepa_time_conversions", ({s("a"): [{s("b"): 1, 2: 3}]},), {}),
    "walk str subclass key": ("add_keepa_time_conversions", ({MyStr("lastUpdate"): T},), {}),
    "walk huge int": ("add_keepa_time_conversions", ([{s("count"): 10**400}],), {}),
    "walk late huge int in csv": ("add_keepa_time_conversions", ({s("csv"): [[T, 1, 10**400, 2]]},), {}),
    "walk too deep": ("add_keepa_time_conversions", (nested(5000, {s("lastUpdate"): T}),), {}),
    "walk self-containing": ("add_keepa_time_conversions", (self_containing(),), {}),
    "walk dict changing size": ("add_keepa_time_conversions", (toggled(),), {}),
    "walk bad entry": ("add_keepa_time_conversions", (Entries([(s("a"), 1, 2)]),), {}),
    "walk entry not iterable": ("add_keepa_time_conversions", (Entries([5]),), {}),
    "walk items raising": ("add_keepa_time_conversions", (Entries(None),), {}),
}

ROUNDS = 200


def call(name, args, kwargs):
    try:
        getattr(kt, name)(*args, **kwargs)
    except Exception:  # noqa: BLE001 - failing paths are part of the corpus
        pass


def run_corpus(rounds):
    for _ in range(rounds):
        for name, args, kwargs in CASES.values():
            call(name, args, kwargs)
        with patched("_parse_keepa_time"):  # NameError of the lookup
            call("keepa_minutes_to_unix_seconds", (T,), {})
        with patched("_SKIP_TIME_KEYS", 5):  # 'in' on an int fails
            call("_should_convert_scalar_key", ("lastUpdate", T), {})


def reachable(value):
    """Every object of an argument, containers and what they hold (no recursion:
    some arguments are nested far deeper than the recursion limit)."""
    found, todo = {}, [value]
    while todo:
        value = todo.pop()
        if id(value) in found:
            continue
        found[id(value)] = value
        if isinstance(value, list):
            todo.extend(list.__iter__(value))
        elif isinstance(value, tuple):
            todo.extend(value)
        elif isinstance(value, dict):
            for key, item in dict.items(value):
                todo += (key, item)
            if isinstance(value, Entries):
                todo.append(value.entries)
    return found


def counted(objects):
    # Objects shared with the whole interpreter (None, bools, small ints) are
    # referenced from everywhere and say nothing about this module.
    return [o for o in objects if not (o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256))]


def module_objects():
    return [kt, vars(kt), type(kt.add_keepa_time_conversions)] + list(vars(kt).values())


@pytest.mark.parametrize("case", list(CASES))
def test_reference_counts_are_unchanged(case):
    name, args, kwargs = CASES[case]
    objects = counted(reachable(args).values()) + counted(reachable(kwargs).values())
    modules = module_objects()
    call(name, args, kwargs)  # warm-up: lookup caches, interned names
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    before_module = [sys.getrefcount(o) for o in modules]
    for _ in range(ROUNDS):
        call(name, args, kwargs)
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    after_module = [sys.getrefcount(o) for o in modules]
    changed = [(repr(o)[:60], b, a) for o, b, a in zip(objects, before, after) if a != b]
    assert not changed, changed
    changed = [(repr(o)[:60], b, a) for o, b, a in zip(modules, before_module, after_module) if a != b]
    assert not changed, changed


def test_allocated_blocks_return_to_their_level():
    # After a warm-up the interpreter's free lists and caches are filled, so
    # the number of allocated blocks comes back to its level. A few blocks of
    # slack cover the interpreter's own bookkeeping (free-list and method
    # cache fill levels, a dict resized once); one object leaked per call
    # would show up as thousands: 100 rounds make about 6000 calls.
    assert_no_leak(lambda: run_corpus(1), warmup=5, rounds=100, slack=30)


def test_traced_memory_does_not_grow():
    run_corpus(5)
    gc.collect()
    tracemalloc.start(5)
    try:
        run_corpus(5)
        gc.collect()
        first = tracemalloc.take_snapshot()
        run_corpus(100)
        gc.collect()
        second = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    # The tracer's own memory does not count, nor the module namespace's
    # table, which `patched` refills (a deleted global goes back in at the end
    # of the dict and the table is compacted now and then). Any leak of the
    # module is allocated under a line of this file: one block of 32 bytes a
    # round would add 3200 bytes.
    ignore = [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, "*/support/*")]
    stats = second.filter_traces(ignore).compare_to(first.filter_traces(ignore), "lineno")
    growth = sum(stat.size_diff for stat in stats)
    top = [str(stat) for stat in stats[:5]]
    assert growth < 1024, top
