"""Command line of zelvik.keepa: enrich JSON documents and JSON Lines streams.

``python -m zelvik.keepa`` (installed as ``zelvik-keepa``) reads Keepa
payloads, passes every document or record through
``zelvik.keepa.time.add_keepa_time_conversions`` and writes the enriched
copies as strict JSON.  The module raises its exceptions unchanged; this file
adds the place (file, line, column and the path of keys and indexes) when it
tells the user about a record it could not enrich.

Sections, in order: options; the run; inputs; one record; outputs; progress
and messages.
"""

from __future__ import annotations

import argparse
import bz2
import gzip
import io
import json
import lzma
import math
import os
import re
import signal
import stat
import sys
import threading
import zlib
from collections.abc import Generator, Iterator, Sequence
from contextlib import ExitStack, closing, contextmanager
from time import monotonic
from typing import IO, Any, Callable, cast

import zelvik.keepa.codec as codec
import zelvik.keepa.time as kt
from zelvik.keepa._locate import PathStep, _path_to_failure, format_path

PROG = "python -m zelvik.keepa"
DISTRIBUTION = "zelvik-keepa-time"
LINES_SUFFIXES = (".jsonl", ".ndjson")

EXIT_OK = 0
EXIT_FAILED = 1  # bad input in a stopping run, an unreadable or unwritable file
EXIT_USAGE = 2  # argparse's own status
EXIT_SKIPPED = 3  # finished, with records set aside by --errors skip
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM

# The progress line appears once a run has lasted this long (seconds) and is
# redrawn at most this often; tests set both to 0.
_PROGRESS_DELAY = 1.0
_PROGRESS_INTERVAL = 0.25


# ---------------------------------------------------------------------------
# Options

_DESCRIPTION = """\
Add derived UTC fields to Keepa payloads.

Every field recognised as a Keepa time (minutes since 2011-01-01T00:00:00Z,
such as lastUpdate, trackingSince or offers[].lastSeen) is followed by
<key>UnixSeconds, <key>UnixMilliseconds and <key>Utc, and every "csv" entry
holding pair series by "csvUnixSeconds".  The given values are kept as they
are.

Input is read from the FILEs, or from standard input when none is given (or
for "-").  A file is read as JSON Lines (one JSON value per line, processed as
a stream in constant memory, blank lines skipped) when --lines is given or its
name ends in .jsonl or .ndjson (before any .gz, .bz2 or .xz); otherwise as one
JSON document.  Input must be UTF-8; gzip, bzip2 and xz input is decompressed,
whatever its name.

Output goes to standard output, or with --output to FILE.  A regular FILE (or
one that does not exist yet, or the file a symbolic link points to) is written
to a temporary file in the same directory and renamed only once all input has
been processed, so that a failure never leaves a partial file (and FILE may be
one of the inputs); anything else (a device, a FIFO, a terminal) is written
directly.  FILE ending in .gz, .bz2 or .xz is written compressed.  Each JSON
Lines record is written as one compact line; a document as one compact line
too, or indented with --indent.  Output is strict JSON in UTF-8, non-ASCII
characters unescaped.

A bad record (invalid JSON, a value the enrichment refuses, a number strict
JSON cannot hold such as 1e400 or NaN) is reported with the file, the line
and, for a refused value, the path down to it, such as
products[3].offers[0].lastSeen.  By default (--errors stop) the run stops
there: the records before it are already on standard output, complete; with
--output the file is left untouched.  With --errors skip the record is set
aside, written as read to the --rejects FILE if one is given, and the run
goes on; a summary line at the end tells how many were skipped.

When standard error is a terminal (and the output goes elsewhere), long runs
show a progress line there; --quiet turns it and the summary off.
"""

