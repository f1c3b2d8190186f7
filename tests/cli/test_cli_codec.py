"""The command line on the codec's native path, and --jobs N.

Records the native path takes are written as the object route writes them;
the ones it hands on get the command line's own messages. With --jobs N the
output, the messages and the exit status are those of --jobs 1.
"""

import errno
import gzip
import io
import json
import time

import pytest
import zelvik.keepa.codec as codec
from zelvik.keepa import _cli, _workers

HUGE = "1" + "0" * 400

RECORDS = [
    b'{"lastSeen": 7000000, "csv": [[6900000, 1, 6950000, 2], null]}',
    b'{"title": "Wasserkocher f\xc3\xbcr Z\xc3\xbcrich", "lastUpdate": "7000000"}',
    b'["\\ud800", {"lastSeen": 1}]',  # a lone surrogate: escaped output
    b'{"a": 1, "a": 2}',  # repeated key: the later value
    b'{"lastUpdate": ' + HUGE.encode() + b"}",  # refused by the enrichment
    b'{"price": 1e400}',  # strict JSON cannot hold it
    b'{"broken": [1, 2}',  # invalid JSON
    b'\xff{"x": 1}',  # not UTF-8
    b'{"lastSeen": 7000000}\r',
]


def run(argv, stdin):
    out, err = io.BytesIO(), io.StringIO()
    status = _cli.main(argv, stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def without_codec(monkeypatch):
    monkeypatch.setattr(codec, "_native_only", lambda data: None)
    monkeypatch.setattr(codec, "_enrich_lines", lambda data, start, into=None: (b"", start, 0, 0))


@pytest.mark.parametrize("record", RECORDS)
def test_native_records_are_written_as_the_object_route_writes_them(record, monkeypatch):
    with_codec = run(["--lines", "--errors", "skip"], record + b"\n")
    without_codec(monkeypatch)
    assert run(["--lines", "--errors", "skip"], record + b"\n") == with_codec


@pytest.mark.parametrize("options", [["--errors", "stop"], ["--errors", "skip"]])
@pytest.mark.parametrize("jobs", ["2", "3"])
def test_jobs_give_the_output_messages_and_status_of_one_process(options, jobs, tmp_path, monkeypatch):
    # small batches, so that several are in flight at once
    monkeypatch.setattr(_workers, "_BATCH_RECORDS", 3)
    good = [b'{"lastSeen": %d, "n": %d}' % (7000000 + i, i) for i in range(40)]
    lines = good[:17] + RECORDS + good[17:]
    stdin = b"\n".join(lines) + b"\n"
    serial = run(["--lines", *options, "--jobs", "1"], stdin)
    parallel = run(["--lines", *options, "--jobs", jobs], stdin)
    assert parallel == serial
    assert serial[0] == (_cli.EXIT_FAILED if "stop" in options else _cli.EXIT_SKIPPED)


def test_jobs_keep_input_order_and_rejects(tmp_path, monkeypatch):
    monkeypatch.setattr(_workers, "_BATCH_RECORDS", 5)
    lines = [json.dumps({"lastSeen": 7000000 + i, "i": i}).encode() for i in range(200)]
    lines[123] = b"{oops"
    source = tmp_path / "in.jsonl"
    source.write_bytes(b"\n".join(lines) + b"\n")
    outputs = []
    for jobs in ("1", "4"):
        target, rejects = tmp_path / f"out{jobs}.jsonl", tmp_path / f"rejects{jobs}.jsonl"
        status, _, err = run(
            [str(source), "-o", str(target), "--errors", "skip", "--rejects", str(rejects), "--jobs", jobs], b""
        )
        outputs.append((status, target.read_bytes(), rejects.read_bytes(), err.replace(jobs + ".jsonl", "")))
    assert outputs[0] == outputs[1]
    assert [json.loads(line)["i"] for line in outputs[0][1].splitlines()] == [i for i in range(200) if i != 123]
    assert outputs[0][2] == b"{oops\n"


@pytest.mark.parametrize("value", ["0", "-1", "x"])
def test_jobs_must_be_a_positive_number(value, capsys):
    with pytest.raises(SystemExit) as exit_:
        _cli.main(["--jobs", value], stdin=io.BytesIO(b""), stdout=io.BytesIO(), stderr=io.StringIO())
    assert exit_.value.code == _cli.EXIT_USAGE


@pytest.mark.parametrize("compressed", [False, True], ids=["read by offset", "through the pipe"])
def test_jobs_on_a_file_in_many_chunks(compressed, tmp_path, monkeypatch):
    # chunks of a few lines, found by their line ends in the file (or read
    # and sent, when the file is compressed); a BOM, CRLF, blank lines, bad
    # records and a last line without its end
    monkeypatch.setattr(_workers, "_BATCH_BYTES", 200)
    lines = [b'{"lastSeen": %d, "n": %d}' % (7000000 + i, i) for i in range(60)]
    lines[7:7] = RECORDS
    lines[30:30] = [b"", b"  \r"]
    data = b"\xef\xbb\xbf" + b"\r\n".join(lines)
    source = tmp_path / "in.jsonl"
    source.write_bytes(gzip.compress(data) if compressed else data)
    serial = run([str(source), "--errors", "skip", "--jobs", "1"], b"")
    assert run([str(source), "--errors", "skip", "--jobs", "3"], b"") == serial
    assert serial[0] == _cli.EXIT_SKIPPED and serial[1].count(b"\n") == 60 + 5


def test_jobs_outputs_larger_than_the_shared_memory(tmp_path, monkeypatch):
    # outputs that pass the workers' shared memory come through the pipe
    monkeypatch.setattr(_workers, "_SHARED_BYTES", 4000)
    monkeypatch.setattr(_workers, "_BATCH_BYTES", 2000)
    source = tmp_path / "in.jsonl"
    source.write_bytes(b"".join(b'{"lastSeen":%d,"n":%d}\n' % (7000000 + i, i) for i in range(600)))
    assert len(codec.enrich_json(b'{"lastSeen":7000000,"n":1}')) * 2000 > 4000 * 26
    assert run([str(source), "--jobs", "2"], b"") == run([str(source), "--jobs", "1"], b"")


class SlowOutput(io.BytesIO):
    """An output whose writes take a while, as a slow disk or pipe does: a
    buffer refilled before its write is done would show in the output."""

    def write(self, data):
        time.sleep(0.0005)
        return super().write(bytes(data))


def test_output_buffers_are_written_before_they_are_refilled(monkeypatch):
    good = [b'{"lastSeen": %d, "csv": [[%d, 1]]}' % (7000000 + i, 6900000 + i) for i in range(300)]
    lines = good[:100] + RECORDS[:3] + good[100:200] + RECORDS[3:4] + good[200:]
    stdin = b"\n".join(lines) + b"\n"
    expected = run(["--lines", "--errors", "skip"], stdin)
    monkeypatch.setattr(_cli, "CHUNK_BYTES", 200)  # a chunk of a few lines: many in turn
    out, err = SlowOutput(), io.StringIO()
    status = _cli.main(["--lines", "--errors", "skip"], stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    assert (status, out.getvalue(), err.getvalue()) == expected


class Trickle(io.RawIOBase):
    """Standard input that gives at most `step` bytes a read, as a pipe may."""

    def __init__(self, data, step):
        self.data, self.at, self.step = data, 0, step

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.step, len(self.data) - self.at)
        buffer[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


@pytest.mark.parametrize("chunk", [8, 64, 300, 1 << 15])
@pytest.mark.parametrize("step", [1, 7, 100, 1 << 16])
def test_lines_read_in_place_whatever_the_chunk_and_the_reads(chunk, step, monkeypatch):
    # lines shorter and far longer than a chunk, reads that end anywhere: the
    # chunks handed to the codec are the buffers the lines were read into
    lines = [b'{"lastSeen": %d, "pad": "%s"}' % (7000000 + i, b"x" * (i * 37 % 700)) for i in range(40)]
    lines[5:5] = RECORDS
    stdin = b"\xef\xbb\xbf" + b"\n".join(lines)  # the last line without its end
    expected = run(["--lines", "--errors", "skip"], stdin)
    assert expected[1].count(b"\n") == 40 + 5
    monkeypatch.setattr(_cli, "CHUNK_BYTES", chunk)
    out, err = io.BytesIO(), io.StringIO()
    reader = io.BufferedReader(Trickle(stdin, step), buffer_size=max(step, 16))
    status = _cli.main(["--lines", "--errors", "skip"], stdin=reader, stdout=out, stderr=err)
    assert (status, out.getvalue(), err.getvalue()) == expected


@pytest.mark.parametrize("chunk", [8, 300, 1 << 15, 1 << 20])
def test_a_file_read_in_place_whatever_the_chunk(chunk, tmp_path, monkeypatch):
    # a file is read by whole requests straight into the buffers: lines far
    # longer than a chunk move to larger ones, the records the codec hands
    # on are found within the chunk's view, and the output is the same
    lines = [b'{"lastSeen": %d, "pad": "%s"}' % (7000000 + i, b"x" * (i * 37 % 700)) for i in range(40)]
    lines[5:5] = RECORDS
    lines[30:30] = [b'{"lastSeen": 7100000, "pad": "%s"}' % (b"y" * 5000)]
    lines.append(RECORDS[2])  # handed on, the last line, without its line end
    data = b"\xef\xbb\xbf" + b"\n".join(lines)
    expected = run(["--lines", "--errors", "skip"], data)
    (tmp_path / "in.jsonl").write_bytes(data)
    monkeypatch.setattr(_cli, "CHUNK_BYTES", chunk)
    out, err = io.BytesIO(), io.StringIO()
    status = _cli.main(["--errors", "skip", str(tmp_path / "in.jsonl")], stdout=out, stderr=err)
    assert (status, out.getvalue(), err.getvalue().replace(str(tmp_path / "in.jsonl"), "<stdin>")) == expected


class FailingOutput(io.BytesIO):
    def write(self, data):
        raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_failed_write_is_told_before_a_later_bad_record(jobs, tmp_path):
    source = tmp_path / "in.jsonl"
    source.write_bytes(b'{"lastSeen": 7000000}\n' * 50 + b'{"broken": [1, 2}\n')
    err = io.StringIO()
    status = _cli.main(["--lines", str(source), "--jobs", jobs], stdout=FailingOutput(), stderr=err)
    assert status == _cli.EXIT_FAILED
    assert "error: cannot write standard output: No space left on device" in err.getvalue()
    assert "broken" not in err.getvalue() and "invalid JSON" not in err.getvalue()


def many_inputs(tmp_path):
    """Inputs of every kind in one run: JSON Lines files (read by offset, one
    of them without its last line end), a gzip one (sent through the pipe),
    a JSON document, standard input, empty files, bad records in several."""
    names = []
    for k in range(12):
        lines = [b'{"lastSeen": %d, "k": %d, "n": %d}' % (7000000 + n, k, n) for n in range(k * 7)]
        if k % 4 == 1:
            lines.insert(len(lines) // 2, RECORDS[k % len(RECORDS)])
        path = tmp_path / f"in{k}.jsonl"
        data = b"\n".join(lines) + (b"\n" if lines and k != 5 else b"")
        path.write_bytes(gzip.compress(data) if k == 6 else data)
        names.append(str(path))
    (tmp_path / "doc.json").write_bytes(b'{"products": [{"lastUpdate": 7000000}]}')
    (tmp_path / "bad.json").write_bytes(b'{"lastUpdate": ' + HUGE.encode() + b"}")
    names[3:3] = [str(tmp_path / "doc.json"), "-"]
    names[8:8] = [str(tmp_path / "bad.json")]
    return names


@pytest.mark.parametrize("options", [["--errors", "stop"], ["--errors", "skip"]])
def test_jobs_over_many_inputs_give_what_one_process_gives(options, tmp_path, monkeypatch):
    monkeypatch.setattr(_workers, "_BATCH_BYTES", 300)  # several chunks in most files
    names = many_inputs(tmp_path)
    stdin = b'{"lastSeen": 7000001}\n{"from": "stdin"}\n'
    started = []
    init = _workers._Worker.__init__
    monkeypatch.setattr(_workers._Worker, "__init__", lambda self, *a: (started.append(1), init(self, *a))[1])
    serial = run([*names, *options, "--jobs", "1"], stdin)
    parallel = run([*names, *options, "--jobs", "3"], stdin)
    assert parallel == serial
    assert len(started) == 3  # one set of workers for the whole run
    assert serial[0] == (_cli.EXIT_FAILED if "stop" in options else _cli.EXIT_SKIPPED)


def test_jobs_over_many_inputs_tell_an_unreadable_one_in_its_place(tmp_path, monkeypatch):
    monkeypatch.setattr(_workers, "_BATCH_BYTES", 300)
    names = many_inputs(tmp_path)
    names[9:9] = [str(tmp_path / "missing.jsonl")]
    stdin = b'{"lastSeen": 7000001}\n'
    serial = run([*names, "--errors", "skip", "--jobs", "1"], stdin)
    assert run([*names, "--errors", "skip", "--jobs", "4"], stdin) == serial
    assert serial[0] == _cli.EXIT_FAILED
    assert serial[2].endswith(f"error: cannot read {tmp_path / 'missing.jsonl'}: No such file or directory\n")
    assert serial[1].count(b"\n") > 50  # the inputs before it are written
