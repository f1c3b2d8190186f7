"""Command line of zelvik.keepa: enrich JSON documents and JSON Lines streams.

``python -m zelvik.keepa`` reads Keepa payloads, passes every document or
record through ``zelvik.keepa.time.add_keepa_time_conversions`` and writes the
enriched copies.  The module raises its exceptions unchanged; this file adds
the place (file, line, column and the path of keys and indexes) when it tells
the user about a value the enrichment refused.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import stat
import sys
import tempfile
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from time import monotonic
from typing import IO, Any, Callable, Union

import zelvik.keepa.time as kt

PROG = "python -m zelvik.keepa"
LINES_SUFFIXES = (".jsonl", ".ndjson")

# The progress line appears once a run has lasted this long (seconds) and is
# redrawn at most this often; tests set both to 0.
_PROGRESS_DELAY = 1.0
_PROGRESS_INTERVAL = 0.25

PathStep = Union[str, int]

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
name ends in .jsonl or .ndjson; otherwise as one JSON document.  Input must be
UTF-8.

Output goes to standard output, or with --output to FILE, which is written to
a temporary file in the same directory and renamed only once all input has
been processed, so that a failure never leaves a partial file (and FILE may be
one of the inputs).  Each JSON Lines record is written as one compact line; a
document as one compact line too, or indented with --indent.  Text is written
as UTF-8 without escaping non-ASCII characters.

On bad input (invalid JSON, a value the enrichment refuses) the run stops with
a message naming the file, the line and, for a refused value, the path down to
it, such as products[3].offers[0].lastSeen.  The records before it are already
on standard output, complete; with --output the file is left untouched.  When
standard error is a terminal, long runs show a progress line there.
"""

_EPILOG = """\
exit status: 0 on success, 1 on bad input or an unreadable or unwritable
file, 2 on a usage error.

examples:
  %(prog)s response.json --indent 2
  %(prog)s --lines < products.jsonl > enriched.jsonl
  %(prog)s day1.jsonl day2.jsonl --output enriched.jsonl
"""


class InputError(Exception):
    """Bad input, with its place already in the message."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help='input file ("-" or none: standard input)',
    )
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
    return parser


def _indent(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


# ---------------------------------------------------------------------------
# Finding where the enrichment failed


def _fails(value: Any) -> bool:
    try:
        kt.add_keepa_time_conversions(value)
    except Exception:
        return True
    return False


def locate_failure(record: Any) -> list[PathStep]:
    """The path of keys and indexes down to the entry whose enrichment fails.

    The walk enriches every dict value before it tests the entry itself, in
    dict order, so the first part that fails on its own, in that order, is
    the part that made the whole record fail.  Descending one level at a time
    keeps this a loop rather than a recursion.
    """
    path: list[PathStep] = []
    node = record
    while True:
        step: PathStep | None = None
        if isinstance(node, dict):
            for key, item in node.items():
                if _fails(item):
                    step, node = key, item
                    break
                if _fails({key: item}):
                    return [*path, key, *_inside_csv(key, item)]
        elif isinstance(node, list):
            for index, item in enumerate(node):
                if _fails(item):
                    step, node = index, item
                    break
        if step is None:
            return path
        path.append(step)


def _inside_csv(key: Any, item: Any) -> list[PathStep]:
    # Each series of a csv value is tested and converted on its own, so the
    # first one that fails alone is the one that failed; inside it, each time
    # position fails alone with the value position after it.
    if key != "csv" or not isinstance(item, list):
        return []
    for index, series in enumerate(item):
        if _fails({"csv": [series]}):
            if isinstance(series, list):
                for position in range(0, len(series) - 1, 2):
                    pair = series[position : position + 2]
                    if _fails({"csv": [pair]}):
                        return [index, position]
            return [index]
    return []


def format_path(path: Sequence[PathStep]) -> str:
    """Render a path as products[3].offers[0]; odd keys are quoted."""
    parts: list[str] = []
    for step in path:
        if isinstance(step, int):
            parts.append(f"[{step}]")
        elif isinstance(step, str) and step.isidentifier():
            parts.append(f".{step}" if parts else step)
        else:
            parts.append(f"[{json.dumps(step, ensure_ascii=False)}]")
    return "".join(parts)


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


def _line_and_column(text: str, offset: int) -> tuple[int, int]:
    line = text.count("\n", 0, offset)
    column = offset - (text.rfind("\n", 0, offset) + 1)
    return line, column + 1


def enrich(record: Any, text: str, place: str, first_line: int) -> Any:
    """Enrich one record; on failure raise InputError saying where.

    ``text`` is the JSON text of the record and ``first_line`` the number of
    its first line in the input, used to turn the path into a line number.
    """
    try:
        return kt.add_keepa_time_conversions(record)
    except RecursionError as exc:
        raise InputError(
            f"{place}:{first_line}: nesting too deep to enrich: {_describe(exc)}"
        ) from exc
    except Exception as exc:
        path = locate_failure(record)
        where = f"{place}:{first_line}"
        offset = value_offset(text, path)
        if offset is not None:
            line, column = _line_and_column(text, offset)
            where = f"{place}:{first_line + line}:{column}"
        subject = f"the value at {format_path(path)}" if path else "the record"
        raise InputError(
            f"{where}: the enrichment refused {subject}: {_describe(exc)}"
        ) from exc


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# ---------------------------------------------------------------------------
# Reading


def _decode(data: bytes, place: str, first_line: int) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = first_line + data.count(b"\n", 0, exc.start)
        raise InputError(f"{place}:{line}: not UTF-8: {exc.reason}") from None


def _parse(text: str, place: str, first_line: int) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise InputError(
            f"{place}:{first_line + exc.lineno - 1}:{exc.colno}: invalid JSON: {exc.msg}"
        ) from None
    except ValueError as exc:  # e.g. an integer beyond the digit limit
        raise InputError(f"{place}:{first_line}: invalid JSON: {exc}") from None
    except RecursionError:
        raise InputError(f"{place}:{first_line}: nesting too deep to read") from None


class Progress:
    """A self-overwriting status line on a terminal's standard error."""

    def __init__(self, stream: IO[str], clock: Callable[[], float] = monotonic) -> None:
        isatty = getattr(stream, "isatty", None)
        self.enabled = bool(isatty and isatty())
        self.stream = stream
        self.clock = clock
        self.start = clock()
        self.next = self.start + _PROGRESS_DELAY
        self.width = 0
        self.records = 0

    def update(self, place: str, done: int, total: int | None) -> None:
        self.records += 1
        if not self.enabled:
            return
        now = self.clock()
        if now < self.next:
            return
        self.next = now + _PROGRESS_INTERVAL
        text = f"{place}: {self.records} records, {done / 1048576:.1f} MiB"
        if total:
            text += f" ({100 * done // total}%)"
        self._show(text)

    def _show(self, text: str) -> None:
        padding = " " * max(0, self.width - len(text))
        self.stream.write(f"\r{text}{padding}")
        self.stream.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _size(stream: IO[bytes]) -> int | None:
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) and info.st_size > 0 else None


