"""The command line's compressed outputs and inputs: levels, members made by
worker processes, zstd, and names whose format cannot be written."""

import bz2
import gzip
import importlib
import io
import lzma
import shutil
import subprocess
import zlib

import pytest
from zelvik.keepa import _cli, _files, _workers

RECORDS = [
    b'{"lastSeen": %d, "n": %d, "title": "Wasserkocher f\xc3\xbcr Z\xc3\xbcrich"}' % (7000000 + i, i)
    for i in range(300)
]
BAD = b'{"broken": [1, 2}'


def zstd_libraries():
    found = []
    for name in ("compression.zstd", "zstandard"):
        try:
            found.append(importlib.import_module(name))
        except ImportError:
            pass
    return found


ZSTD = zstd_libraries()


def zstd_decompress(data):
    library = ZSTD[0]
    if library.__name__ == "compression.zstd":
        return library.decompress(data)
    return library.ZstdDecompressor().stream_reader(io.BytesIO(data), read_across_frames=True).read()


# (suffix, how this test decompresses it, the system's own tool that reads it)
FORMATS = [
    pytest.param(".gz", gzip.decompress, ["gzip", "-dc"], id="gzip"),
    pytest.param(".bz2", bz2.decompress, ["bzip2", "-dc"], id="bzip2"),
    pytest.param(".xz", lzma.decompress, ["xz", "-dc"], id="xz"),
    pytest.param(
        ".zst",
        zstd_decompress,
        ["zstd", "-dc"],
        id="zstd",
        marks=pytest.mark.skipif(not ZSTD, reason="no zstd library (zstandard, or Python 3.14)"),
    ),
]


def run(argv, stdin=b""):
    out, err = io.BytesIO(), io.StringIO()
    status = _cli.main(argv, stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def members(data):
    """The gzip members of a file, counted as a reader steps through them."""
    count = 0
    while data:
        reader = zlib.decompressobj(16 + zlib.MAX_WBITS)
        reader.decompress(data)
        assert reader.eof
        data, count = reader.unused_data, count + 1
    return count


@pytest.fixture
def feed(tmp_path):
    """A JSON Lines file with bad records among good ones, in many chunks."""
    lines = RECORDS[:100] + [BAD] + RECORDS[100:250] + [BAD] + RECORDS[250:]
    path = tmp_path / "feed.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path


@pytest.mark.parametrize("suffix, decompress, tool", FORMATS)
@pytest.mark.parametrize("compressed_input", [False, True], ids=["read by offset", "through the pipe"])
def test_members_of_workers_decompress_to_the_bytes_of_one_process(
    suffix, decompress, tool, compressed_input, feed, tmp_path, monkeypatch
):
    # chunks of a few records each: the output is many members, and the
    # members between the rejected records are of other sizes
    monkeypatch.setattr(_workers, "_BATCH_BYTES", 3000)
    if compressed_input:
        source = tmp_path / "feed.jsonl.gz"
        source.write_bytes(gzip.compress(feed.read_bytes()))
    else:
        source = feed
    expected = run([str(feed), "--errors", "skip"])
    assert expected[0] == _cli.EXIT_SKIPPED
    for jobs in ("1", "3"):
        target = tmp_path / f"out{jobs}.jsonl{suffix}"
        status, out, err = run([str(source), "--errors", "skip", "-o", str(target), "-j", jobs])
        assert (status, out, err.replace(source.name, feed.name)) == (expected[0], b"", expected[2])
        data = target.read_bytes()
        assert decompress(data) == expected[1]
        if suffix == ".gz":
            assert (members(data) == 1) if jobs == "1" else (members(data) > 5), members(data)
        if shutil.which(tool[0]):
            read = subprocess.run([*tool, str(target)], check=False, capture_output=True, timeout=60)
            assert (read.returncode, read.stdout) == (0, expected[1]), read.stderr


@pytest.mark.parametrize("suffix, decompress, tool", FORMATS)
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_an_empty_output_is_a_valid_compressed_file(suffix, decompress, tool, jobs, tmp_path):
    source = tmp_path / "empty.jsonl"
    source.write_bytes(b"")
    target = tmp_path / f"out.jsonl{suffix}"
    assert run([str(source), "-o", str(target), "-j", jobs]) == (0, b"", "")
    assert decompress(target.read_bytes()) == b""


@pytest.mark.parametrize("suffix, decompress, tool", FORMATS)
def test_compressed_input_of_every_format_is_read(suffix, decompress, tool, tmp_path, feed):
    # written by the command line, read back by it: JSON Lines by the name
    # before the suffix, the format by the content
    expected = run([str(feed), "--errors", "skip"])
    target = tmp_path / f"out.jsonl{suffix}"
    assert run([str(feed), "--errors", "skip", "-o", str(target)])[0] == _cli.EXIT_SKIPPED
    again = run([str(target)])
    assert again[0] == 0 and again[1].splitlines() == [line.rstrip(b"\n") for line in expected[1].splitlines()]


def gzip_level(data):
    # the header's extra flags: 2 for the densest level, 4 for the fastest
    return {2: "9", 4: "1", 0: "2-8"}[data[8]]


@pytest.mark.parametrize(
    "suffix, level, shows",
    [
        (".gz", None, lambda data: gzip_level(data) == "2-8"),
        (".gz", "9", lambda data: gzip_level(data) == "9"),
        (".gz", "1", lambda data: gzip_level(data) == "1"),
        (".bz2", None, lambda data: data.startswith(b"BZh9")),
        (".bz2", "1", lambda data: data.startswith(b"BZh1")),
        (".xz", "0", lambda data: lzma.decompress(data)),
    ],
)
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_level_chooses_the_compression(suffix, level, shows, jobs, feed, tmp_path):
    target = tmp_path / f"out{suffix}"
    flags = [] if level is None else ["--level", level]
    assert run([str(feed), "--errors", "skip", "-o", str(target), "-j", jobs, *flags])[0] == _cli.EXIT_SKIPPED
    assert shows(target.read_bytes())


def test_gzip_default_level_is_six(feed, tmp_path):
    # the same bytes as one member at level 6, unlike levels 5 and 7
    plain = run([str(feed), "--errors", "skip"])[1]
    target = tmp_path / "out.gz"
    run([str(feed), "--errors", "skip", "-o", str(target)])

    def member(level):
        compressor = zlib.compressobj(level, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        return compressor.compress(plain) + compressor.flush()

    assert target.read_bytes() == member(6) != member(5)
    assert member(6) != member(7)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--level", "5"], "--level needs an --output FILE written compressed"),
        (["-o", "{tmp}/out.jsonl", "--level", "5"], "--level needs an --output FILE written compressed"),
        (["-o", "{tmp}/out.gz", "--level", "10"], "--level 10: gzip levels go from 1 to 9"),
        (["-o", "{tmp}/out.bz2", "--level", "0"], "--level 0: bzip2 levels go from 1 to 9"),
        (["-o", "{tmp}/out.gz", "--level", "x"], "invalid int value"),
    ],
)
def test_level_usage_errors(argv, message, tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_:
        _cli.main([part.format(tmp=tmp_path) for part in argv], stdin=io.BytesIO(b"{}"), stdout=io.BytesIO())
    assert exit_.value.code == _cli.EXIT_USAGE
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "name, missing, message",
    [
        ("out.jsonl.zst", True, "zstd needs Python 3.14's compression.zstd or the zstandard package"),
        ("out.jsonl.lz4", False, "lz4 is not written here"),
        ("OUT.ZIP", False, "zip is not written here"),
    ],
)
@pytest.mark.parametrize("which", ["--output", "--rejects"])
def test_a_name_that_asks_for_an_unwritten_format_is_refused(name, missing, message, which, tmp_path, monkeypatch):
    if missing:
        monkeypatch.setattr(_files, "_zstd", lambda: None)
    target = tmp_path / name
    argv = (
        ["--lines", "-o", str(target)]
        if which == "--output"
        else ["--lines", "--errors", "skip", "--rejects", str(target)]
    )
    status, out, err = run(argv, stdin=b'{"lastSeen": 7000000}\n' + BAD + b"\n")
    assert (status, out) == (_cli.EXIT_FAILED, b"")
    assert err.startswith(f"python -m zelvik.keepa: error: cannot write {target}: {message}"), err
    assert "output is compressed when its name ends in .gz, .bz2" in err
    assert list(tmp_path.iterdir()) == []


