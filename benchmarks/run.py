"""Benchmark of zelvik.keepa.time.

    python benchmarks/run.py            # full run, about a minute
    python benchmarks/run.py --quick    # small subset in a few seconds (smoke test)
    python benchmarks/run.py --scalars  # only the scalar calls

Runs against the installed module (``import zelvik.keepa.time``). In one run it
measures, side by side:

* enrichment (``add_keepa_time_conversions``) of synthetic product responses
  (benchmarks/payloads.py) for the module, the pure-Python model
  (reference/model.py), the floor (benchmarks/floor: a C++ extension, built
  on the fly for this interpreter, whose ``copy`` only copies dicts and
  lists) and the bare enrichment of the same extension (``enrich_bare``: the
  same result for plain payloads built directly, with the new ints, texts
  and lists it must hold but none of the lookups and checks);
* the scalar functions against a no-op built-in call on the same argument
  (``callable(x)``: a METH_O built-in that only reads one type slot and
  returns a bool, allocating nothing), against the model and, for the
  seconds conversion, against a built-in that only makes the same new int;
* enrichment as users pay it, first: the collector on at the thresholds the
  program left, each result released inside the timing, for the module, the
  same call with the collector off, the model and the floor;
* the peak memory traced during one enrichment against the size of its result;
* the time per payload node for growing payload sizes and nesting depths.

Method (all sections but the first, which times the whole cost as said
above): each contestant is timed in batches (enough calls for a batch to take
at least a few milliseconds), the contestants take turns round-robin with the
starting contestant rotated every round, the garbage collector is off inside
a batch, and the median of the batches is reported. Inside a batch each call
is timed by itself and its result released after its clock has stopped, as a
program that processes a stream of payloads releases each result, so
deallocation is not timed and every call finds the allocator as the previous
call of the same contestant left it; one untimed call opens the batch, so
that the memory left behind by another contestant does not count.
The time per node for growing sizes is judged with every result of a batch
kept alive until the batch ends, so that every call, whatever its size, must
find fresh memory: in the steady state a small payload's result fits in the
caches and a large one's does not, which says nothing about the walk's cost
per node (that table is printed too, for reference). ``--keep-results``
times the enrichment section that way as well: the allocator must then find
fresh memory for every call, which costs most for the contestant that
allocates most (the module's derived ints come from the interpreter's
small-object allocator, which returns emptied memory to the system and
faults it in again).
Scalar calls are unrolled 20 to a loop iteration, so the loop's own cost is
spread thin; it is the same for every contestant.

Targets are printed next to the measured values; a missed target is marked
"MISSED" but does not change the exit status (1 only when the module's result
differs from the model's).
"""

import argparse
import gc
import math
import os
import platform
import statistics
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "floor"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reference"))

import model  # noqa: E402
import payloads  # noqa: E402
from build import load as load_floor  # noqa: E402

perf_counter_ns = time.perf_counter_ns

UNROLL = 20

# Targets.
TARGET_MODEL_OVER_MODULE = 20.0  # enrichment at least this many times faster than the model, each size
TARGET_MODULE_OVER_FLOOR = 2.2  # 20-product enrichment at most this many times the floor
TARGET_PAID_MODEL_OVER_MODULE = 40.0  # as users pay it: at least this many times faster than the model
TARGET_COLLECTOR = 1.15  # as users pay it: collector on at most this many times off (20, 100 products)
TARGET_FLAT = 1.5  # per-node time: slowest case at most this many times the fastest
TARGET_PEAK_OVER_RESULT = 1.1  # peak traced memory at most this many times the result size
TARGET_SCALAR = {"seconds": 1.5, "iso": 3.0, "is_minute": 2.0}  # times the no-op call


# ---------------------------------------------------------------- timing


