"""The command line: python -m zelvik.keepa."""

import bz2
import gzip
import importlib.metadata
import io
import json
import lzma
import os
import pty
import re
import select
import signal
import stat
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pytest

import zelvik.keepa.time as kt
from zelvik.keepa import _cli

EXAMPLES = Path(__file__).parent.parent / "examples"
HUGE = "1" + "0" * 400  # an int too large for a double: the walk refuses it


CLI = [sys.executable, "-m", "zelvik.keepa"]
# The command line with its progress line shown at once, for a terminal.
CLI_PROGRESS_AT_ONCE = [
    sys.executable,
    "-c",
    "import sys, zelvik.keepa._cli as c; "
    "c._PROGRESS_DELAY = c._PROGRESS_INTERVAL = 0; sys.exit(c.main())",
]
RECORD = b'{"lastSeen": 7000000}\n'


def cli(*args, input=b"", **options):
    """The command line run as a process; its stdout and stderr as bytes."""
    return subprocess.run([*CLI, *args], input=input, capture_output=True, timeout=120, **options)


def run(argv, stdin=b"", stderr=None):
    out = io.BytesIO()
    err = stderr if stderr is not None else io.StringIO()
    status = _cli.main(argv, stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    return status, out.getvalue().decode("utf-8"), err.getvalue()


def enriched(value):
    return kt.add_keepa_time_conversions(value)


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def test_module_entry_point_help_and_stdin():
    command = [sys.executable, "-m", "zelvik.keepa"]
    helped = subprocess.run([*command, "--help"], capture_output=True, text=True, check=True)
    for word in (
        "JSON Lines", ".jsonl", "--output", "--indent", "--lines", "products[3]",
        "--errors", "--rejects", "--quiet", "--version", ".gz", "exit status",
    ):
        assert word in helped.stdout
    piped = subprocess.run(
        [*command, "--lines"], input=b'{"lastSeen": 7000000}\n', capture_output=True
    )
    assert piped.returncode == 0, piped.stderr
    assert json.loads(piped.stdout) == enriched({"lastSeen": 7000000})


@pytest.mark.parametrize("indent", [None, 2])
def test_document_is_enriched_and_written_as_utf8(tmp_path, indent):
    document = json.loads((EXAMPLES / "sample_payload.json").read_text())
    document["products"][0]["title"] = "Wasserkocher für Zürich"
    path = tmp_path / "response.json"
    path.write_text(json.dumps(document, indent=4))

    status, out, err = run([str(path)] + ([] if indent is None else ["--indent", str(indent)]))

    assert (status, err) == (0, "")
    assert json.loads(out) == enriched(document)
    assert "Wasserkocher für Zürich" in out
    if indent is None:
        assert out.count("\n") == 1
    else:
        assert '\n  "products": [\n    {\n      "asin"' in out


def test_sample_payload_gets_its_derived_fields():
    # The shipped example shows each kind of field: wrapper counters stay as
    # they are, product and offer times and csv series get derived fields.
    status, out, _ = run([str(EXAMPLES / "sample_payload.json")])
    result = json.loads(out)
    first, second = result["products"]
    assert status == 0
    assert "timestampUtc" not in result and "tokensLeftUtc" not in result
    assert first["lastUpdateUtc"] == "2024-04-23T02:40:00Z"
    assert first["offers"][0]["lastSeenUnixSeconds"] == 1713847200
    assert first["csvUnixSeconds"][0][:2] == [1707840000, 2999]
    assert "listedSinceUtc" not in second  # -1: no Keepa time


@pytest.mark.parametrize(
    "name, flags",
    [("data.jsonl", []), ("DATA.NDJSON", []), ("data.json", ["--lines"]), ("-", ["--lines"])],
)
def test_lines_are_enriched_one_compact_line_each(tmp_path, name, flags):
    records = [json.loads(line) for line in (EXAMPLES / "sample.jsonl").read_text().splitlines()]
    text = "\n\n".join(json.dumps(r, indent=None) for r in records) + "\n"  # blank lines skipped
    if name == "-":
        status, out, err = run(flags, stdin=text.encode())
    else:
        (tmp_path / name).write_text(text)
        status, out, err = run([str(tmp_path / name), *flags])
    assert (status, err) == (0, "")
    assert out.splitlines() == [compact(enriched(r)) for r in records]


@pytest.mark.parametrize("where", ["file", "stdin"])
def test_a_json_document_with_two_values_is_not_read_as_lines(tmp_path, where):
    text = b'{"a": 1}\n{"b": 2}\n'
    if where == "stdin":
        place = "<stdin>"
        status, out, err = run([], stdin=text)
    else:
        place = tmp_path / "two.json"
        place.write_bytes(text)
        status, out, err = run([str(place)])
    assert (status, out) == (1, "")
    assert f"{place}:2:1: invalid JSON: Extra data (one JSON value per line? " in err
    assert "--lines" in err


def test_lone_surrogate_is_written_escaped():
    status, out, _ = run(["--lines"], stdin=b'{"name": "\\ud800x"}\n')
    assert status == 0
    assert json.loads(out) == {"name": "\ud800x"}


BAD_LINES = [
    # (third line of a JSON Lines file, expected place and message)
    ('{"lastUpdate": 7000000,', ":3:24: invalid JSON: Expecting property name"),
    (
        '{"products": [{"x": 1}, {"offers": [{"lastSeen": ' + HUGE + "}]}]}",
        ":3:50: the enrichment refused the value at products[1].offers[0].lastSeen: "
        "OverflowError: int too large to convert to float",
    ),
    (
        '{"csv": [null, [7000000, 1, 7000060, 2, ' + HUGE + ", 3]]}",
        ":3:41: the enrichment refused the value at csv[1][4]: OverflowError",
    ),
    (
        '{"tracking since": {"deep": [[{"lastSeen": ' + HUGE + "}]]}}",
        ':3:44: the enrichment refused the value at ["tracking since"].deep[0][0].lastSeen',
    ),
    (b'{"title": "caf\xe9"}'.decode("latin-1"), ":3: not UTF-8"),
    ("[" * 100000 + "]" * 100000, ":3: nesting too deep to read"),
    # Output is strict JSON: numbers it cannot hold are refused where they are.
    ('{"lastSeen": 1e400}', ":3:14: the value at lastSeen is Infinity, which strict JSON cannot"),
    ('{"a": {"b": [1, -Infinity]}}', ":3:17: the value at a.b[1] is -Infinity"),
    ("NaN", ":3:1: the record is NaN"),
]


@pytest.mark.parametrize("bad, message", BAD_LINES)
def test_bad_line_names_file_line_and_path_and_keeps_earlier_records(tmp_path, bad, message):
    good = ['{"lastSeen": 7000000}', '{"lastUpdate": "6999000"}']
    path = tmp_path / "feed.jsonl"
    path.write_bytes("\n".join([*good, bad, '{"after": 1}']).encode("latin-1") + b"\n")

    status, out, err = run([str(path)])

    assert status == 1
    assert out.splitlines() == [compact(enriched(json.loads(g))) for g in good]
    assert err.startswith(f"python -m zelvik.keepa: error: {path}{message}"), err


def test_refused_value_in_a_document_is_located_by_line(tmp_path):
    document = json.loads((EXAMPLES / "sample_payload.json").read_text())
    document["products"][1]["offers"][0]["lastSeen"] = int(HUGE)
    text = json.dumps(document, indent=2)
    line = next(n for n, t in enumerate(text.splitlines(), 1) if HUGE in t)
    path = tmp_path / "response.json"
    path.write_text(text)

    status, out, err = run([str(path)])

    assert (status, out) == (1, "")
    assert f"{path}:{line}:" in err
    assert "products[1].offers[0].lastSeen: OverflowError" in err


def test_output_file_is_replaced_only_on_success(tmp_path):
    target = tmp_path / "out.jsonl"
    target.write_text("previous\n")
    good = tmp_path / "good.jsonl"
    good.write_text('{"lastSeen": 7000000}\n')
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"lastSeen": 7000000}\n{"lastSeen": ' + HUGE + "}\n")

    status, out, err = run([str(good), str(bad), "--output", str(target)])
    assert (status, out) == (1, "")
    assert f"{bad}:2:" in err and "not written" in err
    assert target.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.jsonl", "good.jsonl", "out.jsonl"]

    status, out, err = run([str(good), str(good), "-o", str(target)])
    assert (status, out, err) == (0, "", "")
    assert target.read_text().splitlines() == [compact(enriched({"lastSeen": 7000000}))] * 2


def test_output_file_may_be_the_input(tmp_path):
    path = tmp_path / "data.jsonl"
    path.write_text('{"lastUpdate": 7000000}\n' * 3)
    mode = 0o640
    os.chmod(path, mode)
    assert run([str(path), "-o", str(path)])[0] == 0
    assert [json.loads(line) for line in path.read_text().splitlines()] == [
        enriched({"lastUpdate": 7000000})
    ] * 3
    assert os.stat(path).st_mode & 0o777 == mode


def test_unreadable_input_and_unwritable_output(tmp_path):
    status, _, err = run([str(tmp_path / "missing.json")])
    assert status == 1 and f"cannot read {tmp_path / 'missing.json'}" in err
    status, _, err = run(["-o", str(tmp_path / "no" / "such" / "dir.json")], stdin=b"{}")
    assert status == 1 and "cannot write" in err


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_line_only_on_a_terminal(tmp_path, monkeypatch):
    monkeypatch.setattr(_cli, "_PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(_cli, "_PROGRESS_INTERVAL", 0.0)
    path = tmp_path / "feed.jsonl"
    path.write_text('{"lastSeen": 7000000}\n' * 5)

    status, out, err = run([str(path)], stderr=Terminal())
    assert status == 0 and len(out.splitlines()) == 5
    assert f"\r{path}: 5 records, 0.0 MiB (100%)" in err
    assert err.endswith("\r")  # the line is wiped at the end

    assert run([str(path)]) == (0, out, "")
    assert run([str(path), "--quiet"], stderr=Terminal()) == (0, out, "")

    # Every message comes after the line is wiped.
    path.write_text('{"lastSeen": 7000000}\n' * 5 + "{\n")
    status, out, err = run([str(path)], stderr=Terminal())
    width = len(f"{path}: 5 records, 0.0 MiB (83%)")
    assert status == 1
    assert f"\r{' ' * width}\rpython -m zelvik.keepa: error: {path}:6:" in err


class Generated(io.RawIOBase):
    """A JSON Lines input made on the fly, never held in memory at once."""

    def __init__(self, count):
        self.lines = (
            json.dumps({"n": n, "lastSeen": 7000000 + n, "csv": [[7000000, n, 7000001, n]]}).encode()
            + b"\n"
            for n in range(count)
        )
        self.pending = b""

    def readable(self):
        return True

    def readinto(self, buffer):
        while not self.pending:
            self.pending = next(self.lines, b"")
            if not self.pending:
                return 0
        size = min(len(buffer), len(self.pending))
        buffer[:size], self.pending = self.pending[:size], self.pending[size:]
        return size


class Sink(io.RawIOBase):
    def __init__(self):
        self.size = 0

    def writable(self):
        return True

    def write(self, data):
        self.size += len(data)
        return len(data)


def test_lines_are_processed_in_constant_memory():
    count = 20000  # about 1 MB in, 4.5 MB out
    sink = Sink()
    tracemalloc.start()
    try:
        status = _cli.main(
            ["--lines"],
            stdin=io.BufferedReader(Generated(count)),
            stdout=io.BufferedWriter(sink),
            stderr=io.StringIO(),
        )
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert status == 0 and sink.size > 4_000_000
    assert peak < 500_000


def test_closed_pipe_ends_quietly(tmp_path):
    path = tmp_path / "feed.jsonl"
    path.write_text('{"lastSeen": 7000000}\n' * 200000)
    process = subprocess.Popen(
        [sys.executable, "-m", "zelvik.keepa", str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout.readline().startswith(b'{"lastSeen":7000000,')
    process.stdout.close()
    _, err = process.communicate(timeout=60)
    assert process.returncode == 1
    assert b"Traceback" not in err