def _lines(stream: IO[bytes], place: str, progress: Progress) -> Iterator[bytes]:
    total = _size(stream)
    done = 0
    for number, data in enumerate(stream, 1):
        done += len(data)
        if number == 1 and data.startswith(b"\xef\xbb\xbf"):
            data = data[3:]
        text = _decode(data.rstrip(b"\r\n"), place, number)
        if not text.strip():
            continue
        record = _parse(text, place, number)
        yield encode(enrich(record, text, place, number), None, f"{place}:{number}")
        progress.update(place, done, total)


def _document(
    stream: IO[bytes], place: str, progress: Progress, indent: int | None
) -> Iterator[bytes]:
    data = stream.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    text = _decode(data, place, 1)
    record = _parse(text, place, 1)
    yield encode(enrich(record, text, place, 1), indent, place)
    progress.update(place, len(data), None)


def encode(value: Any, indent: int | None, place: str) -> bytes:
    """One output line (or indented block) of UTF-8 JSON, newline included."""
    separators = (",", ":") if indent is None else None
    try:
        try:
            text = json.dumps(value, ensure_ascii=False, indent=indent, separators=separators)
            return text.encode("utf-8") + b"\n"
        except UnicodeEncodeError:
            # A lone surrogate (from a \ud800 escape) has no UTF-8 form;
            # escaped output is the same JSON value.
            text = json.dumps(value, ensure_ascii=True, indent=indent, separators=separators)
            return text.encode("ascii") + b"\n"
    except RecursionError:
        raise InputError(f"{place}: nesting too deep to write") from None


# ---------------------------------------------------------------------------
# Writing


@contextmanager
def atomic_output(path: str) -> Iterator[IO[bytes]]:
    """A file that replaces ``path`` only when the block ends without error."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    fd, temporary = tempfile.mkstemp(
        prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=directory
    )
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
def _open_input(name: str, stdin: IO[bytes]) -> Iterator[IO[bytes]]:
    if name == "-":
        yield stdin
        return
    try:
        stream = open(name, "rb")
    except OSError as exc:
        raise InputError(f"cannot read {name}: {exc.strerror or exc}") from None
    with stream:
        yield stream


def main(
    argv: Sequence[str] | None = None,
    *,
    stdin: IO[bytes] | None = None,
    stdout: IO[bytes] | None = None,
    stderr: IO[str] | None = None,
) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    stdin = stdin if stdin is not None else sys.stdin.buffer
    stdout = stdout if stdout is not None else sys.stdout.buffer
    stderr = stderr if stderr is not None else sys.stderr

    progress = Progress(stderr)
    names = args.files or ["-"]
    to_file = args.output not in (None, "-")
    target = args.output if to_file else "standard output"
    try:
        with _output(args.output if to_file else None, stdout) as out:
            for name in names:
                place = "<stdin>" if name == "-" else name
                with _open_input(name, stdin) as stream:
                    if args.lines or name.lower().endswith(LINES_SUFFIXES):
                        chunks = _lines(stream, place, progress)
                    else:
                        chunks = _document(stream, place, progress, args.indent)
                    for chunk in chunks:
                        _write(out, chunk, target)
    except InputError as exc:
        progress.clear()
        _flush(stdout)
        note = f" ({args.output} not written)" if to_file else ""
        stderr.write(f"{PROG}: error: {exc}{note}\n")
        return 1
    except BrokenPipeError:
        progress.clear()
        _silence_stdout(stdout)
        return 1
    except OSError as exc:  # creating, syncing or renaming the output
        progress.clear()
        stderr.write(f"{PROG}: error: cannot write {target}: {exc.strerror or exc}\n")
        return 1
    progress.clear()
    return 0


class OutputError(InputError):
    """The output could not be written."""


def _write(out: IO[bytes], chunk: bytes, target: str) -> None:
    try:
        out.write(chunk)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(f"cannot write {target}: {exc.strerror or exc}") from None


@contextmanager
def _output(path: str | None, stdout: IO[bytes]) -> Iterator[IO[bytes]]:
    if path is None:
        yield stdout
        stdout.flush()
    else:
        with atomic_output(path) as stream:
            yield stream


def _flush(stream: IO[bytes]) -> None:
    try:
        stream.flush()
    except OSError:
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