def _batch(function, argument, loops, paid=False, collector_off=True):
    """Mean ns per call over one batch.

    By default no deallocation is timed and the collector is off (see
    Method). ``paid`` times each call as a program streaming payloads pays
    it: each result released inside the timing, and with ``collector_off``
    false the collector as the program left it (on, at its thresholds).
    """
    if collector_off:
        gc.disable()
    try:
        result = function(argument)  # untimed: this contestant's own steady state
        result = None
        total = 0
        for _ in range(loops):
            start = perf_counter_ns()
            result = function(argument)
            if paid:
                result = None
            stop = perf_counter_ns()
            result = None  # noqa: F841 - released after the clock stops, unless paid
            total += stop - start
    finally:
        if collector_off:
            gc.enable()
    return total / loops


def _batch_paid(function, argument, loops):
    """_batch as users pay it: collector on, each result released inside the timing."""
    return _batch(function, argument, loops, paid=True, collector_off=False)


def _batch_paid_collector_off(function, argument, loops):
    """_batch_paid with the collector off for the batch."""
    return _batch(function, argument, loops, paid=True)


def _batch_kept(function, argument, loops):
    """Mean ns per call over one batch whose results stay alive until the clock has stopped."""
    keep = [None] * loops
    gc.disable()
    try:
        start = perf_counter_ns()
        for index in range(loops):
            keep[index] = function(argument)
        stop = perf_counter_ns()
    finally:
        gc.enable()
    del keep
    return (stop - start) / loops


def _make_unrolled():
    body = "\n".join(["        f(x)"] * UNROLL)
    namespace = {}
    exec(f"def loop(f, x, n):\n    for _ in range(n):\n{body}\n", namespace)  # noqa: S102 - fixed text
    return namespace["loop"]


_unrolled = _make_unrolled()


def _scalar_batch(function, argument, loops):
    """Mean ns per call over ``loops`` iterations of UNROLL calls."""
    gc.disable()
    try:
        start = perf_counter_ns()
        _unrolled(function, argument, loops)
        stop = perf_counter_ns()
    finally:
        gc.enable()
    return (stop - start) / (loops * UNROLL)


def _calibrate(batch, function, argument, min_batch_ns):
    """Number of loops for one batch to take at least ``min_batch_ns``; the first call warms up."""
    loops = 1
    while True:
        per_call = batch(function, argument, loops)
        if per_call * loops >= min_batch_ns:
            return loops
        loops = max(loops * 2, int(min_batch_ns / max(per_call, 1.0) * 1.1) + 1)


def warm_up(functions, argument, seconds):
    """Keep the CPU busy on the contestants for a while, so the first section is not run cold."""
    deadline = perf_counter_ns() + int(seconds * 1e9)
    while perf_counter_ns() < deadline:
        for function in functions:
            function(argument)


def race(contestants, rounds, min_batch_ns, scalar=False, kept=False):
    """Interleaved medians: {name: median ns per call} for [(name, function, argument), ...].

    Each round times one batch of every contestant, starting one further on
    each round, so a slow spell of the machine hits all contestants alike.
    ``kept`` times batches whose results stay alive until the batch ends.
    A contestant given as (name, function, argument, batch) is timed by its
    own batch function.
    """
    default = _scalar_batch if scalar else _batch_kept if kept else _batch
    entries = [(c[0], c[1], c[2], c[3] if len(c) > 3 else default) for c in contestants]
    loops = {name: _calibrate(batch, function, argument, min_batch_ns) for name, function, argument, batch in entries}
    samples = {name: [] for name, _, _, _ in entries}
    count = len(entries)
    for round_index in range(rounds):
        for offset in range(count):
            name, function, argument, batch = entries[(round_index + offset) % count]
            samples[name].append(batch(function, argument, loops[name]))
    return {name: statistics.median(values) for name, values in samples.items()}


# ---------------------------------------------------------------- memory