def test_zstd_input_without_a_library_says_how_to_get_one(monkeypatch):
    monkeypatch.setattr(_files, "_zstd", lambda: None)
    status, out, err = run(["--lines"], stdin=b"\x28\xb5\x2f\xfd" + bytes(20))
    assert (status, out) == (_cli.EXIT_FAILED, b"")
    assert err == (
        "python -m zelvik.keepa: error: cannot read <stdin>: it starts as a zstd-compressed file does, and only "
        "gzip, bzip2 and xz can be decompressed here; zstd needs Python 3.14's compression.zstd or the zstandard "
        "package (pip install 'zelvik-keepa-time[zstd]'), or decompress it first and pipe it in\n"
    )


@pytest.mark.skipif(not ZSTD, reason="no zstd library (zstandard, or Python 3.14)")
@pytest.mark.parametrize("library", ZSTD, ids=lambda module: module.__name__)
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_zstd_through_each_library_there_is(library, jobs, feed, tmp_path, monkeypatch):
    monkeypatch.setattr(_files, "_zstd", lambda: library)
    expected = run([str(feed), "--errors", "skip"])
    target = tmp_path / "out.jsonl.zst"
    assert run([str(feed), "--errors", "skip", "-o", str(target), "-j", jobs, "--level", "19"])[0] == 3
    assert zstd_decompress(target.read_bytes()) == expected[1]
    assert run([str(target)])[1] == expected[1]  # and read back, frame after frame
    status, _, err = run(["--lines"], stdin=target.read_bytes()[:-5])
    assert status == _cli.EXIT_FAILED and err.startswith("python -m zelvik.keepa: error: cannot read <stdin>: ")
