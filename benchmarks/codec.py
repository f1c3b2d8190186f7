"""Benchmark of zelvik.keepa.codec: JSON bytes in, enriched JSON bytes out.

    python benchmarks/codec.py            # timings and the memory of a ~100 MB document
    python benchmarks/codec.py --quick    # a few rounds, no memory run (smoke test)

Contestants, on the 1-, 20- and 100-product responses of benchmarks/payloads.py
written as compact JSON (as the service sends them):

* ``codec``: ``zelvik.keepa.codec.enrich_json(data)``;
* ``orjson``: ``orjson.dumps(orjson.loads(data))``, a round trip with no
  enrichment at all;
* ``orjson+enrich``: the same with ``add_keepa_time_conversions`` between;
* ``json+enrich``: the object route with the standard library, ``json.loads``,
  the enrichment, ``json.dumps(ensure_ascii=False, separators=(",", ":"))``
  encoded to UTF-8.

Method: the contestants take turns in batches, in an order shuffled every
round; a batch opens with one untimed call, so that each contestant finds
memory as its own calls leave it, then each call is timed by itself with its
result released inside the timing, with the garbage collector on, as a
program that handles a stream of documents pays for it. Medians per contestant, and ratios to ``codec`` from the same
run. The results are checked to agree (as decoded JSON) before timing.

The command line: ``python -m zelvik.keepa --lines`` over a JSON Lines file
of 1-product responses, with ``--jobs 1`` and ``--jobs 4``, beside a loop
that reads the same lines and writes their orjson round trip, each a process
of its own, in MB/s of input (medians of interleaved runs). The file holds
1000 responses ten times over (about 960 MB): starting the interpreter and
the workers (some 0.3 s) is then a small part of every run. Then the same
with gzip output (``-o out.jsonl.gz``, level 6) over 1000 responses twice
over (about 190 MB), ``--jobs 1`` against ``--jobs 4``.

Memory: a child process reads a document of about 100 MB (the 100-product
response's products repeated) and enriches it once; its peak resident size
during the call (Linux: the peak is reset after the document is read, since
reading it may have peaked higher) is compared with the sizes of the input
and the output together.
"""

import argparse
import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import payloads  # noqa: E402

import zelvik.keepa.codec as codec  # noqa: E402
import zelvik.keepa.time as kt  # noqa: E402

try:
    import orjson
except ImportError:  # pragma: no cover - orjson is in the test extras
    sys.exit("orjson is needed: pip install '.[test]'")

TARGET_RATIO = 2.0  # codec at least this much faster than the bare orjson round trip (20 products)
TARGET_MEMORY = 2.0  # peak at most this many times input + output


def stdlib_route(data):
    payload = kt.add_keepa_time_conversions(json.loads(data))
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


CONTESTANTS = {
    "codec": codec.enrich_json,
    "orjson": lambda d: orjson.dumps(orjson.loads(d)),
    "orjson+enrich": lambda d: orjson.dumps(kt.add_keepa_time_conversions(orjson.loads(d))),
    "json+enrich": stdlib_route,
}


def document(n_products):
    return json.dumps(
        payloads.make_response(n_products, seed=n_products), ensure_ascii=False, separators=(",", ":")
    ).encode("utf-8")


def timed(function, data):
    start = time.perf_counter()
    result = function(data)
    del result
    return time.perf_counter() - start


def measure(data, rounds, rng, batch=5):
    times = {name: [] for name in CONTESTANTS}
    names = list(CONTESTANTS)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            function = CONTESTANTS[name]
            timed(function, data)  # the batch starts from this contestant's own state
            times[name].extend(timed(function, data) for _ in range(batch))
    return {name: statistics.median(values) for name, values in times.items()}


def check_agreement(data):
    expected = json.loads(stdlib_route(data))
    for name, function in CONTESTANTS.items():
        if name != "orjson" and json.loads(function(data)) != expected:
            sys.exit("%s disagrees with the object route" % name)
    if codec.enrich_json(data) != stdlib_route(data):
        sys.exit("codec's bytes differ from the object route's")
    if codec._native_only(data) is None:
        sys.exit("the native path did not take the benchmark document")


MEMORY_CHILD = """
import sys
import zelvik.keepa.codec as codec

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

with open(sys.argv[1], "rb") as f:
    data = f.read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
base = status("VmRSS")
out = codec.enrich_json(data)
print(len(data), len(out), base, status("VmHWM"))
"""


def memory_run(target_bytes):
    response = payloads.make_response(100, seed=100)
    products = [json.dumps(p, ensure_ascii=False, separators=(",", ":")) for p in response.pop("products")]
    head = json.dumps(response, separators=(",", ":"))[:-1] + ',"products":['
    parts, size = [], len(head)
    while size < target_bytes:
        for text in products:
            parts.append(text)
            size += len(text) + 1
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(head.encode())
        f.write(",".join(parts).encode())
        f.write(b"]}")
        path = f.name
    del parts, products
    try:
        out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], capture_output=True, text=True, check=True)
    finally:
        os.unlink(path)
    return [int(x) for x in out.stdout.split()]


ORJSON_LOOP = """
import sys, orjson
with open(sys.argv[1], "rb") as source, open(sys.argv[2], "wb") as target:
    for line in source:
        if line.strip():
            target.write(orjson.dumps(orjson.loads(line)) + b"\\n")
"""


def lines_file(directory, records, copies):
    """A JSON Lines file of `records` 1-product responses, `copies` times over."""
    source = os.path.join(directory, "in.jsonl")
    lines = b"".join(
        json.dumps(payloads.make_response(1, seed=seed), ensure_ascii=False, separators=(",", ":")).encode() + b"\n"
        for seed in range(records)
    )
    with open(source, "wb") as f:
        for _ in range(copies):
            f.write(lines)
    return source