def _input_ids(payload):
    """Ids of every object reachable from the input through dicts and lists (keys included)."""
    ids = set()
    stack = [payload]
    while stack:
        node = stack.pop()
        if id(node) in ids:
            continue
        ids.add(id(node))
        if isinstance(node, dict):
            stack.extend(node.keys())
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return ids


def result_size(result, payload):
    """Bytes the result adds to the input.

    The sum of sys.getsizeof over every distinct object reachable from the
    result (through dicts, their keys and values, and lists) that is not
    reachable from the input: the new dicts and lists, the derived ints and
    ISO strs and the derived key strs. Objects shared with the input count 0.
    """
    shared = _input_ids(payload)
    seen = set()
    total = 0
    stack = [result]
    while stack:
        node = stack.pop()
        key = id(node)
        if key in seen or key in shared:
            continue
        seen.add(key)
        total += sys.getsizeof(node)
        if isinstance(node, dict):
            stack.extend(node.keys())
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return total


def traced_peak(function, payload):
    """(peak, retained) bytes traced by tracemalloc during one call, above the level before it."""
    gc.collect()
    gc.disable()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        result = function(payload)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        gc.enable()
    return peak - base, current - base, result


# ---------------------------------------------------------------- output


def _verdict(ok):
    return "met" if ok else "MISSED"


def _fmt_ns(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:8.2f} s "
    if ns >= 1e6:
        return f"{ns / 1e6:8.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:8.2f} us"
    return f"{ns:8.1f} ns"


def _fmt_bytes(size):
    if size >= 1 << 20:
        return f"{size / (1 << 20):8.2f} MiB"
    if size >= 1 << 10:
        return f"{size / (1 << 10):8.1f} KiB"
    return f"{size:8d} B  "


def _title(text):
    print()
    print(text)
    print("-" * len(text))


# ---------------------------------------------------------------- sections


def check_agreement(kt, floor):
    """The module's results must equal the model's, or the timings compare different work."""
    enrich = getattr(kt, "add_keepa_time_conversions", None)
    cases = [payloads.make_response(2, seed=7), payloads.make_nested(60, 8, seed=7)]
    problems = []
    for case in cases:
        expected = model.add_keepa_time_conversions(case)
        if floor.copy(case) != case:
            problems.append("floor copy differs from its input")
        if floor.enrich_bare(case) != expected:
            problems.append("bare enrichment differs from the model's")
        if enrich is None:
            problems.append("module has no add_keepa_time_conversions")
            break
        got = enrich(case)
        if got != expected:
            problems.append("module result differs from the model's")
    for name, argument in (
        ("keepa_minutes_to_unix_seconds", 7000000),
        ("keepa_minutes_to_utc_iso", 7000000),
        ("_is_keepa_minute_value", "a product title"),
    ):
        function = getattr(kt, name, None)
        if function is None:
            problems.append(f"module has no {name}")
        elif function(argument) != getattr(model, name)(argument):
            problems.append(f"module {name} differs from the model's")
    if floor.seconds_bare(7000000) != model.keepa_minutes_to_unix_seconds(7000000):
        problems.append("bare seconds conversion differs from the model's")
    return problems


