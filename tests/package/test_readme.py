"""The README's Python examples, run as the README shows them."""

import doctest
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zelvik.keepa.codec as codec
import zelvik.keepa.time as kt
from support.readme import readme_doctests, readme_python_blocks, readme_scripts

ROOT = Path(__file__).parents[2]
EXAMPLES = ROOT / "examples"

# A script is run by a parent that spawns its workers (as macOS, Windows and
# 3.14's forkserver do), so that one without the __main__ guard fails here
# on every platform.
SPAWNED = (
    "import multiprocessing, runpy, sys; multiprocessing.set_start_method('spawn'); "
    "runpy.run_path(sys.argv[1], run_name='__main__')"
)


def fragment(marker):
    (block,) = [b for b in readme_python_blocks() if marker in b and not b.startswith((">>>", "# "))]
    return block


def test_every_python_block_is_run_here():
    covered = [b for b in readme_python_blocks() if b.startswith(">>>") or re.match(r"# \w+\.py:", b)]
    covered += [fragment(marker) for marker in FRAGMENTS]
    assert len(covered) == len(readme_python_blocks())
    assert set(readme_scripts()) == set(OUTPUTS)


def test_api_examples_hold_as_doctests():
    test = doctest.DocTestParser().get_doctest(readme_doctests(), {}, "README.md", str(ROOT / "README.md"), 0)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    assert runner.tries >= 5


def enriched(path):
    """What a one-process loop writes for a JSON Lines file."""
    return b"".join(codec.enrich_json(line) + b"\n" for line in path.read_bytes().splitlines() if line.strip())


# What each script leaves behind, from the sorted raw/*.jsonl.
OUTPUTS = {
    "enrich_files.py": lambda raw: {f"enriched/{p.name}": enriched(p) for p in raw},
    "enrich_lines.py": lambda raw: {"enriched.jsonl": b"".join(enriched(p) for p in raw)},
    "enrich_dask.py": lambda raw: {f"enriched/{n}.jsonl": enriched(p) for n, p in enumerate(raw)},
}


@pytest.fixture
def workdir(tmp_path):
    """raw/ with two days of records (one with a blank line and a record
    with no time at all), as the scripts expect to find it."""
    raw = tmp_path / "raw"
    raw.mkdir()
    sample = (EXAMPLES / "sample.jsonl").read_bytes()
    payload = json.dumps(json.loads((EXAMPLES / "sample_payload.json").read_text())).encode()
    (raw / "day1.jsonl").write_bytes(sample + b"\n" + payload + b"\n")
    (raw / "day2.jsonl").write_bytes(b'{"title": "no time here"}\n' + sample)
    return tmp_path


@pytest.mark.parametrize("name", sorted(OUTPUTS))
def test_script_runs_as_written(workdir, name):
    if name == "enrich_dask.py":
        pytest.importorskip("dask.bag")
    (workdir / name).write_text(readme_scripts()[name])
    subprocess.run([sys.executable, "-c", SPAWNED, name], cwd=workdir, check=True, timeout=300, capture_output=True)
    raw = sorted((workdir / "raw").glob("*.jsonl"))
    expected = OUTPUTS[name](raw)
    made = {
        str(p.relative_to(workdir)): p.read_bytes()
        for p in sorted(workdir.rglob("*"))
        if p.is_file() and p.parent.name != "raw" and p.name != name
    }
    assert made == expected
    # concatenated, the outputs are JSON Lines again, every record in them
    lines = b"".join(made.values()).splitlines()
    assert [json.loads(line) for line in lines] == [
        kt.add_keepa_time_conversions(json.loads(line)) for p in raw for line in p.read_bytes().splitlines() if line
    ]


def run_wrapper():
    namespace = {}
    exec(fragment("def enrich("), namespace)
    payload = {"products": [{}, {"offers": [{"lastSeen": 10**400}]}]}
    with pytest.raises(ValueError) as caught:
        namespace["enrich"](payload)
    assert str(caught.value) == (
        "enrichment refused the value at products[1].offers[0].lastSeen: "
        "OverflowError('int too large to convert to float')"
    )
    assert isinstance(caught.value.__cause__, OverflowError)
    assert namespace["enrich"]({"lastSeen": 0})["lastSeenUtc"] == "2011-01-01T00:00:00Z"


def run_codec_route():
    data = (EXAMPLES / "sample_payload.json").read_bytes()
    namespace = {"data": data, "json": json, "kt": kt}
    exec(fragment("codec.enrich_json(data)"), namespace)
    assert namespace["enriched"] == eval(fragment("json.dumps(\n"), namespace)


# The blocks that are parts of a program rather than programs, with what
# checks them (run in a namespace that holds the names they take as given).
FRAGMENTS = {"def enrich(": run_wrapper, "codec.enrich_json(data)": run_codec_route, "json.dumps(\n": run_codec_route}


@pytest.mark.parametrize("check", sorted(set(FRAGMENTS.values()), key=lambda f: f.__name__))
def test_fragments_do_what_they_say(check):
    check()
