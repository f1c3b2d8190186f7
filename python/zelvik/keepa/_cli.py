"""Command line of zelvik.keepa: enrich JSON documents and JSON Lines streams.

``python -m zelvik.keepa`` (installed as ``zelvik-keepa``) reads Keepa
payloads, passes every document or record through
``zelvik.keepa.time.add_keepa_time_conversions`` and writes the enriched
copies as strict JSON.  The module raises its exceptions unchanged; this file
adds the place (file, line, column and the path of keys and indexes) when it
tells the user about a record it could not enrich.

Here: the options, the run, progress and messages. Beside it: _records (one
record and its located errors), _files (inputs and outputs), _workers
(--jobs), _errors.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from collections.abc import Generator, Iterator, Sequence
from contextlib import ExitStack, closing, contextmanager
from time import monotonic
from typing import IO, Any, Callable

from zelvik.keepa._errors import CliError, RecordError
from zelvik.keepa._files import (
    CHUNK_BYTES,
    FORMATS,
    BackgroundWriter,
    CompressedOutput,
    Format,
    Source,
    Writer,
    open_input,
    open_output,
    open_when_written,
    output_format,
    read_as_lines,
    replaced,
    write,
)
from zelvik.keepa._records import Piece, chunk_pieces, enrich_record
from zelvik.keepa._workers import in_workers

PROG = "python -m zelvik.keepa"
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
Add derived UTC fields to Keepa payloads: JSON documents, or JSON Lines
(with --lines, or for names ending in .jsonl or .ndjson), from the FILEs or
standard input, to standard output or --output FILE."""