def section_enrichment(kt, floor, sizes, rounds_for, min_batch_ns, kept):
    _title("Enrichment: add_keepa_time_conversions(make_response(n))")
    print(
        "floor = the copy of dicts and lists alone; bare = the same result built directly in C++ for plain"
        " payloads (copy, new ints, texts and lists, no lookups or checks)"
    )
    print(
        f"{'products':>8} {'nodes':>9} {'module':>11} {'model':>11} {'bare':>11} {'floor':>11}"
        f" {'model/module':>13} {'module/bare':>12} {'bare/floor':>11} {'module/floor':>13}   targets"
    )
    for size in sizes:
        payload = payloads.make_response(size)
        nodes = payloads.count_nodes(payload)
        times = race(
            [
                ("module", kt.add_keepa_time_conversions, payload),
                ("model", model.add_keepa_time_conversions, payload),
                ("bare", floor.enrich_bare, payload),
                ("floor", floor.copy, payload),
            ],
            rounds_for(size),
            min_batch_ns,
            kept=kept,
        )
        speedup = times["model"] / times["module"]
        over_floor = times["module"] / times["floor"]
        notes = [f"model/module >= {TARGET_MODEL_OVER_MODULE:g}: {_verdict(speedup >= TARGET_MODEL_OVER_MODULE)}"]
        if size == 20:
            notes.append(
                f"module/floor <= {TARGET_MODULE_OVER_FLOOR:g}: {_verdict(over_floor <= TARGET_MODULE_OVER_FLOOR)}"
            )
        print(
            f"{size:>8} {nodes:>9} {_fmt_ns(times['module'])} {_fmt_ns(times['model'])} {_fmt_ns(times['bare'])}"
            f" {_fmt_ns(times['floor'])} {speedup:>12.1f}x {times['module'] / times['bare']:>11.2f}x"
            f" {times['bare'] / times['floor']:>10.2f}x {over_floor:>12.2f}x   {'; '.join(notes)}"
        )


def section_paid(kt, floor, sizes, rounds_for, min_batch_ns):
    _title("Enrichment as users pay it: collector on, each result released inside the timing")
    print("module (collector off) = the same call with the collector off for the batch")
    print(
        f"{'products':>8} {'module':>11} {'off':>11} {'model':>11} {'floor':>11}"
        f" {'on/off':>7} {'model/module':>13} {'module/floor':>13}   targets"
    )
    for size in sizes:
        payload = payloads.make_response(size)
        times = race(
            [
                ("module", kt.add_keepa_time_conversions, payload, _batch_paid),
                ("off", kt.add_keepa_time_conversions, payload, _batch_paid_collector_off),
                ("model", model.add_keepa_time_conversions, payload, _batch_paid),
                ("floor", floor.copy, payload, _batch_paid),
            ],
            rounds_for(size),
            min_batch_ns,
        )
        on_off = times["module"] / times["off"]
        speedup = times["model"] / times["module"]
        over_floor = times["module"] / times["floor"]
        notes = [
            f"model/module >= {TARGET_PAID_MODEL_OVER_MODULE:g}: {_verdict(speedup >= TARGET_PAID_MODEL_OVER_MODULE)}"
        ]
        if size >= 20:
            notes.append(f"on/off <= {TARGET_COLLECTOR:g}: {_verdict(on_off <= TARGET_COLLECTOR)}")
        if size == 20:
            notes.append(
                f"module/floor <= {TARGET_MODULE_OVER_FLOOR:g}: {_verdict(over_floor <= TARGET_MODULE_OVER_FLOOR)}"
            )
        print(
            f"{size:>8} {_fmt_ns(times['module'])} {_fmt_ns(times['off'])} {_fmt_ns(times['model'])}"
            f" {_fmt_ns(times['floor'])} {on_off:>6.2f}x {speedup:>12.1f}x {over_floor:>12.2f}x"
            f"   {'; '.join(notes)}"
        )


