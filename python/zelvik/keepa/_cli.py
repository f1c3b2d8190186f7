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
from collections.abc import Generator, Iterator, Sequence
from contextlib import ExitStack, closing
from functools import partial
from time import monotonic
from typing import IO, Any, Callable, cast

from zelvik.keepa._errors import CliError, RecordError
from zelvik.keepa._files import (
    CHUNK_BYTES,
    FORMATS,
    CompressedOutput,
    Packed,
    Format,
    Output,
    Source,
    Writer,
    open_input,
    open_output,
    open_when_written,
    output_format,
    read_as_lines,
    replaced,
    same_as_stream,
    same_file,
    write,
)
from zelvik.keepa._records import Piece, chunk_pieces, enrich_record
from zelvik.keepa._signals import Stopped, deferred, finished, handled
from zelvik.keepa._workers import Input, Pool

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
unwritable output; 2 usage error, or a target that holds data the run needs;
3 records skipped (--errors skip); 128 + the signal's number when stopped by
one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 131 SIGQUIT; the output file then
left untouched).

examples:
  %(prog)s response.json --indent 2
  %(prog)s --lines < products.jsonl > enriched.jsonl
  %(prog)s day1.jsonl.gz day2.jsonl.gz -o enriched.jsonl.gz --level 9 -j 4
  %(prog)s feed.jsonl -o out.jsonl --errors skip --rejects rejected.jsonl