def interleaved(commands, rounds, target):
    """Seconds (median) of each command, run in turns in a shuffled order,
    its standard output redirected to `target`."""
    times = {name: [] for name in commands}
    names = list(commands)
    rng = random.Random(2)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            with open(target, "wb") as out:
                start = time.perf_counter()
                subprocess.run(commands[name], stdout=out, check=True)
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def cli_run(records, copies, rounds):
    """Seconds (median) of the command line with --jobs 1 and 4, and of an
    orjson round-trip loop, over one JSON Lines file of `records` responses
    `copies` times over; and its size."""
    with tempfile.TemporaryDirectory() as tmp:
        source = lines_file(tmp, records, copies)
        target = os.path.join(tmp, "out.jsonl")
        # both write to standard output, redirected to a file (the command
        # line's --output would add the fsync of a safe replacement)
        commands = {
            "cli --jobs 1": [sys.executable, "-m", "zelvik.keepa", "--quiet", "--lines", source],
            "cli --jobs 4": [sys.executable, "-m", "zelvik.keepa", "--quiet", "--lines", source, "--jobs", "4"],
            "orjson loop": [sys.executable, "-c", ORJSON_LOOP, source, "/dev/stdout"],
        }
        return os.path.getsize(source), interleaved(commands, rounds, target)


def cli_gzip_run(records, copies, rounds):
    """Seconds (median) of the command line writing gzip (--output FILE.gz,
    its default level) with --jobs 1 and --jobs 4; and the input's size."""
    with tempfile.TemporaryDirectory() as tmp:
        source = lines_file(tmp, records, copies)
        target = os.path.join(tmp, "out.jsonl.gz")
        command = [sys.executable, "-m", "zelvik.keepa", "--quiet", source, "-o", target]
        commands = {"gzip --jobs 1": command, "gzip --jobs 4": [*command, "--jobs", "4"]}
        return os.path.getsize(source), interleaved(commands, rounds, os.devnull)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a few rounds, no memory run")
    parser.add_argument("--rounds", type=int, default=0, help="rounds per document (default by size)")
    args = parser.parse_args()
    gc.enable()
    rng = random.Random(1)
    print("zelvik.keepa.codec benchmark, Python %s, orjson %s" % (sys.version.split()[0], orjson.__version__))
    print(
        "%-12s %10s %10s %10s %14s %12s   %s"
        % ("document", "bytes", "codec", "orjson", "orjson+enrich", "json+enrich", "ratios to codec")
    )
    missed = False
    for n_products, rounds in ((1, 100), (20, 16), (100, 5)):
        if args.quick:
            rounds = 3
        elif args.rounds:
            rounds = args.rounds
        data = document(n_products)
        check_agreement(data)
        medians = measure(data, rounds, rng)
        ratios = {name: medians[name] / medians["codec"] for name in CONTESTANTS}
        print(
            "%-12s %10d %8.3fms %8.3fms %12.3fms %10.3fms   orjson %.2fx, orjson+enrich %.2fx, json+enrich %.2fx"
            % (
                "%d product%s" % (n_products, "s" if n_products > 1 else ""),
                len(data),
                *(1e3 * medians[name] for name in CONTESTANTS),
                ratios["orjson"],
                ratios["orjson+enrich"],
                ratios["json+enrich"],
            )
        )
        if n_products == 20:
            ok = ratios["orjson"] >= TARGET_RATIO
            missed |= not ok
            print(
                "  target: codec >= %.1fx the bare orjson round trip on 20 products: %.2fx %s"
                % (TARGET_RATIO, ratios["orjson"], "met" if ok else "MISSED")
            )
    if not args.quick:
        size, seconds = cli_run(1000, 10, 5)
        rate = {name: size / 2**20 / value for name, value in seconds.items()}
        print(
            "command line, JSON Lines of %d records (%.1f MB): %s"
            % (10000, size / 2**20, ", ".join("%s %.0f MB/s" % item for item in rate.items()))
        )
        print(
            "  target: cli >= 1.5x the orjson loop: %.2fx %s; --jobs 4 >= 3x --jobs 1: %.2fx %s (%d cores)"
            % (
                rate["cli --jobs 1"] / rate["orjson loop"],
                "met" if rate["cli --jobs 1"] >= 1.5 * rate["orjson loop"] else "MISSED",
                rate["cli --jobs 4"] / rate["cli --jobs 1"],
                "met" if rate["cli --jobs 4"] >= 3 * rate["cli --jobs 1"] else "MISSED",
                os.cpu_count(),
            )
        )
        # gzip is far slower than the codec: a smaller file, fewer rounds
        size, seconds = cli_gzip_run(1000, 2, 3)
        rate = {name: size / 2**20 / value for name, value in seconds.items()}
        ratio = rate["gzip --jobs 4"] / rate["gzip --jobs 1"]
        print(
            "command line writing gzip (level 6), %.1f MB: %s; target --jobs 4 >= 3x --jobs 1: %.2fx %s"
            % (
                size / 2**20,
                ", ".join("%s %.1f MB/s" % item for item in rate.items()),
                ratio,
                "met" if ratio >= 3 else "MISSED",
            )
        )
        size_in, size_out, base, peak = memory_run(100 * 2**20)
        ratio = peak / (size_in + size_out)
        ok = ratio <= TARGET_MEMORY
        print(
            "memory: %.1f MB in, %.1f MB out, peak resident %.1f MB (%.1f MB before the call): %.2fx of in+out,"
            " target <= %.1fx %s"
            % (
                size_in / 2**20,
                size_out / 2**20,
                peak / 2**20,
                base / 2**20,
                ratio,
                TARGET_MEMORY,
                "met" if ok else "MISSED",
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
