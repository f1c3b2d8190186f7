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

JSON Lines (the table of the codec's rate): about 35 MB of 1-product
responses, one a line, through each route in one process: the standard
library and orjson with the enrichment between, the orjson and msgspec
round trips without it (msgspec's row only where it is installed),
``enrich_json`` line by line and ``_enrich_lines`` over the whole buffer
into a reused bytearray, once with each block kernel the machine runs, and
in chunks of about 1 MB into two bytearrays used in turn, as the command
line calls it (its output then stays in the caches). Each
route runs once untimed (the bytearray is then as a stream of calls leaves
it), then the routes take turns in rounds of a shuffled order; each row gives the median
MB/s of input (and the range) and the ratio to the orjson round trip. Beside
it: the rate of a memmove of the same buffer (and of one in the caches),
and what reading the input and writing the output once at that rate
allows; a callgrind profile (on an unstripped -O2 -g build made in
build/profile; skipped without valgrind and cmake, or with --no-profile) of
the instructions per input byte in each phase of the codec, and the cycles
per byte that the measured rate and the processor's clock give, shared out
by instructions (perf's counters are not available on every machine).

The command line: ``python -m zelvik.keepa --quiet --lines`` over the same
lines 16 times over, in one process and with ``--jobs 4``, beside a loop
that reads the lines and writes their orjson round trip, each a process of
its own writing to /dev/null; then ``--jobs`` 1, 4 and 8 writing a file on
disk with ``--output`` (which syncs it before the rename), beside ``dd``
writing as many bytes with a final sync. --scratch puts these files on a
disk of one's choice (the default temporary directory may be memory).
Then the command line writing gzip (``-o out.jsonl.gz``, level 6) over 1000
responses twice over (about 190 MB), ``--jobs 1`` against ``--jobs 4``.

Memory: a child process reads a document of about 100 MB (the 100-product
response's products repeated) and enriches it once; its peak resident size
during the call (Linux: the peak is reset after the document is read, since
reading it may have peaked higher) is compared with the sizes of the input
and the output together.
"""

import argparse
import contextlib
import gc
import json
import os
import random
import shutil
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
try:
    import msgspec
except ImportError:  # its row is left out
    msgspec = None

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


# ------------------------------------------------------------ JSON Lines


def json_lines(target_bytes):
    """JSON Lines of 1-product responses (seeds 0, 1, ...), at least
    `target_bytes` long, as the service's responses are stored one a line."""
    lines, size, seed = [], 0, 0
    while size < target_bytes:
        line = json.dumps(payloads.make_response(1, seed=seed), ensure_ascii=False, separators=(",", ":")).encode()
        lines.append(line + b"\n")
        size += len(line) + 1
        seed += 1
    return b"".join(lines)


def per_line(function):
    def run(lines, data):
        for line in lines:
            function(line)

    return run


def whole_buffer(kernel):
    into = bytearray()

    def run(lines, data):
        codec._kernel(kernel)
        try:
            output, stop, _, _ = codec._enrich_lines(data, 0, into)
        finally:
            codec._kernel(BEST_KERNEL)
        assert stop == len(data)

    return run


def in_chunks(size):
    """_enrich_lines over chunks of whole lines of about `size` bytes, into
    two bytearrays used in turn, as the command line calls it."""
    into = [bytearray(), bytearray()]

    def run(lines, data):
        view = memoryview(data)
        start = turn = 0
        while start < len(data):
            end = data.find(b"\n", start + size) + 1 or len(data)
            _, stop, _, _ = codec._enrich_lines(view[start:end], 0, into[turn])
            assert stop == end - start
            start, turn = end, 1 - turn

    return run


BEST_KERNEL = codec._kernel()

# (row of the table, how it runs over the lines), in the table's order
LINE_ROUTES = [
    ("`json` + enrichment + `json`", per_line(stdlib_route)),
    ("orjson + enrichment + orjson", per_line(CONTESTANTS["orjson+enrich"])),
    ("orjson round trip, no enrichment", per_line(CONTESTANTS["orjson"])),
]
if msgspec is not None:
    LINE_ROUTES.append(
        ("msgspec round trip, no enrichment", per_line(lambda d: msgspec.json.encode(msgspec.json.decode(d))))
    )
LINE_ROUTES.append(("`enrich_json`, line by line", per_line(codec.enrich_json)))
for _kernel in reversed(codec._KERNELS):
    LINE_ROUTES.append(("`_enrich_lines`, whole buffer, into a reused bytearray (%s)" % _kernel, whole_buffer(_kernel)))
LINE_ROUTES.append(
    (
        "`_enrich_lines`, chunks of 1 MB into two reused bytearrays, as the command line (%s)" % BEST_KERNEL,
        in_chunks(1 << 20),
    )
)
ORJSON_ROW = "orjson round trip, no enrichment"
CODEC_ROW = "`_enrich_lines`, whole buffer, into a reused bytearray (%s)" % BEST_KERNEL


def lines_table(data, rounds, rng):
    """Seconds (median of `rounds` interleaved rounds) of each route over
    the JSON Lines `data` (each round runs every route once over all of it,
    in a shuffled order, after one untimed run of each)."""
    lines = data.splitlines(keepends=True)
    times = {name: [] for name, _ in LINE_ROUTES}
    routes = list(LINE_ROUTES)
    for _, run in routes:
        run(lines, data)  # untimed: a reused buffer as a stream of calls leaves it
    for _ in range(rounds):
        rng.shuffle(routes)
        for name, run in routes:
            start = time.perf_counter()
            run(lines, data)
            times[name].append(time.perf_counter() - start)
    return {name: (statistics.median(v), min(v), max(v)) for name, v in times.items()}


def memmove_rates(data, rounds=20):
    """Bytes per second that a copy between two buffers moves: of `data`
    (out of the caches), and of 256 KiB (in them)."""
    rates = []
    for size in (len(data), 1 << 18):
        source = memoryview(data)[:size]
        target = bytearray(size)
        view = memoryview(target)
        repeat = max(1, (64 << 20) // size)
        best = []
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(repeat):
                view[:] = source
            best.append((time.perf_counter() - start) / repeat)
        rates.append(size / statistics.median(best))
    return rates


# ------------------------------------------------------------ the profile

PROFILE_CHILD = """
import sys
import zelvik.keepa.codec as codec
data = open(sys.argv[1], "rb").read()
codec._enrich_lines(data, 0, bytearray())
"""

OTHER = "other (line loop, output growth, libc)"

# phases of the codec, by the function whose code ran (inlined code counts
# for the function it was inlined into); the block kernels of scan.cpp are
# the string scan and, every other function there, the int array scan
PHASES = (
    ("reader: int arrays (block kernel)", lambda f, fn: "scan::" in fn and "string_stop" not in fn),
    ("reader: strings (block kernel)", lambda f, fn: "string_stop" in fn),
    (
        "reader: the rest (structure, keys, numbers)",
        lambda f, fn: (
            "Reader::" in fn or "read_document" in fn or ("native_into" in fn and not f.endswith("module.cpp"))
        ),
    ),
    (
        "enricher: int series (pair kernels, convert and copy)",
        lambda f, fn: "Enricher::int_array" in fn or "pairs::" in fn,
    ),
    ("copies of unchanged spans (memcpy)", lambda f, fn: "memmove" in f or "memcpy" in fn),
    (
        "enricher: the rest (objects, keys, strings)",
        lambda f, fn: "Enricher" in fn or "enricher.cpp" in f or "writer" in f or "write_" in fn,
    ),
)


def build_profiled():
    """An unstripped build of the extensions (-O2 -g) for the profile, in
    build/profile; the directory to put first on sys.path, or None."""
    root = os.path.dirname(HERE)
    build = os.path.join(root, "build", "profile")
    if not shutil.which("cmake"):
        return None
    configure = [
        "cmake",
        "-S",
        root,
        "-B",
        build,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DPython_EXECUTABLE=" + sys.executable,
    ]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build, "-j4"], check=True, capture_output=True)
    package = os.path.join(build, "package")
    shutil.rmtree(package, ignore_errors=True)
    shutil.copytree(os.path.join(root, "python"), package)
    for name in os.listdir(build):
        if name.endswith(".so"):
            shutil.copy(os.path.join(build, name), os.path.join(package, "zelvik", "keepa", name))
    return package


def profile_phases(data):
    """Instructions per input byte of each phase of _enrich_lines on `data`,
    counted by callgrind on an unstripped build; None where valgrind or
    cmake is missing."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        return None
    package = build_profiled()
    if package is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "in.jsonl")
        with open(source, "wb") as f:
            f.write(data)
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONPATH=package)
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--callgrind-out-file=" + out,
                "--toggle-collect=keepa::(anonymous namespace)::enrich_lines*",
                sys.executable,
                "-c",
                PROFILE_CHILD,
                source,
            ],
            check=True,
            capture_output=True,
            env=env,
        )
        report = subprocess.run(
            ["callgrind_annotate", "--auto=no", "--inclusive=no", "--threshold=100", out],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    counts = {name: 0 for name, _ in PHASES}
    counts[OTHER] = 0
    for line in report.splitlines():
        parts = line.split(None, 1)
        if len(parts) != 2 or not parts[0].replace(",", "").isdigit() or ":" not in parts[1]:
            continue
        n = int(parts[0].replace(",", ""))
        rest = parts[1].split(")", 1)[-1].strip() if parts[1].startswith("(") else parts[1]
        file, _, function = rest.partition(":")
        for name, test in PHASES:
            if test(file, function):
                counts[name] += n
                break
        else:
            counts[OTHER] += n
    return {name: n / len(data) for name, n in counts.items()}


# ------------------------------------------------------------ command line


def cli_rates(source, data, rounds, rng):
    """MB/s of input (median of interleaved rounds) of the command line in
    one process, with --jobs 4, and of an orjson loop, each reading the file
    `source` and writing to /dev/null; and, in the same rounds, of the codec
    in this process over `data` (the lines once), whole into a reused
    bytearray ("codec")."""
    commands = {
        "cli": [sys.executable, "-m", "zelvik.keepa", "--quiet", "--lines", source],
        "cli --jobs 4": [sys.executable, "-m", "zelvik.keepa", "--quiet", "--lines", source, "--jobs", "4"],
        "orjson loop": [sys.executable, "-c", ORJSON_LOOP, source, "/dev/null"],
    }
    into = bytearray()
    codec._enrich_lines(data, 0, into)  # untimed: grown as a stream of calls leaves it

    def in_process():
        for _ in range(3):
            codec._enrich_lines(data, 0, into)
        return 3 * len(data)

    return _timed_commands(commands, rounds, rng, os.path.getsize(source), inline={"codec": in_process})


def _timed_commands(commands, rounds, rng, size, before=None, inline=None):
    """MB/s of input of each command (`size` bytes of input), and of each
    function of `inline` (which returns the bytes it took), in rounds of a
    shuffled order; medians."""
    inline = inline or {}
    times = {name: [] for name in [*commands, *inline]}
    names = list(times)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            if before:
                before()
            if name in inline:
                start = time.perf_counter()
                taken = inline[name]()
                times[name].append((time.perf_counter() - start) * size / taken)
                continue
            with open(os.devnull, "wb") as out:
                start = time.perf_counter()
                subprocess.run(commands[name], stdout=out, check=True)
            times[name].append(time.perf_counter() - start)
    return {name: size / 1e6 / statistics.median(v) for name, v in times.items()}


def jobs_rates(source, rounds, rng):
    """MB/s of input of the command line with --jobs 1, 4 and 8 writing a
    file on disk (--output, which syncs the file before it replaces the
    old one), and of dd writing as many bytes with a final sync."""
    directory = os.path.dirname(source)
    target = os.path.join(directory, "out.jsonl")
    subprocess.run([sys.executable, "-m", "zelvik.keepa", "--quiet", "--lines", source, "-o", target], check=True)
    out_size = os.path.getsize(target)
    commands = {
        "-j %d" % jobs: [
            sys.executable,
            "-m",
            "zelvik.keepa",
            "--quiet",
            "--lines",
            source,
            "-o",
            target,
            "-j",
            str(jobs),
        ]
        for jobs in (1, 4, 8)
    }
    mib = (out_size + (1 << 20) - 1) >> 20
    commands["dd, same bytes"] = [
        "dd",
        "if=/dev/zero",
        "of=" + os.path.join(directory, "dd.out"),
        "bs=1M",
        "count=%d" % mib,
        "conv=fsync",
        "status=none",
    ]

    def fresh():
        for name in ("dd.out", "out.jsonl"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(directory, name))

    rates = _timed_commands(commands, rounds, rng, os.path.getsize(source), before=fresh)
    return rates, out_size


def print_lines_section(args, rng):
    data = json_lines(args.lines_mb * 1e6)
    rounds = 2 if args.quick else args.line_rounds
    out = codec._enrich_lines(data, 0)[0]
    if out != b"".join(stdlib_route(line) + b"\n" for line in data.splitlines()):
        sys.exit("_enrich_lines differs from the object route on the benchmark's lines")
    seconds = lines_table(data, rounds, rng)
    mb = len(data) / 1e6
    rate = {name: mb / s[0] for name, s in seconds.items()}
    base = rate[ORJSON_ROW]
    print()
    print(
        "JSON Lines: %.1f MB of 1-product responses (%d lines, output %.2fx the input), one process,"
        " median of %d interleaved rounds (range)" % (mb, data.count(b"\n"), len(out) / len(data), rounds)
    )
    print()
    print("| route | MB/s of input | vs an orjson round trip |")
    print("|---|---|---|")
    for name, _ in LINE_ROUTES:
        median, low, high = seconds[name]
        print("| %s | %.0f (%.0f-%.0f) | %.2fx |" % (name, rate[name], mb / high, mb / low, rate[name] / base))
    codec_rate = rate[CODEC_ROW]
    far, near = memmove_rates(data)
    bound = len(data) / ((len(data) + len(out)) / far) / 1e6
    print()
    print(
        "memmove: %.1f GB/s out of the caches, %.1f GB/s in them; reading the input and writing the output"
        " once at that rate: %.0f MB/s of input, %.1fx the codec's %.0f MB/s"
        % (far / 1e9, near / 1e9, bound, bound / codec_rate, codec_rate)
    )
    target = 1000.0
    print(
        "  target: codec >= %.0f MB/s of input per core: %.0f MB/s %s"
        % (target, codec_rate, "met" if codec_rate >= target else "MISSED")
    )
    if not args.quick and args.profile:
        phases = profile_phases(data[: data.index(b"\n", 4 << 20) + 1])
        if phases is None:
            print("profile: skipped (needs valgrind and cmake)")
        else:
            total = sum(phases.values())
            hz = cpu_hz()
            cycles = hz / (codec_rate * 1e6) if hz else None
            print()
            print(
                "profile of _enrich_lines (%s kernel), callgrind: %.1f instructions per input byte%s"
                % (
                    BEST_KERNEL,
                    total,
                    "; %.2f cycles per byte at %.2f GHz from the measured rate, shared out"
                    " by instructions" % (cycles, hz / 1e9)
                    if cycles
                    else "",
                )
            )
            print()
            print("| phase | instructions per input byte | cycles per input byte |")
            print("|---|---|---|")
            for name, value in phases.items():
                share = "%.2f" % (cycles * value / total) if cycles else "-"
                print("| %s | %.2f | %s |" % (name, value, share))
    if args.quick:
        return
    with tempfile.TemporaryDirectory(dir=args.scratch) as tmp:
        source = os.path.join(tmp, "in.jsonl")
        with open(source, "wb") as f:
            for _ in range(args.copies):
                f.write(data)
        size = os.path.getsize(source) / 1e6
        cli = cli_rates(source, data, args.cli_rounds, rng)
        inline = cli.pop("codec")
        print()
        print(
            "command line on %.0f MB (the lines %d times), to /dev/null: %s; in the same rounds the codec in"
            " process (%s kernel) %.0f MB/s"
            % (size, args.copies, ", ".join("%s %.0f MB/s" % item for item in cli.items()), BEST_KERNEL, inline)
        )
        print(
            "  in one process %.2fx the codec in process (start-up included); %.2fx the orjson loop;"
            " --jobs 4 %.2fx one process (%d cores)"
            % (cli["cli"] / inline, cli["cli"] / cli["orjson loop"], cli["cli --jobs 4"] / cli["cli"], os.cpu_count())
        )
        jobs4 = cli["cli --jobs 4"] / cli["cli"]
        print(
            "  target: cli within 15%% of the codec in process: %s; >= 3x the orjson loop: %s;"
            " --jobs 4 >= 3x --jobs 1: %s (its output, %.0f MB/s, all through the parent)"
            % (
                "met" if cli["cli"] >= 0.85 * inline else "MISSED",
                "met" if cli["cli"] >= 3 * cli["orjson loop"] else "MISSED",
                "met" if jobs4 >= 3 else "MISSED",
                cli["cli --jobs 4"] * len(codec._enrich_lines(data, 0)[0]) / len(data),
            )
        )
        jobs, out_size = jobs_rates(source, args.cli_rounds, rng)
        dd = jobs.pop("dd, same bytes")
        written = out_size / (size * 1e6)  # output bytes per input byte
        print(
            "--jobs to a file on disk (%.0f MB written, synced), MB/s of input (of output): %s; dd writing as many"
            " bytes with a final sync: %.0f MB/s of output"
            % (
                out_size / 1e6,
                ", ".join("%s %.0f (%.0f)" % (name, r, r * written) for name, r in jobs.items()),
                dd * written,
            )
        )


def cpu_hz():
    """The processor's clock as the kernel reports it, or None."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1]) * 1e6
    except OSError:
        pass
    return None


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
    parser.add_argument("--lines-mb", type=float, default=35, help="MB of JSON Lines for the lines table (35)")
    parser.add_argument("--line-rounds", type=int, default=5, help="rounds of the lines table (5)")
    parser.add_argument("--copies", type=int, default=16, help="the lines this many times over for the command line")
    parser.add_argument("--cli-rounds", type=int, default=3, help="rounds of each command (3)")
    parser.add_argument("--no-profile", dest="profile", action="store_false", help="no callgrind profile")
    parser.add_argument("--scratch", default=None, help="directory for the command line's files (a disk)")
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
    print_lines_section(args, rng)
    if not args.quick:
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