The README tells the rest: which fields get derived fields, how inputs are
read and outputs replaced, how bad records are reported.
"""


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = _Parser(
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


class Tally:
    def __init__(self) -> None:
        self.records = 0
        self.skipped = 0
        self.first_skip = ""
        self.idle = True  # no write of the output in progress (when the run stopped on a signal)


def main(
    argv: Sequence[str] | None = None,
    *,
    stdin: IO[bytes] | None = None,
    stdout: IO[bytes] | None = None,
    stderr: IO[str] | None = None,
    prog: str = PROG,
) -> int:
    """Run the command line; returns the exit status.

    The standard streams are taken when the run needs them: one that is
    closed is an error then (standard error: the messages are let go). The
    exit status never depends on whether a message could be written.
    """
    say = Messages(stderr if stderr is not None else sys.stderr, prog)
    with handled():
        try:
            parser = build_parser(prog)
            args = parser.parse_args(argv)
            if args.rejects is not None and args.errors != "skip":
                parser.error("--rejects needs --errors skip")
            if args.indent is not None and (args.lines or any(read_as_lines(name) for name in args.files)):
                parser.error("--indent is for JSON documents: JSON Lines are written one record per line")
            if args.level is not None:
                to_file = args.output not in (None, "-")
                _check_level(parser, args.level, output_format(args.output) if to_file else None)
            stdin = stdin if stdin is not None else getattr(sys.stdin, "buffer", None)
            stdout = stdout if stdout is not None else getattr(sys.stdout, "buffer", None)
            _check_targets(parser, args, stdin, stdout)
            if not args.files and not args.quiet and stdin is not None and _is_terminal(stdin):
                say(
                    "reading JSON from the terminal, to the end of input (Ctrl-D); "
                    "name a FILE to read instead, or see --help"
                )
            return _execute(args, stdin, stdout, say)
        except Stopped as exc:  # before the run began
            say(exc.word)
            return exc.status
        except KeyboardInterrupt:
            say("interrupted")
            return EXIT_INTERRUPTED


def _check_targets(
    parser: argparse.ArgumentParser, args: argparse.Namespace, stdin: IO[bytes] | None, stdout: IO[bytes] | None
) -> None:
    """Refuses, before anything is read, a target that holds data the run
    needs: one file by device and inode (links followed), or by name where
    it does not exist yet."""
    to_file = args.output not in (None, "-")

    def an_input(name: str) -> str | None:
        for each in args.files or ["-"]:
            if same_as_stream(name, stdin) if each == "-" else same_file(name, each):
                return "standard input" if each == "-" else each
        return None

    if args.rejects is not None and replaced(args.rejects):
        if same_file(args.rejects, args.output) if to_file else same_as_stream(args.rejects, stdout):
            parser.error(f"--rejects {args.rejects} is the output too: the rejected records would be lost")
        found = an_input(args.rejects)
        if found is not None:
            parser.error(
                f"--rejects {args.rejects} is also an input ({found}): it would be replaced by the rejected records"
            )
    if args.errors == "skip" and args.rejects is None and to_file and replaced(args.output):
        found = an_input(args.output)
        if found is not None:
            parser.error(
                f"--output {args.output} is also an input ({found}): with --errors skip and no --rejects, "
                "its bad records would be lost for good; keep them with --rejects FILE, "
                "or give --rejects /dev/null to drop them"
            )


def _execute(args: argparse.Namespace, stdin: IO[bytes] | None, stdout: IO[bytes] | None, say: Messages) -> int:
    to_file = args.output not in (None, "-")
    untouched = f" ({args.output} not written)" if to_file and replaced(args.output) else ""
    tally = Tally()
    outputs: list[Output] = []
    try:
        try:
            out = open_output(args.output if to_file else None, stdout, args.level)
            outputs.append(out)
            rejects = None
            if args.rejects is not None:
                rejects = open_when_written(args.rejects)
                outputs.append(rejects)
            if not args.quiet:
                say.progress = Progress(say.stream, out.stream)
            _run(args, stdin, out.stream, rejects.stream if rejects is not None else None, tally, say.progress)
            for output in outputs:
                output.finish()
            # All or nothing: a signal now waits until the files are in
            # place, and is then let pass (the run has succeeded).
            with deferred():
                for output in reversed(outputs):  # the rejects first: the output is never without them
                    output.commit()
                finished()
        except BaseException as exc:
            stopped = isinstance(exc, (Stopped, KeyboardInterrupt))
            for output in outputs:
                output.discard(stopped, tally.idle)
            raise
    except CliError as exc:
        say(f"error: {exc}{untouched}")
        return EXIT_FAILED
    except BrokenPipeError:
        say.clear()
        if stdout is not None:
            _silence_stdout(stdout)
        return EXIT_FAILED
    except OSError as exc:
        say(f"error: cannot write {args.output or 'standard output'}: {exc.strerror or exc}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        say(f"interrupted{untouched}")
        return EXIT_INTERRUPTED
    except Stopped as exc:
        say(f"{exc.word}{untouched}")
        return exc.status
    say.clear()
    if tally.skipped:
        if not args.quiet:
            kept = f", written to {args.rejects}" if args.rejects else ""
            say(f"skipped {tally.skipped} of {tally.records} records{kept}; the first: {tally.first_skip}")
        return EXIT_SKIPPED
    return EXIT_OK


def _run(
    args: argparse.Namespace,
    stdin: IO[bytes] | None,
    out: IO[bytes],
    rejects: IO[bytes] | None,
    tally: Tally,
    progress: Progress | None,
) -> None:
    target = args.output if args.output not in (None, "-") else "standard output"
    # Each piece is written when it is put, before the next is made: the
    # codec holds the interpreter's lock while it enriches a chunk, so a
    # writing thread would only take turns with it (and its hand-over cost
    # more than the write). A piece may be a buffer that is refilled once the
    # piece after the next one is asked for; the pieces of workers are views
    # of memory that a worker refills as soon as the next is asked for.
    writer = Writer(out, target)

    def take(
        source: Source,
        count: int,
        data: bytes,
        result: bytes | bytearray | memoryview | Packed | RecordError,
        end: int,
    ) -> None:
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

    try:
        if args.jobs > 1:
            # one set of workers for all inputs, their chunks in input order;
            # compressed output is compressed by the workers, each chunk's
            # output a whole member of the format
            members = out.members if isinstance(out, CompressedOutput) else None
            with Pool(args.jobs, members) as pool, closing(pool.pieces(_inputs(args, stdin))) as pieces:
                for source, piece in pieces:
                    take(source, *piece)
        else:
            for name in args.files or ["-"]:
                with open_input(name, stdin) as source:
                    lines = args.lines or source.lines_by_name
                    enriched = _in_process(source) if lines else _document(source, args.indent)
                    with closing(enriched):
                        for piece in enriched:
                            take(source, *piece)
    except (Stopped, KeyboardInterrupt):
        tally.idle = writer.abandon()  # a write that blocks is not waited for
        raise
    except BaseException:
        writer.close()  # the error of an earlier write comes first
        raise
    writer.close()


def _inputs(args: argparse.Namespace, stdin: IO[bytes] | None) -> Iterator[Input]:
    """The inputs of a run with --jobs, each opened when the pool comes to it
    and closed by the pool once it is done with it."""
    for name in args.files or ["-"]:
        stack = ExitStack()
        source = stack.enter_context(open_input(name, stdin))
        lines = args.lines or source.lines_by_name
        yield source, stack.close, None if lines else partial(_document, source, args.indent)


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
    for chunk, start, offset in source.chunks(CHUNK_BYTES, reuse=True):
        line = yield from chunk_pieces(chunk, start, line, offset, source.place, buffers)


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

    def __init__(self, stream: IO[str] | None, prog: str) -> None:
        self.stream = cast(IO[str], _Unfailing(stream))
        self.prog = prog
        self.progress: Progress | None = None

    def clear(self) -> None:
        if self.progress is not None:
            self.progress.clear()

    def __call__(self, text: str) -> None:
        self.clear()
        self.stream.write(f"{self.prog}: {text}\n")
        self.stream.flush()


class _Unfailing:
    """Standard error as the messages and the progress line see it: when it
    is closed, or a write fails (its reader gone), the text is let go, and
    so is what follows; the run goes on as it would have."""

    def __init__(self, stream: IO[str] | None) -> None:
        self.stream = stream

    def write(self, text: str) -> None:
        try:
            if self.stream is not None:
                self.stream.write(text)
        except (OSError, ValueError, AttributeError):
            self.stream = None

    def flush(self) -> None:
        try:
            if self.stream is not None:
                self.stream.flush()
        except (OSError, ValueError, AttributeError):
            self.stream = None

    def isatty(self) -> bool:
        try:
            return self.stream is not None and self.stream.isatty()
        except (OSError, ValueError, AttributeError):
            return False

    def fileno(self) -> int:
        if self.stream is None:
            raise ValueError("standard error is closed")
        return self.stream.fileno()


class _Parser(argparse.ArgumentParser):
    def _print_message(self, message: str, file: Any = None) -> None:
        # file is the standard stream asked for, None when it is closed: a
        # closed or failing stream does not turn a usage error (2) or --help
        # (0) into a traceback (1)
        if message and file is not None:
            try:
                file.write(message)
            except (OSError, ValueError):
                pass