_EPILOG = """\
exit status: 0 on success; 1 on bad input (with --errors stop), an unreadable
input or an unwritable output; 2 on a usage error; 3 when the run finished
but records were skipped (--errors skip); 130 when interrupted (Ctrl-C) and
143 when terminated (SIGTERM), the output file then left untouched.

examples:
  %(prog)s response.json --indent 2
  %(prog)s --lines < products.jsonl > enriched.jsonl
  %(prog)s day1.jsonl.gz day2.jsonl.gz --output enriched.jsonl.gz
  %(prog)s feed.jsonl -o out.jsonl --errors skip --rejects rejected.jsonl
"""


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help='input file ("-" or none: standard input)')
    parser.add_argument(
        "-l",
        "--lines",
        action="store_true",
        help="read every input as JSON Lines, whatever its name",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help='write to FILE instead of standard output ("-": standard output)',
    )
    parser.add_argument(
        "--indent",
        type=_indent,
        metavar="N",
        help="indent JSON documents by N blanks (JSON Lines stay one line per record)",
    )
    parser.add_argument(
        "--errors",
        choices=("stop", "skip"),
        default="stop",
        help="on a bad record: stop the run (default), or skip the record and go on",
    )
    parser.add_argument(
        "--rejects",
        metavar="FILE",
        help="with --errors skip: write the skipped records, as read, to FILE",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        default=1,
        metavar="N",
        help="enrich records in N worker processes (default 1: in this process); output stays in input order",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress line and no summary")
    parser.add_argument("--version", action=_Version)
    return parser


def _whole_number(text: str, minimum: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < minimum:
        limit = "must not be negative" if minimum == 0 else f"must be at least {minimum}"
        raise argparse.ArgumentTypeError(f"{limit}: {value}")
    return value


def _indent(text: str) -> int:
    return _whole_number(text, 0)


def _jobs(text: str) -> int:
    return _whole_number(text, 1)


def _version() -> str:
    from importlib import metadata  # only when asked: it takes a while to import

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:  # run from a source tree
        return "(not installed)"


class _Version(argparse._VersionAction):
    """--version, the version looked up only when it is asked for."""

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        self.version = f"%(prog)s {_version()}"
        super().__call__(parser, *args, **kwargs)


# ---------------------------------------------------------------------------
# The run


class InputError(Exception):
    """The run cannot go on; the message says where and why."""


class OutputError(InputError):
    """The output could not be written."""


class RecordError(InputError):
    """One record could not be enriched; the message says where."""


class Terminated(BaseException):
    """SIGTERM arrived; raised where the run was, like KeyboardInterrupt."""


class Tally:
    def __init__(self) -> None:
        self.records = 0
        self.skipped = 0
        self.first_skip = ""


def main(
    argv: Sequence[str] | None = None,
    *,
    stdin: IO[bytes] | None = None,
    stdout: IO[bytes] | None = None,
    stderr: IO[str] | None = None,
    prog: str = PROG,
) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    if args.rejects is not None and args.errors != "skip":
        parser.error("--rejects needs --errors skip")
    stdin = stdin if stdin is not None else sys.stdin.buffer
    stdout = stdout if stdout is not None else sys.stdout.buffer
    stderr = stderr if stderr is not None else sys.stderr

    say = Messages(stderr, prog)
    to_file = args.output not in (None, "-")
    untouched = f" ({args.output} not written)" if to_file and _replaced(args.output) else ""
    tally = Tally()
    try:
        with _sigterm_raises(), ExitStack() as outputs:
            out = outputs.enter_context(open_output(args.output if to_file else None, stdout))
            rejects = None
            if args.rejects is not None:
                rejects = outputs.enter_context(open_output(args.rejects, None))
            if not args.quiet:
                say.progress = Progress(stderr, out)
            _run(args, stdin, out, rejects, tally, say.progress)
    except InputError as exc:
        _flush(stdout)
        say(f"error: {exc}{untouched}")
        return EXIT_FAILED
    except BrokenPipeError:
        say.clear()
        _silence_stdout(stdout)
        return EXIT_FAILED
    except OSError as exc:  # syncing or renaming the output
        say(f"error: cannot write {args.output or 'standard output'}: {exc.strerror or exc}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        _flush(stdout)
        say(f"interrupted{untouched}")
        return EXIT_INTERRUPTED
    except Terminated:
        _flush(stdout)
        say(f"terminated{untouched}")
        return EXIT_TERMINATED
    say.clear()
    if tally.skipped:
        if not args.quiet:
            kept = f", written to {args.rejects}" if args.rejects else ""
            say(f"skipped {tally.skipped} of {tally.records} records{kept}; the first: {tally.first_skip}")
        return EXIT_SKIPPED
    return EXIT_OK


def console_main() -> int:
    """The installed ``zelvik-keepa`` command."""
    return main(prog="zelvik-keepa")


def _run(
    args: argparse.Namespace,
    stdin: IO[bytes],
    out: IO[bytes],
    rejects: IO[bytes] | None,
    tally: Tally,
    progress: Progress | None,
) -> None:
    target = args.output if args.output not in (None, "-") else "standard output"
    for name in args.files or ["-"]:
        with open_input(name, stdin) as source:
            lines = args.lines or source.lines_by_name
            if not lines:
                enriched: Generator[Piece, None, None] = _document(source, args.indent)
            elif args.jobs > 1:
                enriched = _in_workers(source, args.jobs)
            else:
                enriched = _in_process(source)
            with closing(enriched):
                for count, data, result, end in enriched:
                    tally.records += count
                    if isinstance(result, RecordError):
                        if args.errors == "stop":
                            raise result
                        tally.skipped += 1
                        tally.first_skip = tally.first_skip or str(result)
                        if rejects is not None:
                            line = data if data.endswith(b"\n") else data + b"\n"
                            _write(rejects, line, args.rejects)
                    else:
                        _write(out, result, target)
                    if progress is not None:
                        progress.update(source, tally.records, end)


# What a run writes, in input order: (records, the record as read, its
# enriched JSON or the error that says where it failed, the offset in the
# input after them). A run of records that the codec's native path took
# comes as one piece, its record b"".
Piece = tuple[int, bytes, "bytes | memoryview | RecordError", int]


def _document(source: Source, indent: int | None) -> Generator[Piece, None, None]:
    data = source.document()
    try:
        yield 1, data, enrich_record(data, source.place, 1, indent), source.read
    except RecordError as exc:
        yield 1, data, exc, source.read


def _in_process(source: Source) -> Generator[Piece, None, None]:
    line = 1
    for chunk, start, offset in source.chunks(_CHUNK_BYTES):
        line = yield from _chunk_pieces(chunk, start, line, offset, source.place)


def _chunk_pieces(chunk: bytes, start: int, line: int, offset: int, place: str) -> Generator[Piece, None, int]:
    """The pieces of a chunk of whole lines from index `start`, whose first
    line is number `line` of the input and which starts at `offset`; returns
    the number of the line after the chunk.

    The codec enriches line after line on its native path, exactly as
    enrich_record's first step does, and stops at a line it hands on; that
    line takes enrich_record, for its result or its located message.
    """
    while start < len(chunk):
        output, stop, count, lines = codec._enrich_lines(chunk, start)
        if count:
            yield count, b"", output, offset + stop
        line += lines
        if stop == len(chunk):
            break
        end = chunk.find(b"\n", stop) + 1 or len(chunk)
        data = chunk[stop:end]
        try:
            yield 1, data, enrich_record(data, place, line, None), offset + end
        except RecordError as exc:
            yield 1, data, exc, offset + end
        line += 1
        start = end
    return line


# JSON Lines input is read in chunks of whole lines of at most about this
# many bytes (the line that crosses the size ends the chunk): a chunk and its
# output are what a run holds. With --jobs, chunks are larger and hold at
# most _BATCH_RECORDS lines, each one a worker's task, and at most two per
# worker are in flight, which bounds the memory whatever the input's size.
_CHUNK_BYTES = 1 << 15
_BATCH_BYTES = 1 << 18
_BATCH_RECORDS = 1 << 24


def _in_workers(source: Source, jobs: int) -> Generator[Piece, None, None]:
    """The pieces of the chunks enriched by `jobs` worker processes, in input order."""
    import multiprocessing

    # Workers started by a fork server (or spawned), never forked from this
    # process: a fork inherits the locks that other threads of the caller
    # hold at that moment, and a worker can then wait for one for ever.
    # Each worker has a pipe for its tasks and one for its results, served
    # from this thread alone (a pool's helper threads would contend with it
    # for the interpreter). Task k goes to worker k % jobs, results are taken
    # in task order. A chunk sent through the pipe is sent only once the
    # worker has sent back its last result, so neither side can wait on a
    # full pipe that the other does not read; a worker that reads its chunks
    # from the file is sent only their places, short messages, and has one
    # more task waiting, which it starts while this process writes out the
    # result before.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    readable = source.readable_fd()
    workers: list[_Worker] = []
    try:
        for _ in range(jobs):
            workers.append(_Worker(context, readable))
        if readable is not None:
            chunks: Iterator[tuple[bytes | tuple[int, int], int, int]] = source.spans(_BATCH_BYTES)
            waiting = 2
        else:
            chunks = _capped(source.chunks(_BATCH_BYTES, full=True))
            waiting = 1
        sent = received = 0
        while sent < waiting * jobs and workers[sent % jobs].send(next(chunks, None), source.place):
            sent += 1
        more = sent == waiting * jobs
        line = 1
        while received < sent:
            worker = workers[received % jobs]
            received += 1
            pieces, lines = worker.receive()
            if more and waiting == 1:
                more = worker.send(next(chunks, None), source.place)
                sent += more
            for count, data, result, end in pieces:
                if isinstance(result, int):
                    # a failed record, told again with its line in the input
                    yield count, data, _located(data, source.place, line + result - 1), end
                else:
                    yield count, data, result, end
            line += lines
            if more and waiting == 2:  # its output area is free again
                more = worker.send(next(chunks, None), source.place)
                sent += more
    finally:
        for worker in workers:
            worker.stop()


# Where it can, a worker reads its chunks from the input file itself and
# writes its outputs to memory it shares with this process (two areas, used
# in turn, so that it fills one while this process writes out the other);
# this process then only finds the chunks' line ends and writes the output.
_SHARED_BYTES = 1 << 22


class _Worker:
    """A worker process and what this process holds of it: the ends of its
    two pipes, and the memory it writes its outputs to (or None)."""

    def __init__(self, context: Any, readable: int | None) -> None:
        tasks_out, self.tasks = context.Pipe(duplex=False)
        self.results, results_in = context.Pipe(duplex=False)
        # Pipes of 1 MiB (Linux; elsewhere as they come): a chunk and its
        # output cross in a few writes instead of hundreds.
        try:
            import fcntl

            for end in (self.tasks, results_in):
                fcntl.fcntl(end.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), _BATCH_BYTES)
        except (ImportError, OSError):
            pass
        self.shared: Any = None  # an mmap
        self.area = _SHARED_BYTES
        shared_fd = _shared_memory(2 * self.area)
        try:
            if shared_fd is not None:
                import mmap

                self.shared = mmap.mmap(shared_fd, 2 * self.area)
            files = (_Fd(readable), _Fd(shared_fd) if self.shared is not None else None)
            args = (tasks_out, results_in, *files, self.area)
            self.process = context.Process(target=_worker, args=args, daemon=True)
            self.process.start()
        finally:
            tasks_out.close()
            results_in.close()
            if shared_fd is not None:
                os.close(shared_fd)
        self.buffer = bytearray()

    def send(self, chunk: tuple[bytes | tuple[int, int], int, int] | None, place: str) -> bool:
        """Hands the worker its next chunk (its bytes, or where it is in the
        input file); False when there is none left."""
        if chunk is None:
            return False
        data, start, offset = chunk
        try:
            self.tasks.send((data if isinstance(data, tuple) else None, start, offset, place))
            if not isinstance(data, tuple):
                self.tasks.send_bytes(data)
        except OSError:
            raise InputError(_WORKER_LOST) from None
        return True

    def receive(self) -> tuple[list[tuple[int, bytes, bytes | memoryview | int, int]], int]:
        """The pieces of the worker's last chunk and the lines it held; an
        output is a view of memory that the worker's next result reuses."""
        try:
            outcome, pieces, lines, area = self.results.recv()
            if outcome != "ok":
                raise pieces
            if area is None:
                view = self._read_outputs()
            else:
                view = memoryview(self.shared)[area * self.area :]
            at = 0
            received = []
            for count, data, out, end in pieces:
                if out is None:
                    size = int.from_bytes(view[at : at + 8], "little")
                    out, at = view[at + 8 : at + 8 + size], at + 8 + size
                received.append((count, data, out, end))
            return received, lines
        except (EOFError, OSError):
            raise InputError(_WORKER_LOST) from None

    def _read_outputs(self) -> memoryview:
        # Read into a buffer kept from one result to the next, not a new
        # object per result.
        fd = self.results.fileno()
        size = int.from_bytes(_read_exactly(fd, memoryview(bytearray(8))), "little")
        if len(self.buffer) < size:
            self.buffer = bytearray(size)
        return _read_exactly(fd, memoryview(self.buffer)[:size])

    def stop(self) -> None:
        self.process.terminate()
        self.process.join()
        self.tasks.close()
        self.results.close()
        if self.shared is not None:
            try:
                self.shared.close()
            except BufferError:  # a view of it is still held: it goes with the view
                pass


def _shared_memory(size: int) -> int | None:
    """A descriptor of `size` bytes of memory that no name leads to, or None."""
    create = getattr(os, "memfd_create", None)
    if create is None:
        return None
    try:
        fd: int = create("zelvik-keepa", getattr(os, "MFD_CLOEXEC", 1))
    except OSError:
        return None
    try:
        os.ftruncate(fd, size)
    except OSError:
        os.close(fd)
        return None
    return fd


class _Fd:
    """A descriptor that a worker process receives as its own copy."""

    def __init__(self, fd: int | None) -> None:
        self.fd = fd

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self.fd is None:
            return _Fd, (None,)
        from multiprocessing import reduction

        return _received_fd, (reduction.DupFd(self.fd),)


def _received_fd(duplicate: Any) -> int:
    return int(duplicate.detach())


def _read_exactly(fd: int, view: memoryview) -> memoryview:
    got = 0
    while got < len(view):
        n = os.readv(fd, [view[got:]])
        if n == 0:
            raise EOFError
        got += n
    return view


_WORKER_LOST = "a worker process ended before its work was done"


def _located(data: bytes, place: str, line: int) -> bytes | RecordError:
    try:
        return enrich_record(data, place, line, None)
    except RecordError as exc:
        return exc


def _worker(tasks: Any, results: Any, source: int | _Fd | None, shared_fd: int | _Fd | None, area_size: int) -> None:
    """A worker process: enriches the chunks it is sent until its pipe closes.
    Ctrl-C and SIGTERM are the parent's to handle: it stops the workers."""
    import mmap

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    fd = results.fileno()
    shared = None
    if isinstance(shared_fd, int):
        shared = mmap.mmap(shared_fd, 2 * area_size)
        os.close(shared_fd)
    area = 0
    while True:
        try:
            span, start, offset, place = tasks.recv()
            chunk = tasks.recv_bytes() if span is None else _pread(cast(int, source), *span)
        except EOFError:
            return
        try:
            pieces, lines = _enrich_chunk(chunk, start, offset, place)
        except Exception as exc:  # noqa: BLE001 - raised again in the parent
            results.send(("raise", exc, 0, None))
            continue
        # the outputs follow as one block of (length, bytes), not pickled:
        # in the shared memory when it holds them
        outputs = [out for _, _, out, _ in pieces if isinstance(out, bytes)]
        sent = [(n, data, None if isinstance(out, bytes) else out, end) for n, data, out, end in pieces]
        size = sum(8 + len(out) for out in outputs)
        if shared is not None and size <= area_size:
            at = area * area_size
            for out in outputs:
                shared[at : at + 8] = len(out).to_bytes(8, "little")
                shared[at + 8 : at + 8 + len(out)] = out
                at += 8 + len(out)
            results.send(("ok", sent, lines, area))
            area = 1 - area
            continue
        results.send(("ok", sent, lines, None))
        block = [size.to_bytes(8, "little")]
        for out in outputs:
            block += (len(out).to_bytes(8, "little"), out)
        for part in block:
            view = memoryview(part)
            while view:
                view = view[os.write(fd, view) :]


def _pread(fd: int, offset: int, length: int) -> bytes:
    parts = []
    while length > 0:
        part = os.pread(fd, length, offset)
        if not part:
            break  # the file was cut short meanwhile
        parts.append(part)
        offset += len(part)
        length -= len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _capped(chunks: Iterator[tuple[bytes, int, int]]) -> Iterator[tuple[bytes, int, int]]:
    """The chunks, split where they hold more than _BATCH_RECORDS lines."""
    for data, start, offset in chunks:
        if len(data) > _BATCH_RECORDS:  # else it cannot hold more lines than that
            lines = data.count(b"\n")
            while lines > _BATCH_RECORDS:
                end = start
                for _ in range(_BATCH_RECORDS):
                    end = data.index(b"\n", end) + 1
                yield data[:end], start, offset
                data, start, offset = data[end:], 0, offset + end
                lines -= _BATCH_RECORDS
        yield data, start, offset


# A piece as a worker sends it back: for a record that failed, the number of
# its line in the chunk (the parent tells the error with its place).
Sent = tuple[int, bytes, "bytes | int", int]


def _enrich_chunk(chunk: bytes, start: int, offset: int, place: str) -> tuple[list[Sent], int]:
    """In a worker: the pieces of a chunk, the enriched output joined up to
    each record that failed; and the number of lines the chunk holds."""
    pieces: list[Sent] = []
    done: list[bytes] = []
    count = end = 0
    line, seen = 1, start
    records = _chunk_pieces(chunk, start, 1, offset, place)
    while True:
        try:
            n, data, result, end = next(records)
        except StopIteration as stop:
            lines = stop.value - 1
            break
        if isinstance(result, RecordError):
            if done:
                pieces.append((count, b"", b"".join(done), end - len(data)))
                done, count = [], 0
            at = end - offset - len(data)
            line += chunk.count(b"\n", seen, at)
            seen = at
            pieces.append((n, data, line, end))
        else:
            done.append(cast(bytes, result))
            count += n
    if done:
        pieces.append((count, b"", b"".join(done), end))
    return pieces, lines


@contextmanager
def _sigterm_raises() -> Iterator[None]:
    # SIGTERM (sent by timeout, systemd, container runtimes) ends the run as
    # Ctrl-C does: by an exception, so that temporary files are removed on
    # the way out.  Signal handlers belong to the main thread.
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum: int, frame: Any) -> None:
        raise Terminated

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _flush(stream: IO[bytes]) -> None:
    try:
        stream.flush()
    except (OSError, ValueError):
        pass


def _silence_stdout(stdout: IO[bytes]) -> None:
    # The reader went away: point the descriptor at the null device so the
    # interpreter's final flush does not complain a second time.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


# ---------------------------------------------------------------------------
# Inputs

# Leading bytes of compressed files: the formats read here, and others that
# are only recognised to say why the input cannot be read.
_COMPRESSED = ((b"\x1f\x8b", "gzip"), (b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz"))
_OTHER_COMPRESSED = (
    (b"\x28\xb5\x2f\xfd", "zstd"),
    (b"\x04\x22\x4d\x18", "lz4"),
    (b"PK\x03\x04", "zip"),
    (b"7z\xbc\xaf\x27\x1c", "7z"),
)
_COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz")
_READ_ERRORS = (OSError, EOFError, lzma.LZMAError, zlib.error)
_READ_BUFFER = 1 << 16  # records are often long lines; fewer, larger reads


class Source:
    """One input: its decompressed byte stream and how far it has been read."""

    def __init__(self, name: str, raw: IO[bytes]) -> None:
        self.place = "<stdin>" if name == "-" else name
        self.raw = raw
        self.total = _size(raw)
        bare = name.lower()
        for suffix in _COMPRESSED_SUFFIXES:
            bare = bare.removesuffix(suffix)
        self.lines_by_name = bare.endswith(LINES_SUFFIXES)
        # Peeking needs a buffered reader; files and sys.stdin.buffer are.
        buffered = raw if isinstance(raw, io.BufferedReader) else io.BufferedReader(cast(Any, raw))
        head = buffered.peek(8)[:8]
        self.buffered = cast(IO[bytes], buffered)
        self.stream = _decompressing(self.buffered, head, self.place)
        self.read = 0  # bytes taken from the stream

    def document(self) -> bytes:
        """The whole input, as one document."""
        try:
            data = self.stream.read()
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {self.place}: {_reason(exc)}") from None
        self.read = len(data)
        return data.removeprefix(b"\xef\xbb\xbf")

    def chunks(self, size: int, full: bool = False) -> Iterator[tuple[bytes, int, int]]:
        """The input as JSON Lines, in chunks of whole lines: (bytes as read,
        index of the first record in them, their offset in the input). A
        chunk holds the whole lines of what one read gives, up to `size`
        bytes (more when a line is longer): a stream is processed as its
        lines arrive; when `full`, `size` bytes are awaited. A byte order
        mark before the first line is passed over."""
        stream = cast(Any, self.stream)
        read = stream.readinto if full else stream.readinto1
        buffer = bytearray(size)  # read into, without a copy per line
        filled = offset = 0
        try:
            while True:
                with memoryview(buffer) as view:
                    got = read(view[filled:])
                if got:
                    filled += got
                    # the bytes kept from the last read hold no line end
                    end = buffer.rfind(b"\n", filled - got, filled) + 1
                    if end == 0:
                        if filled == len(buffer):  # a line longer than the buffer
                            buffer.extend(bytes(len(buffer)))
                        continue
                elif filled:
                    end = filled  # the last line, without its line end
                else:
                    return
                with memoryview(buffer) as view:
                    data = view[:end].tobytes()
                buffer[: filled - end] = buffer[end:filled]
                filled -= end
                self.read += end
                yield data, 3 if offset == 0 and data.startswith(b"\xef\xbb\xbf") else 0, offset
                offset += end
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {self.place}: {_reason(exc)}") from None

    def readable_fd(self) -> int | None:
        """The descriptor of the input when it is a regular file read as it
        is stored (not compressed), which others can read by offset."""
        if self.stream is not self.buffered or self.total is None:
            return None
        try:
            return self.buffered.fileno()
        except (OSError, ValueError, AttributeError):
            return None

    def spans(self, size: int) -> Iterator[tuple[tuple[int, int], int, int]]:
        """The input file as JSON Lines, in chunks of whole lines of about
        `size` bytes, found without reading the chunks themselves: ((offset
        in the file, length), index of the first record, offset in the
        input). A byte order mark before the first line is passed over."""
        stream = self.buffered
        try:
            base = begin = stream.tell()
            first = 3 if cast(Any, stream).peek(3)[:3] == b"\xef\xbb\xbf" else 0
            while True:
                stream.seek(begin + size)
                rest = stream.readline()
                end = begin + size + len(rest)
                if not rest:
                    end = min(end, os.fstat(stream.fileno()).st_size)
                if end <= begin:
                    return
                self.read = end - base
                yield (begin, end - begin), first if begin == base else 0, begin - base
                begin = end
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {self.place}: {_reason(exc)}") from None

    def position(self, done: int) -> int | None:
        """Bytes of the stored input that the records up to offset `done` of
        the input came from; of compressed input, the bytes read so far."""
        try:
            if self.stream is self.buffered:
                return self.buffered.tell() - (self.read - done)
            return self.raw.tell()
        except (OSError, ValueError, AttributeError):
            return None


def _decompressing(raw: IO[bytes], head: bytes, place: str) -> IO[bytes]:
    for magic, kind in _COMPRESSED:
        if head.startswith(magic):
            try:
                if kind == "gzip":
                    return cast(IO[bytes], gzip.GzipFile(fileobj=raw, mode="rb"))
                if kind == "bzip2":
                    return cast(IO[bytes], bz2.BZ2File(raw, "rb"))
                return cast(IO[bytes], lzma.LZMAFile(raw, "rb"))
            except _READ_ERRORS as exc:
                raise InputError(f"cannot read {place}: {_reason(exc)}") from None
    for magic, kind in _OTHER_COMPRESSED:
        if head.startswith(magic):
            raise InputError(
                f"cannot read {place}: it starts as a {kind}-compressed file does, "
                "and only gzip, bzip2 and xz are decompressed here; decompress it "
                "first and pipe it in"
            )
    return raw


@contextmanager
def open_input(name: str, stdin: IO[bytes]) -> Iterator[Source]:
    if name == "-":
        yield Source(name, stdin)
        return
    try:
        stream = open(name, "rb", buffering=_READ_BUFFER)
    except OSError as exc:
        raise InputError(f"cannot read {name}: {exc.strerror or exc}") from None
    with stream:
        try:
            source = Source(name, stream)
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {name}: {_reason(exc)}") from None
        yield source


def _size(stream: IO[bytes]) -> int | None:
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) and info.st_size > 0 else None


def _reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


# ---------------------------------------------------------------------------
# One record


def enrich_record(data: bytes, place: str, first_line: int, indent: int | None) -> bytes:
    """The enriched JSON of one record (UTF-8, newline included).

    ``data`` is the record's bytes as read and ``first_line`` the number of
    its first line in the input.  Raises RecordError with a message naming
    the place: file, line, column and path of keys and indexes.
    """
    if indent is None:
        # The codec's native path writes exactly what the steps below write;
        # every record it does not take goes through them, for their messages.
        # (the line's end is JSON white space: read as it is, without a copy)
        native = codec._native_only(data)
        if native is not None:
            return native + b"\n"
    text = _decode(data.rstrip(b"\r\n"), place, first_line)
    record = _parse(text, place, first_line)
    try:
        result = kt.add_keepa_time_conversions(record)
    except RecursionError as exc:
        raise RecordError(f"{place}:{first_line}: nesting too deep to enrich: {_describe(exc)}") from None
    except Exception as exc:
        path = _path_to_failure(record)
        where = _where(text, path, place, first_line)
        raise RecordError(f"{where}: the enrichment refused {_subject(path)}: {_describe(exc)}") from None
    return _encode(result, record, text, place, first_line, indent)


def _decode(data: bytes, place: str, first_line: int) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = first_line + data.count(b"\n", 0, exc.start)
        raise RecordError(f"{place}:{line}: not UTF-8: {exc.reason}") from None


def _parse(text: str, place: str, first_line: int) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        hint = ""
        if exc.msg == "Extra data" and exc.lineno == 2 and first_line == 1:
            hint = " (one JSON value per line? read it as JSON Lines with --lines)"
        raise RecordError(f"{place}:{first_line + exc.lineno - 1}:{exc.colno}: invalid JSON: {exc.msg}{hint}") from None
    except ValueError as exc:  # e.g. an integer beyond the digit limit
        raise RecordError(f"{place}:{first_line}: invalid JSON: {exc}") from None
    except RecursionError:
        raise RecordError(f"{place}:{first_line}: nesting too deep to read") from None


def _encode(result: Any, record: Any, text: str, place: str, first_line: int, indent: int | None) -> bytes:
    separators = (",", ":") if indent is None else None
    try:
        try:
            out = json.dumps(result, ensure_ascii=False, indent=indent, separators=separators, allow_nan=False)
            return out.encode("utf-8") + b"\n"
        except UnicodeEncodeError:
            # A lone surrogate (from a \ud800 escape) has no UTF-8 form;
            # escaped output is the same JSON value.
            out = json.dumps(result, ensure_ascii=True, indent=indent, separators=separators, allow_nan=False)
            return out.encode("ascii") + b"\n"
    except ValueError:
        # Only a float beyond the double range (1e400) or a NaN or Infinity
        # literal makes the encoder refuse; all of them come from the input.
        path, number = _first_non_finite(record)
        word = "NaN" if math.isnan(number) else "Infinity" if number > 0 else "-Infinity"
        where = _where(text, path, place, first_line)
        raise RecordError(f"{where}: {_subject(path)} is {word}, which strict JSON cannot hold") from None
    except RecursionError:
        raise RecordError(f"{place}:{first_line}: nesting too deep to write") from None


def _first_non_finite(record: Any) -> tuple[list[PathStep], float]:
    # Depth first, in document order, without recursion.
    stack: list[tuple[list[PathStep], Any]] = [([], record)]
    while stack:
        path, node = stack.pop()
        if isinstance(node, float) and not math.isfinite(node):
            return path, node
        if isinstance(node, dict):
            stack.extend(reversed([([*path, k], v) for k, v in node.items()]))
        elif isinstance(node, list):
            stack.extend(reversed([([*path, i], v) for i, v in enumerate(node)]))
    return [], math.nan


def _subject(path: Sequence[PathStep]) -> str:
    return f"the value at {format_path(path)}" if path else "the record"


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _where(text: str, path: Sequence[PathStep], place: str, first_line: int) -> str:
    offset = value_offset(text, path)
    if offset is None:
        return f"{place}:{first_line}"
    line = text.count("\n", 0, offset)
    column = offset - (text.rfind("\n", 0, offset) + 1) + 1
    return f"{place}:{first_line + line}:{column}"


_WHITESPACE = re.compile(r"[ \t\n\r]*")
_DECODER = json.JSONDecoder()


def value_offset(text: str, path: Sequence[PathStep]) -> int | None:
    """The offset in a JSON text of the value that a path leads to.

    None when the text does not have that shape.  A key given twice leads to
    its last value, the one the parser keeps.
    """

    def skip(i: int) -> int:
        match = _WHITESPACE.match(text, i)
        assert match is not None
        return match.end()

    try:
        i = skip(0)
        for step in path:
            if isinstance(step, int):
                if text[i] != "[":
                    return None
                i = skip(i + 1)
                for _ in range(step):
                    _, i = _DECODER.raw_decode(text, i)
                    i = skip(i)
                    if text[i] != ",":
                        return None
                    i = skip(i + 1)
            else:
                if text[i] != "{":
                    return None
                i = skip(i + 1)
                found = None
                while text[i] == '"':
                    key, i = _DECODER.raw_decode(text, i)
                    i = skip(i)
                    if text[i] != ":":
                        return None
                    i = skip(i + 1)
                    if key == step:
                        found = i
                    _, i = _DECODER.raw_decode(text, i)
                    i = skip(i)
                    if text[i] != ",":
                        break
                    i = skip(i + 1)
                if found is None:
                    return None
                i = found
    except (IndexError, ValueError, RecursionError):
        return None
    return i


# ---------------------------------------------------------------------------
# Outputs


@contextmanager
def open_output(name: str | None, stdout: IO[bytes] | None) -> Iterator[IO[bytes]]:
    """Where the run writes: standard output (name None) or the file ``name``.

    A regular file, or a name that does not exist yet, is replaced only when
    the block ends without error; a symbolic link leads to the file it
    resolves to, and the link stays.  Anything else (a device, a FIFO, a
    terminal) is written directly.  A name ending in .gz, .bz2 or .xz is
    written compressed.
    """
    if name is None:
        assert stdout is not None
        yield stdout
        stdout.flush()
        return
    path = os.path.realpath(name) if os.path.islink(name) else name
    try:
        info: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        info = None
    except OSError as exc:
        raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
    if info is None or stat.S_ISREG(info.st_mode):
        opened = _replacing(path, name, info)
    else:
        opened = _direct(name)
    with opened as raw, _compressing(raw, name) as stream:
        yield stream


def _replaced(name: str) -> bool:
    """Whether open_output(name) writes a new file in place of the old one."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except OSError:
        return True  # does not exist yet (or a dangling link), or is not reachable


@contextmanager
def _replacing(path: str, name: str, info: os.stat_result | None) -> Iterator[IO[bytes]]:
    if info is not None:
        mode = info.st_mode & 0o7777
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    try:
        import tempfile

        fd, temporary = tempfile.mkstemp(
            prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=os.path.dirname(path) or "."
        )
    except OSError as exc:
        raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


@contextmanager
def _direct(name: str) -> Iterator[IO[bytes]]:
    try:
        stream = open(name, "wb")
    except OSError as exc:
        raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
    with stream:
        yield stream


@contextmanager
def _compressing(raw: IO[bytes], name: str) -> Iterator[IO[bytes]]:
    lowered = name.lower()
    stream: Any
    if lowered.endswith(".gz"):
        stream = gzip.GzipFile(filename=os.path.basename(name), mode="wb", fileobj=raw)
    elif lowered.endswith(".bz2"):
        stream = bz2.BZ2File(raw, "wb")
    elif lowered.endswith(".xz"):
        stream = lzma.LZMAFile(raw, "wb")
    else:
        yield raw
        return
    with stream:
        yield stream


def _write(out: IO[bytes], chunk: bytes | memoryview, target: str) -> None:
    try:
        out.write(chunk)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(f"cannot write {target}: {exc.strerror or exc}") from None


# ---------------------------------------------------------------------------
# Progress and messages


class Progress:
    """A self-overwriting status line on a terminal's standard error.

    Shown only when standard error is a terminal that the output does not
    go to as well.
    """

    def __init__(self, stream: IO[str], output: IO[bytes], clock: Callable[[], float] = monotonic) -> None:
        self.enabled = _is_terminal(stream) and not _same_file(stream, output)
        self.stream = stream
        self.clock = clock
        self.next = clock() + _PROGRESS_DELAY
        self.width = 0

    def update(self, source: Source, records: int, done: int) -> None:
        if not self.enabled:
            return
        now = self.clock()
        if now < self.next:
            return
        self.next = now + _PROGRESS_INTERVAL
        text = f"{source.place}: {records} records"
        position = source.position(done)
        if position is not None:
            text += f", {position / 1048576:.1f} MiB"
            if source.total:
                text += f" ({100 * position // source.total}%)"
        padding = " " * max(0, self.width - len(text))
        self.stream.write(f"\r{text}{padding}")
        self.stream.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _is_terminal(stream: IO[Any]) -> bool:
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty())


def _same_file(a: IO[Any], b: IO[Any]) -> bool:
    try:
        return os.path.samestat(os.fstat(a.fileno()), os.fstat(b.fileno()))
    except (OSError, ValueError, AttributeError):
        return False


class Messages:
    """Lines on standard error, each after the progress line is cleared."""

    def __init__(self, stream: IO[str], prog: str) -> None:
        self.stream = stream
        self.prog = prog
        self.progress: Progress | None = None

    def clear(self) -> None:
        if self.progress is not None:
            self.progress.clear()

    def __call__(self, text: str) -> None:
        self.clear()
        self.stream.write(f"{self.prog}: {text}\n")
        self.stream.flush()