def section_scalars(kt, floor, rounds, min_batch_ns):
    _title("Scalar calls (ns per call; floor = the no-op built-in callable(x) on the same argument)")
    print("bare = a C++ built-in that only makes the same new int (seconds_bare), where there is one")
    print(
        f"{'call':<44} {'module':>11} {'no-op':>11} {'bare':>11} {'model':>11} {'module/no-op':>13}"
        f" {'bare/no-op':>11} {'model/module':>13}   target"
    )
    rows = [
        (
            "seconds",
            "keepa_minutes_to_unix_seconds(7000000)",
            "keepa_minutes_to_unix_seconds",
            7000000,
            floor.seconds_bare,
        ),
        ("iso", "keepa_minutes_to_utc_iso(7000000)", "keepa_minutes_to_utc_iso", 7000000, None),
        ("is_minute", "_is_keepa_minute_value('a product title')", "_is_keepa_minute_value", "a product title", None),
    ]
    for tag, label, name, argument, bare in rows:
        contestants = [
            ("module", getattr(kt, name), argument),
            ("noop", callable, argument),
            ("model", getattr(model, name), argument),
        ]
        if bare is not None:
            contestants.append(("bare", bare, argument))
        times = race(contestants, rounds, min_batch_ns, scalar=True)
        ratio = times["module"] / times["noop"]
        target = TARGET_SCALAR[tag]
        bare_time = _fmt_ns(times["bare"]) if bare is not None else f"{'-':>11}"
        bare_ratio = f"{times['bare'] / times['noop']:>10.2f}x" if bare is not None else f"{'-':>11}"
        print(
            f"{label:<44} {_fmt_ns(times['module'])} {_fmt_ns(times['noop'])} {bare_time} {_fmt_ns(times['model'])}"
            f" {ratio:>12.2f}x {bare_ratio} {times['model'] / times['module']:>12.1f}x   <= {target:g}x no-op: "
            f"{_verdict(ratio <= target)}"
        )


def section_memory(kt, floor, sizes):
    _title("Memory of one enrichment (tracemalloc peak above the level before the call)")
    print(
        "result size = sum of sys.getsizeof over the distinct objects reachable from the result"
        " (dicts with keys and values, lists) that the input does not hold: new dicts and lists,"
        " derived ints, ISO strs and derived keys"
    )
    print(
        f"{'products':>8} {'contestant':>10} {'peak':>12} {'retained':>12} {'result size':>12}"
        f" {'peak/result':>12}   target"
    )
    for size in sizes:
        payload = payloads.make_response(size)
        for name, function in (("module", kt.add_keepa_time_conversions), ("floor", floor.copy)):
            peak, retained, result = traced_peak(function, payload)
            size_bytes = result_size(result, payload)
            del result
            ratio = peak / size_bytes if size_bytes else math.inf
            note = (
                f"<= {TARGET_PEAK_OVER_RESULT:g}x result: {_verdict(ratio <= TARGET_PEAK_OVER_RESULT)}"
                if name == "module"
                else "(reference)"
            )
            print(
                f"{size:>8} {name:>10} {_fmt_bytes(peak)} {_fmt_bytes(retained)} {_fmt_bytes(size_bytes)}"
                f" {ratio:>11.2f}x   {note}"
            )


def _per_node_table(label, cases, names, judged=True):
    """cases: [(label, nodes, {name: ns})]; prints ns per node and the spread of each contestant."""
    print(f"{label:>10} {'nodes':>9} " + " ".join(f"{name + ' ns/node':>16}" for name in names))
    per_node = {name: [] for name in names}
    for case_label, nodes, times in cases:
        cells = []
        for name in names:
            value = times[name] / nodes
            per_node[name].append(value)
            cells.append(f"{value:>16.1f}")
        print(f"{case_label:>10} {nodes:>9} " + " ".join(cells))
    spreads = {name: max(values) / min(values) for name, values in per_node.items()}
    print(f"{'max/min':>10} {'':>9} " + " ".join(f"{spreads[name]:>15.2f}x" for name in names))
    if judged:
        ok = spreads["module"] <= TARGET_FLAT
        print(f"target: module per-node time flat (max/min <= {TARGET_FLAT:g}x): {_verdict(ok)}")


def _per_node_race(cases, contestants, rounds, min_batch_ns, kept=False):
    """All cases and contestants in one interleaved race; cases: [(label, payload)]."""
    entries = []
    for label, payload in cases:
        for name, function in contestants:
            entries.append((f"{name}@{label}", function, payload))
    times = race(entries, rounds, min_batch_ns, kept=kept)
    return [
        (label, payloads.count_nodes(payload), {name: times[f"{name}@{label}"] for name, _ in contestants})
        for label, payload in cases
    ]


