"""The parallel patterns of the README's "Going parallel" section against a
loop in one process, in MB/s of JSON Lines input.

    python benchmarks/parallel.py                  # 8 files, about 200 MB, 4 workers
    python benchmarks/parallel.py --files 1        # the same bytes in one file
    python benchmarks/parallel.py --mb 20 --rounds 1   # a quick look

Every contestant is a process of its own, timed from its start to its end,
as a user who runs the script waits for it (interpreter, imports, workers
and the writing of the output included), in a scratch directory whose
raw/*.jsonl hold one-product responses of benchmarks/payloads.py, one per
line. The scripts of the README are run as the README shows them
(extracted from it by their first line):

* ``loop``: ``enrich_file`` of enrich_files.py called on every file in turn,
  in one process: the serial loop;
* ``files``: enrich_files.py, four workers that read their own files and
  write their own outputs;
* ``lines``: enrich_lines.py, the records through a pool of four and back;
* ``dask``: enrich_dask.py, a Dask bag on the processes scheduler with four
  workers (when Dask is installed);
* ``cli-1``, ``cli-4``: ``zelvik-keepa raw/*.jsonl -o out.jsonl`` with
  ``--jobs 1`` and ``--jobs 4``;
* ``objects-loop``, ``objects-pool``: the object route, ``json.loads``,
  ``add_keepa_time_conversions``, ``json.dumps``, in one loop, and with the
  decoded payloads sent to a pool of four (``chunksize=64``) and back.

Rounds take the contestants in an order shuffled each time; the figures are
medians over the rounds, with their ratio to ``loop``.
"""

import argparse
import importlib.util
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, os.pardir, "README.md")
sys.path.insert(0, HERE)

import payloads  # noqa: E402

SCRIPTS = ("enrich_files.py", "enrich_lines.py", "enrich_dask.py")

LOOP = """
from pathlib import Path
from enrich_files import enrich_file
Path("enriched").mkdir(exist_ok=True)
print(sum(map(enrich_file, sorted(Path("raw").glob("*.jsonl")))), "records")
"""

OBJECTS_LOOP = """
import json
from pathlib import Path
import zelvik.keepa.time as kt
with open("out.jsonl", "w", encoding="utf-8") as out:
    for path in sorted(Path("raw").glob("*.jsonl")):
        with path.open("rb") as lines:
            for line in lines:
                out.write(json.dumps(kt.add_keepa_time_conversions(json.loads(line))) + "\\n")
"""

OBJECTS_POOL = """
import json
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
import zelvik.keepa.time as kt
if __name__ == "__main__":
    payloads = [json.loads(line) for path in sorted(Path("raw").glob("*.jsonl"))
                for line in path.read_bytes().splitlines()]
    with ProcessPoolExecutor(4) as pool:
        enriched = list(pool.map(kt.add_keepa_time_conversions, payloads, chunksize=64))
    with open("out.jsonl", "w", encoding="utf-8") as out:
        out.writelines(json.dumps(payload) + "\\n" for payload in enriched)
"""


def readme_scripts():
    """{file name: source} of the README's Python blocks that open with '# <name>:'."""
    text = open(README, encoding="utf-8").read()
    found = {}
    for block in re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S):
        first = block.split("\n", 1)[0]
        match = re.match(r"# (\w+\.py):", first)
        if match:
            found[match.group(1)] = block
    missing = set(SCRIPTS) - set(found)
    if missing:
        sys.exit(f"README.md lacks the scripts {sorted(missing)}")
    return found


def write_input(directory, total_mb, files):
    """raw/day<N>.jsonl, about total_mb MB over `files` files; returns the bytes."""
    lines = [json.dumps(payloads.make_response(1, seed=seed)).encode() + b"\n" for seed in range(100)]
    raw = os.path.join(directory, "raw")
    os.mkdir(raw)
    per_file = total_mb * 1_000_000 // files
    total = 0
    for number in range(files):
        size = 0
        with open(os.path.join(raw, f"day{number + 1}.jsonl"), "wb") as out:
            index = number
            while size < per_file:
                line = lines[index % len(lines)]
                out.write(line)
                size += len(line)
                index += 1
        total += size
    return total


def contestants(have_dask):
    python = sys.executable
    table = {
        "loop": [python, "-c", LOOP],
        "files": [python, "enrich_files.py"],
        "lines": [python, "enrich_lines.py"],
        "cli-1": [python, "-m", "zelvik.keepa", "--quiet", "--jobs", "1", "-o", "out.jsonl"],
        "cli-4": [python, "-m", "zelvik.keepa", "--quiet", "--jobs", "4", "-o", "out.jsonl"],
        "objects-loop": [python, "-c", OBJECTS_LOOP],
        "objects-pool": [python, "-c", OBJECTS_POOL],
    }
    if have_dask:
        table["dask"] = [python, "enrich_dask.py"]
    return table


def clean(directory):
    for name in ("enriched", "enriched.jsonl", "out.jsonl"):
        path = os.path.join(directory, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)


def run_once(directory, command):
    if command[1:3] == ["-m", "zelvik.keepa"]:
        raw = os.path.join(directory, "raw")
        command = command + sorted(os.path.join("raw", name) for name in os.listdir(raw))
    clean(directory)
    start = time.perf_counter()
    subprocess.run(command, cwd=directory, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=200, help="input size in MB (default 200)")
    parser.add_argument("--files", type=int, default=8, help="input files (default 8)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    args = parser.parse_args()

    have_dask = importlib.util.find_spec("dask") is not None
    with tempfile.TemporaryDirectory(prefix="keepa-parallel-") as directory:
        for name, source in readme_scripts().items():
            with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
                out.write(source)
        size = write_input(directory, args.mb, args.files)
        table = contestants(have_dask)
        times = {name: [] for name in table}
        rng = random.Random(0)
        for _ in range(args.rounds):
            order = list(table)
            rng.shuffle(order)
            for name in order:
                times[name].append(run_once(directory, table[name]))
        clean(directory)

    print(
        f"{size / 1e6:.0f} MB in {args.files} file(s), {os.cpu_count()} CPUs, {args.rounds} round(s), "
        f"Python {sys.version.split()[0]}"
    )
    loop = size / statistics.median(times["loop"]) / 1e6
    for name, spent in times.items():
        rates = sorted(size / t / 1e6 for t in spent)
        rate = statistics.median(rates)
        print(f"{name:>13}  {rate:7.1f} MB/s  ({rates[0]:.0f} to {rates[-1]:.0f})  {rate / loop:5.2f}x the loop")


if __name__ == "__main__":
    main()
