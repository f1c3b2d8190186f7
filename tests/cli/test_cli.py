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
import time
import tracemalloc
import types
from pathlib import Path

import pytest

import zelvik.keepa.time as kt
from zelvik.keepa import _cli

EXAMPLES = Path(__file__).parents[2] / "examples"
HUGE = "1" + "0" * 400  # an int too large for a double: the walk refuses it


CLI = [sys.executable, "-m", "zelvik.keepa"]
# The command line with its progress line shown at once, for a terminal.
CLI_PROGRESS_AT_ONCE = [
    sys.executable,
    "-c",
    "import sys, zelvik.keepa._cli as c; c._PROGRESS_DELAY = c._PROGRESS_INTERVAL = 0; sys.exit(c.main())",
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
    # the options come first, after a few lines; the long text is the README's
    lines = helped.stdout.splitlines()
    assert lines.index("options:") < 15 and len(lines) < 60
    options = helped.stdout.split("options:")[1]
    for word in (
        "--output",
        "--level",
        "--indent",
        "--lines",
        "--errors",
        "--rejects",
        "--jobs",
        "--quiet",
        "--version",
    ):
        assert word in options
    for word in ("JSON Lines", ".jsonl", ".gz", ".zst", "exit status", "README"):
        assert word in helped.stdout
    piped = subprocess.run([*command, "--lines"], input=b'{"lastSeen": 7000000}\n', capture_output=True)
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
    assert [json.loads(line) for line in path.read_text().splitlines()] == [enriched({"lastUpdate": 7000000})] * 3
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
    assert f"\r{path}: 5 records, 0.0 MB of 0.0 MB (100%) at " in err
    assert err.endswith("\r")  # the line is wiped at the end

    assert run([str(path)]) == (0, out, "")
    assert run([str(path), "--quiet"], stderr=Terminal()) == (0, out, "")

    # Every message comes after the line is wiped.
    path.write_text('{"lastSeen": 7000000}\n' * 5 + "{\n")
    status, out, err = run([str(path)], stderr=Terminal())
    shown = err.split("\r")[-3]  # the last progress line, before the one that wipes it
    assert status == 1 and shown.startswith(f"{path}: 5 records, 0.0 MB of 0.0 MB (98%)")
    assert f"\r{' ' * len(shown.rstrip())}\rpython -m zelvik.keepa: error: {path}:6:" in err


def progress_steps(steps, clock=None):
    """The lines a Progress draws for (place, total, position, records, at) steps."""
    clock = clock or [1000.0]
    terminal = Terminal()
    progress = _cli.Progress(terminal, io.BytesIO(), clock=lambda: clock[0])
    sources = {}
    for place, total, position, records, at in steps:
        source = sources.setdefault(place, types.SimpleNamespace(place=place, total=total, position=None))
        source.position = lambda done, position=position: position
        clock[0] = 1000.0 + at
        progress.update(source, records, 0)
    return [line.rstrip() for line in terminal.getvalue().split("\r")[1:]]


@pytest.mark.parametrize(
    "steps, shown",
    [
        # a file: its size known, the time left estimated from the rate so far
        (
            [("f.jsonl", 200_000_000, 50_000_000, 1000, 10)],
            "f.jsonl: 1000 records, 50.0 MB of 200.0 MB (25%) at 5.0 MB/s, 0:10 elapsed, about 0:30 left",
        ),
        # a pipe: the bytes read, no estimate
        ([("<stdin>", None, 1_500_000, 10, 15)], "<stdin>: 10 records, 1.5 MB at 0.1 MB/s, 0:15 elapsed"),
        # compressed input from a pipe: how far it is cannot be told
        ([("<stdin>", None, None, 10, 3725)], "<stdin>: 10 records, 1:02:05 elapsed"),
        # the rate is over the whole run, the estimate for the input at hand
        (
            [("a.jsonl", 100_000_000, 100_000_000, 5, 10), ("b.jsonl", 40_000_000, 20_000_000, 9, 12)],
            "b.jsonl: 9 records, 20.0 MB of 40.0 MB (50%) at 10.0 MB/s, 0:12 elapsed, about 0:02 left",
        ),
        # too soon: nothing shown in the first second
        ([("f.jsonl", 100, 50, 1, 0.5)], None),
    ],
)
def test_progress_shows_rate_elapsed_time_and_time_left(steps, shown):
    lines = progress_steps(steps)
    assert (lines[-1] if lines else None) == shown


def test_progress_of_standard_input_that_is_a_regular_file(tmp_path, monkeypatch):
    monkeypatch.setattr(_cli, "_PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(_cli, "_PROGRESS_INTERVAL", 0.0)
    path = tmp_path / "feed.jsonl"
    path.write_bytes(RECORD * 5)
    err = Terminal()
    with open(path, "rb") as stdin:
        status = _cli.main(["--lines"], stdin=stdin, stdout=io.BytesIO(), stderr=err)
    assert status == 0
    assert "\r<stdin>: 5 records, 0.0 MB of 0.0 MB (100%) at " in err.getvalue()


class Generated(io.RawIOBase):
    """A JSON Lines input made on the fly, never held in memory at once."""

    def __init__(self, count):
        self.lines = (
            json.dumps({"n": n, "lastSeen": 7000000 + n, "csv": [[7000000, n, 7000001, n]]}).encode() + b"\n"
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


def test_lines_are_processed_in_constant_memory(monkeypatch):
    # the input many times a chunk: memory that grew with it would show
    monkeypatch.setattr(_cli, "CHUNK_BYTES", 1 << 15)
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


# --- where the output goes ---------------------------------------------------


def strays(*directories):
    """Temporary files left in the directories."""
    return [p.name for d in directories for p in Path(d).iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize("exists", [True, False])
def test_output_through_a_symlink_replaces_the_file_it_points_to(tmp_path, exists):
    real = tmp_path / "data" / "real.jsonl"
    real.parent.mkdir()
    if exists:
        real.write_text("previous\n")
        os.chmod(real, 0o640)
    link = tmp_path / "link.jsonl"
    link.symlink_to(real)

    result = cli("--lines", "-o", str(link), input=RECORD * 2)

    assert (result.returncode, result.stderr) == (0, b"")
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_text().splitlines() == [compact(enriched(json.loads(RECORD)))] * 2
    if exists:
        assert os.stat(real).st_mode & 0o777 == 0o640
    assert strays(tmp_path, real.parent) == []


def test_output_to_a_fifo_is_written_directly(tmp_path):
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    # Held open without blocking: the run's output (far less than a pipe
    # holds) waits in the FIFO, and a run that replaced the FIFO instead
    # leaves this end empty rather than hanging the test.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        result = cli("--lines", "-o", str(fifo), input=RECORD * 3)
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert (result.returncode, result.stderr) == (0, b"")
    assert received.decode().splitlines() == [compact(enriched(json.loads(RECORD)))] * 3
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["out"]


def test_output_to_a_device_is_written_directly(tmp_path):
    null = tmp_path / "null"  # a null device of our own, never the system's
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        open(null, "wb").close()
    except OSError as exc:
        pytest.skip(f"cannot make and open a device node here: {exc}")
    result = cli("--lines", "-o", str(null), input=RECORD)
    assert (result.returncode, result.stderr) == (0, b"")
    assert stat.S_ISCHR(os.stat(null).st_mode)
    assert os.stat(null).st_rdev == os.makedev(1, 3)
    assert os.listdir(tmp_path) == ["null"]


# --- stopping a run and terminals ----------------------------------------------


def read_terminal(master, until=None, timeout=60):
    """What the pty's other side wrote: up to `until` (a regex), or to its end."""
    data = b""
    deadline = time.monotonic() + timeout
    while until is None or not re.search(until, data):
        ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            raise AssertionError(f"nothing more on the terminal after {data!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: every writer has closed its side
            chunk = b""
        if not chunk:
            if until is not None:
                raise AssertionError(f"the terminal closed after {data!r}")
            break
        data += chunk
    return data


def sigint_as_default():
    # A process started in the background gets SIGINT ignored, and the
    # interpreter then keeps it so; the run under test should see Ctrl-C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize(
    "signum, status, word",
    [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")],
)
def test_a_stopped_run_leaves_the_output_untouched(tmp_path, signum, status, word):
    feed = tmp_path / "feed"
    os.mkfifo(feed)
    target = tmp_path / "out.jsonl"
    target.write_text("previous\n")
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(
            [*CLI_PROGRESS_AT_ONCE, "--lines", str(feed), "-o", str(target)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=slave,
            preexec_fn=sigint_as_default,
        )
        os.close(slave)
        with open(feed, "wb") as writer:  # the feed stays open: the run waits for more
            writer.write(RECORD * 3)
            writer.flush()
            shown = read_terminal(master, until=rb"3 records")
            # what is written so far has no name (O_TMPFILE), on Linux
            assert sorted(os.listdir(tmp_path)) == ["feed", "out.jsonl"]
            process.send_signal(signum)
            process.wait(timeout=60)
        shown += read_terminal(master)
    finally:
        os.close(master)
    text = shown.decode()
    assert process.returncode == status
    assert "Traceback" not in text
    assert re.search(
        r"\r +\r" + re.escape(f"python -m zelvik.keepa: {word} ({target} not written)") + r"\r\n$",
        text,
    ), text
    assert text.count("python -m zelvik.keepa") == 1
    assert target.read_text() == "previous\n"
    assert sorted(os.listdir(tmp_path)) == ["feed", "out.jsonl"]


@pytest.mark.parametrize(
    "stdout, flags, shown",
    [("file", [], True), ("terminal", [], False), ("file", ["--quiet"], False)],
)
def test_progress_only_on_a_terminal_the_output_does_not_go_to(tmp_path, stdout, flags, shown):
    feed = tmp_path / "feed.jsonl"
    feed.write_bytes(RECORD * 5)
    master, slave = pty.openpty()
    try:
        with open(tmp_path / "out", "wb") as out:
            process = subprocess.Popen(
                [*CLI_PROGRESS_AT_ONCE, str(feed), *flags],
                stdin=subprocess.DEVNULL,
                stdout=slave if stdout == "terminal" else out,
                stderr=slave,
            )
            os.close(slave)
            text = read_terminal(master).decode()
            process.wait(timeout=60)
    finally:
        os.close(master)
    assert process.returncode == 0
    assert ("5 records, 0.0 MB of 0.0 MB (100%)" in text) == shown, text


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
    assert err == b""


# --- skipping bad records ------------------------------------------------------

GOOD = [b'{"lastSeen": 7000000}\n', b'{"lastUpdate": "6999000"}\r\n', b'{"n": 1}']
BAD = [
    b'{"lastSeen": 7000000,\n',  # invalid JSON
    b'{"offers": [{"lastSeen": ' + HUGE.encode() + b"}]}\n",  # refused by the enrichment
    b'{"lastSeen": 1e400}\n',  # not strict JSON
    b'{"title": "caf\xe9"}\n',  # not UTF-8
]
MIXED = [GOOD[0], BAD[0], BAD[1], GOOD[1], BAD[2], BAD[3], GOOD[2]]  # the last without a newline


@pytest.mark.parametrize("rejects", [True, False])
def test_skip_sets_bad_records_aside_and_goes_on(tmp_path, rejects):
    feed = tmp_path / "feed.jsonl"
    feed.write_bytes(b"".join(MIXED))
    document = tmp_path / "bad.json"
    document.write_bytes(b'{\n  "lastSeen": NaN\n}')
    out = tmp_path / "out.jsonl"
    kept = tmp_path / "rejected.jsonl"

    result = cli(
        str(feed),
        str(document),
        "--errors",
        "skip",
        "-o",
        str(out),
        *(["--rejects", str(kept)] if rejects else []),
    )

    assert result.returncode == 3
    assert out.read_text().splitlines() == [compact(enriched(json.loads(g))) for g in GOOD]
    written = f", written to {kept}" if rejects else ""
    assert result.stderr.decode() == (
        f"python -m zelvik.keepa: skipped 5 of 8 records{written}; the first: "
        f"{feed}:2:22: invalid JSON: Expecting property name enclosed in double quotes\n"
    )
    if rejects:  # as read, each on a line of its own
        assert kept.read_bytes() == b"".join(BAD) + b'{\n  "lastSeen": NaN\n}\n'
    else:
        assert not kept.exists()
    assert strays(tmp_path) == []


def test_skip_without_bad_records_and_quiet_skipping(tmp_path):
    feed = tmp_path / "feed.jsonl"
    feed.write_bytes(b"".join(GOOD))
    result = cli(str(feed), "--errors", "skip")
    assert (result.returncode, result.stderr) == (0, b"")
    assert len(result.stdout.splitlines()) == 3

    feed.write_bytes(b"".join(MIXED))
    result = cli(str(feed), "--errors", "skip", "--quiet")
    assert (result.returncode, result.stderr) == (3, b"")
    assert len(result.stdout.splitlines()) == 3


def test_rejects_need_skipping():
    result = cli("--rejects", "r.jsonl", input=RECORD)
    assert result.returncode == 2
    assert b"--rejects needs --errors skip" in result.stderr


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("before", [None, b"{an earlier run's reject}\n"], ids=["new", "existing"])
def test_rejects_file_only_when_a_record_is_rejected(tmp_path, jobs, before):
    # a name that does not exist is created only for a reject; an existing
    # file is emptied, so that it never shows an earlier run's rejects
    feed = tmp_path / "feed.jsonl"
    feed.write_bytes(b"".join(GOOD))
    kept = tmp_path / "rejected.jsonl"
    if before is not None:
        kept.write_bytes(before)
    status, out, err = run([str(feed), "--errors", "skip", "--rejects", str(kept), "-j", jobs])
    assert (status, err, len(out.splitlines())) == (0, "", 3)
    assert (kept.read_bytes() if kept.exists() else None) == (None if before is None else b"")
    assert strays(tmp_path) == []

    feed.write_bytes(b"".join(MIXED))
    assert run([str(feed), "--errors", "skip", "--rejects", str(kept), "-j", jobs])[0] == _cli.EXIT_SKIPPED
    assert kept.read_bytes() == b"".join(BAD)


@pytest.mark.parametrize(
    "argv, lines",
    [
        (["--lines", "--indent", "2"], True),
        (["{tmp}/feed.jsonl", "--indent", "2"], True),
        (["{tmp}/doc.json", "{tmp}/FEED.NDJSON.GZ", "--indent", "0"], True),
        (["{tmp}/doc.json", "--indent", "2"], False),
        (["--indent", "2"], False),  # standard input: one document
    ],
)
def test_indent_is_for_documents_and_a_usage_error_with_json_lines(argv, lines, tmp_path, capsys):
    document = b'{"lastSeen": 7000000}'
    (tmp_path / "doc.json").write_bytes(document)
    argv = [part.format(tmp=tmp_path) for part in argv]
    if lines:
        with pytest.raises(SystemExit) as exit_:
            _cli.main(argv, stdin=io.BytesIO(document), stdout=io.BytesIO(), stderr=io.StringIO())
        assert exit_.value.code == _cli.EXIT_USAGE
        assert "--indent is for JSON documents: JSON Lines are written one record per line" in capsys.readouterr().err
    else:
        status, out, err = run(argv, stdin=document)
        assert (status, err) == (0, "")
        assert out == json.dumps(enriched(json.loads(document)), ensure_ascii=False, indent=2) + "\n"


class TerminalInput(io.BytesIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("argv, hinted", [([], True), (["--lines"], True), (["-"], False), (["--quiet"], False)])
def test_standard_input_at_a_terminal_gets_a_one_line_hint(argv, hinted):
    out, err = io.BytesIO(), io.StringIO()
    status = _cli.main(argv, stdin=TerminalInput(RECORD), stdout=out, stderr=err)
    assert status == 0 and json.loads(out.getvalue()) == enriched(json.loads(RECORD))
    hint = "python -m zelvik.keepa: reading JSON from the terminal, to the end of input (Ctrl-D);"
    assert err.getvalue().startswith(hint) if hinted else err.getvalue() == ""
    assert err.getvalue().count("\n") == hinted


# --- compressed feeds ----------------------------------------------------------

CODECS = [("gz", gzip), ("bz2", bz2), ("xz", lzma)]


@pytest.mark.parametrize("suffix, codec", CODECS, ids=[s for s, _ in CODECS])
def test_compressed_feeds_read_by_content_and_written_by_name(tmp_path, suffix, codec):
    records = (EXAMPLES / "sample.jsonl").read_bytes()
    expected = [compact(enriched(json.loads(line))) for line in records.splitlines()]
    packed = codec.compress(records)
    named = tmp_path / f"feed.jsonl.{suffix}"  # JSON Lines by its name before the suffix
    named.write_bytes(packed)
    unnamed = tmp_path / "feed.bin"
    unnamed.write_bytes(packed)
    out = tmp_path / f"out.jsonl.{suffix.upper()}"

    assert cli(str(named), "-o", str(out)).returncode == 0
    assert codec.decompress(out.read_bytes()).decode().splitlines() == expected
    for result in (cli("--lines", str(unnamed)), cli("--lines", input=packed)):
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().splitlines() == expected


@pytest.mark.parametrize(
    "data, message",
    [
        (gzip.compress(RECORD * 1000)[:100], "Compressed file ended before the end-of-stream"),
        (b"\x04\x22\x4d\x18" + bytes(20), "it starts as a lz4-compressed file does"),
        (b"PK\x03\x04" + bytes(20), "it starts as a zip-compressed file does"),
    ],
    ids=["truncated-gzip", "lz4", "zip"],
)
def test_unreadable_compressed_input_says_why(data, message):
    result = cli("--lines", input=data)
    err = result.stderr.decode()
    assert result.returncode == 1
    assert err.startswith("python -m zelvik.keepa: error: cannot read <stdin>: "), err
    assert message in err and "Traceback" not in err


# --- the installed command -----------------------------------------------------


def test_version_and_the_installed_command():
    version = importlib.metadata.version("zelvik-keepa-time")
    result = cli("--version")
    assert (result.returncode, result.stdout) == (0, f"python -m zelvik.keepa {version}\n".encode())

    command = Path(sys.executable).parent / "zelvik-keepa"
    assert command.exists(), "the console script is not installed beside the interpreter"
    result = subprocess.run([command, "--version"], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, f"zelvik-keepa {version}\n")
    result = subprocess.run([command, "--lines"], input=RECORD, capture_output=True)
    assert json.loads(result.stdout) == enriched(json.loads(RECORD))
    result = subprocess.run([command, "missing.json"], capture_output=True, text=True)
    assert result.stderr.startswith("zelvik-keepa: error: cannot read missing.json")


VERSION_RUN = """
import sys
sys.argv = ["zelvik-keepa", *sys.argv[1:]]
from zelvik.keepa.__main__ import console_main
try:
    status = console_main()
except SystemExit as exit_:
    status = exit_.code
print(status, *(name for name in ("importlib.metadata", "zelvik.keepa._cli") if name in sys.modules))
"""


@pytest.mark.parametrize(
    "argv, loaded",
    [(["--version"], []), (["--quiet", "--version"], ["zelvik.keepa._cli"])],
    ids=["alone, before the command line is loaded", "among other options"],
)
def test_version_comes_from_the_build_not_the_metadata(argv, loaded):
    version = importlib.metadata.version("zelvik-keepa-time")
    result = subprocess.run([sys.executable, "-c", VERSION_RUN, *argv], capture_output=True, text=True, timeout=60)
    printed, status = result.stdout.splitlines()
    assert printed == f"zelvik-keepa {version}"
    assert status.split() == ["0", *loaded]