_EPILOG = """\
exit status: 0 done; 1 bad input (--errors stop), an unreadable input or an
unwritable output; 2 usage error; 3 records skipped (--errors skip); 130 and
143 interrupted and terminated (the output file then left untouched).

examples:
  %(prog)s response.json --indent 2
  %(prog)s --lines < products.jsonl > enriched.jsonl
  %(prog)s day1.jsonl.gz day2.jsonl.gz -o enriched.jsonl.gz --level 9 -j 4
  %(prog)s feed.jsonl -o out.jsonl --errors skip --rejects rejected.jsonl

The README tells the rest: which fields get derived fields, how inputs are
read and outputs replaced, how bad records are reported.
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
        help='write to FILE instead of standard output ("-": standard output); compressed when FILE ends in '
        + ", ".join(kind.suffix for kind in FORMATS if kind.compressor is not None),
    )
    parser.add_argument(
        "--level",
        type=int,
        metavar="N",
        help="compression level of a compressed --output FILE: "
        + "; ".join(
            f"{kind.name} {low}-{high}, default {default}"
            for kind in FORMATS
            if kind.compressor is not None
            for low, high, default in [kind.levels]
        ),
    )
    parser.add_argument(
        "--indent",
        type=_indent,
        metavar="N",
        help="indent a JSON document by N blanks (JSON Lines are one line per record: a usage error)",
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


def _check_level(parser: argparse.ArgumentParser, level: int, kind: Format | None) -> None:
    if kind is None:
        names = ", ".join(known.suffix for known in FORMATS if known.compressor is not None)
        parser.error(f"--level needs an --output FILE written compressed (a name ending in {names})")
    if kind.compressor is None:
        return  # refused as an output of its own
    low, high, _ = kind.levels
    if not low <= level <= high:
        parser.error(f"--level {level}: {kind.name} levels go from {low} to {high}")


def _indent(text: str) -> int:
    return _whole_number(text, 0)


def _jobs(text: str) -> int:
    return _whole_number(text, 1)


def _version() -> str:
    from zelvik.keepa._version import VERSION  # written by the build

    return VERSION


class _Version(argparse._VersionAction):
    """--version, the version looked up only when it is asked for."""

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> None:
        self.version = f"%(prog)s {_version()}"
        super().__call__(parser, *args, **kwargs)


# ---------------------------------------------------------------------------
# The run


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
    if args.indent is not None and (args.lines or any(read_as_lines(name) for name in args.files)):
        parser.error("--indent is for JSON documents: JSON Lines are written one record per line")
    to_file = args.output not in (None, "-")
    if args.level is not None:
        _check_level(parser, args.level, output_format(args.output) if to_file else None)
    stdin = stdin if stdin is not None else sys.stdin.buffer
    stdout = stdout if stdout is not None else sys.stdout.buffer
    stderr = stderr if stderr is not None else sys.stderr

    say = Messages(stderr, prog)
    if not args.files and not args.quiet and _is_terminal(stdin):
        say("reading JSON from the terminal, to the end of input (Ctrl-D); name a FILE to read instead, or see --help")
    untouched = f" ({args.output} not written)" if to_file and replaced(args.output) else ""
    tally = Tally()
    try:
        with _sigterm_raises(), ExitStack() as outputs:
            out = outputs.enter_context(open_output(args.output if to_file else None, stdout, args.level))
            rejects = None
            if args.rejects is not None:
                rejects = outputs.enter_context(open_when_written(args.rejects))
            if not args.quiet:
                say.progress = Progress(stderr, out)
            _run(args, stdin, out, rejects, tally, say.progress)
    except CliError as exc:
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


def _run(
    args: argparse.Namespace,
    stdin: IO[bytes],
    out: IO[bytes],
    rejects: IO[bytes] | None,
    tally: Tally,
    progress: Progress | None,
) -> None:
    target = args.output if args.output not in (None, "-") else "standard output"
    # In one process, the output is written on a thread of its own while the
    # next piece is made; a write's error still comes before anything that
    # follows it in the input. (A piece may be a buffer that is refilled once
    # the piece after the next one is asked for: the writer has written it by
    # then. The pieces of workers are views of memory that a worker refills
    # as soon as the next is asked for: those are written then and there.)
    writer = BackgroundWriter(out, target) if args.jobs == 1 else Writer(out, target)
    try:
        for name in args.files or ["-"]:
            with open_input(name, stdin) as source:
                lines = args.lines or source.lines_by_name
                if not lines:
                    enriched: Generator[Piece, None, None] = _document(source, args.indent)
                elif args.jobs > 1:
                    # compressed output is compressed by the workers, each
                    # chunk's output a whole member of the format
                    members = out.members if isinstance(out, CompressedOutput) else None
                    enriched = in_workers(source, args.jobs, members)
                else:
                    enriched = _in_process(source)
                with closing(enriched):
                    for count, data, result, end in enriched:
                        tally.records += count
                        if isinstance(result, RecordError):
                            writer.sync()
                            if args.errors == "stop":
                                raise result
                            tally.skipped += 1
                            tally.first_skip = tally.first_skip or str(result)
                            if rejects is not None:
                                line = data if data.endswith(b"\n") else data + b"\n"
                                write(rejects, line, args.rejects)
                        else:
                            writer.put(result)
                        if progress is not None:
                            progress.update(source, tally.records, end)
    except BaseException:
        writer.close()  # the error of an earlier write comes first
        raise
    writer.close()


def _document(source: Source, indent: int | None) -> Generator[Piece, None, None]:
    data = source.document()
    try:
        yield 1, data, enrich_record(data, source.place, 1, indent), source.read
    except RecordError as exc:
        yield 1, data, exc, source.read


def _in_process(source: Source) -> Generator[Piece, None, None]:
    line = 1
    # the output of every chunk in the same memory (memory that is new for
    # every chunk costs a page fault per page written): two buffers, one
    # written while the other is filled
    buffers = [bytearray(), bytearray()]
    for chunk, start, offset in source.chunks(CHUNK_BYTES):
        line = yield from chunk_pieces(chunk, start, line, offset, source.place, buffers)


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
# Progress and messages


class Progress:
    """A self-overwriting status line on a terminal's standard error: the
    input, its records, the bytes read of it (of compressed input, the
    compressed bytes), the rate over the run, the time since the run began
    and, where the input's size is known, an estimate of the time left.

    Shown only when standard error is a terminal that the output does not
    go to as well.
    """

    def __init__(self, stream: IO[str], output: IO[bytes], clock: Callable[[], float] = monotonic) -> None:
        self.enabled = _is_terminal(stream) and not _same_file(stream, output)
        self.stream = stream
        self.clock = clock
        self.start = clock()
        self.next = self.start + _PROGRESS_DELAY
        self.width = 0
        self.source: Source | None = None
        self.position = 0  # bytes read of that input
        self.before = 0  # bytes read of the inputs before it

    def update(self, source: Source, records: int, done: int) -> None:
        if not self.enabled:
            return
        now = self.clock()
        if now < self.next:
            return
        self.next = now + _PROGRESS_INTERVAL
        if source is not self.source:
            self.source, self.before, self.position = source, self.before + self.position, 0
        elapsed = now - self.start
        rate = 0.0
        text = f"{source.place}: {records} records"
        position = source.position(done)
        if position is not None:
            self.position = position
            text += f", {_megabytes(position)}"
            if source.total:
                text += f" of {_megabytes(source.total)} ({100 * position // source.total}%)"
            if elapsed > 0:
                rate = (self.before + position) / elapsed
            if rate > 0:
                text += f" at {rate / 1e6:.1f} MB/s"
        text += f", {_duration(elapsed)} elapsed"
        if position is not None and source.total and rate > 0:
            text += f", about {_duration(max(0, source.total - position) / rate)} left"
        padding = " " * max(0, self.width - len(text))
        # the width first: a signal's exception may come out of the write
        # once the line is on the terminal, and the line is wiped then
        self.width = max(self.width, len(text))
        self.stream.write(f"\r{text}{padding}")
        self.stream.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB"


def _duration(seconds: float) -> str:
    minutes, second = divmod(int(seconds), 60)
    hours, minute = divmod(minutes, 60)
    return f"{hours}:{minute:02}:{second:02}" if hours else f"{minute}:{second:02}"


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