def section_per_node(kt, floor, size_list, depth_list, rounds, min_batch_ns):
    _title("Time per payload node, growing payload size (nodes = dicts, lists and other values, root included)")
    print(
        "every call on fresh memory (the results of a batch kept until it ends), so that no size gains from"
        " finding its previous result's memory still in the caches:"
    )
    contestants = [("module", kt.add_keepa_time_conversions), ("floor", floor.copy)]
    cases = [(str(size), payloads.make_response(size)) for size in size_list]
    names = [n for n, _ in contestants]
    _per_node_table("products", _per_node_race(cases, contestants, rounds, min_batch_ns, kept=True), names)
    print(
        "steady state (each result released before the next call), for reference: a payload whose result"
        " fits in the caches is faster per node than one whose result does not:"
    )
    _per_node_table("products", _per_node_race(cases, contestants, rounds, min_batch_ns), names, judged=False)

    _title("Time per payload node, growing nesting depth (make_nested(depth, width=8))")
    contestants.append(("model", model.add_keepa_time_conversions))
    cases = [(str(depth), payloads.make_nested(depth, 8)) for depth in depth_list]
    _per_node_table("depth", _per_node_race(cases, contestants, rounds, min_batch_ns), [n for n, _ in contestants])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small subset in a few seconds (smoke test)")
    parser.add_argument(
        "--keep-results",
        action="store_true",
        help="time the enrichment section with every result of a batch kept alive until the batch ends (see Method)",
    )
    parser.add_argument("--scalars", action="store_true", help="only the scalar calls (about half a minute)")
    args = parser.parse_args(argv)

    import zelvik.keepa.time as kt

    floor = load_floor()
    # Deep payloads: the walk and the text rendering of nested values both
    # recurse; leave them room beyond the default limit.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))

    started = time.perf_counter()
    flags = [
        flag
        for flag, on in (("--quick", args.quick), ("--keep-results", args.keep_results), ("--scalars", args.scalars))
        if on
    ]
    print(f"zelvik.keepa.time benchmark{' (' + ' '.join(flags) + ')' if flags else ''}")
    print(
        f"python {platform.python_version()} ({platform.python_implementation()}) on {platform.machine()},"
        f" {os.cpu_count()} cpus; module: {getattr(kt, '__file__', '?')}"
    )

    problems = check_agreement(kt, floor)
    if problems:
        print("results disagree: " + "; ".join(problems))
        return 1
    print("module, model, bare enrichment and floor agree on the check payloads")

    if args.quick:
        sizes, memory_sizes, node_sizes, depths = [1, 5], [1], [1, 5], [10, 100]
        min_batch_ns, scalar_batch_ns, scalar_rounds, node_rounds = 2e6, 1e6, 5, 3

        def rounds_for(size):
            return 3
    else:
        sizes, memory_sizes, node_sizes, depths = [1, 20, 100], [1, 20, 100], [1, 5, 20, 100], [10, 100, 500]
        min_batch_ns, scalar_batch_ns, scalar_rounds, node_rounds = 20e6, 10e6, 15, 9

        def rounds_for(size):
            return 5 if size >= 100 else 21

    warm_up([kt.add_keepa_time_conversions, floor.copy], payloads.make_response(1), 0.3 if args.quick else 1.0)
    if args.scalars:
        section_scalars(kt, floor, scalar_rounds, scalar_batch_ns)
        print(f"\ntotal {time.perf_counter() - started:.1f} s")
        return 0
    section_paid(kt, floor, sizes, rounds_for, min_batch_ns)
    section_enrichment(kt, floor, sizes, rounds_for, min_batch_ns, args.keep_results)
    section_scalars(kt, floor, scalar_rounds, scalar_batch_ns)
    section_memory(kt, floor, memory_sizes)
    section_per_node(kt, floor, node_sizes, depths, node_rounds, min_batch_ns)
    print(f"\ntotal {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
