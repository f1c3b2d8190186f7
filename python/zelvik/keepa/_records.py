"""One record of the command line: its enriched JSON, or the error that says
where in the input it failed (file, line, column, and for a value the
enrichment refuses the path down to it); and a chunk of JSON Lines as such
pieces, through the codec's native path where it takes the lines.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Generator, Sequence
from typing import TYPE_CHECKING, Any, cast

import zelvik.keepa.codec as codec
import zelvik.keepa.time as kt
from zelvik.keepa._errors import RecordError
from zelvik.keepa._locate import PathStep, format_path, path_to_failure

if TYPE_CHECKING:
    from zelvik.keepa._files import Packed  # the outputs that worker processes compressed

# What a run writes, in input order: (records, the record as read, its
# enriched JSON or the error that says where it failed, the offset in the
# input after them). A run of records that the codec's native path took
# comes as one piece, its record b"".
Piece = tuple[int, bytes, "bytes | bytearray | memoryview | Packed | RecordError", int]


def chunk_pieces(
    chunk: bytes | bytearray | memoryview,
    start: int,
    line: int,
    offset: int,
    place: str,
    buffers: list[bytearray] | None = None,
) -> Generator[Piece, None, int]:
    """The pieces of a chunk of whole lines from index `start`, whose first
    line is number `line` of the input and which starts at `offset`; returns
    the number of the line after the chunk. With `buffers` (two bytearrays,
    kept from chunk to chunk), a run of records comes as one of them, used
    in turn: one that came is refilled once the other has come and the
    piece after that is asked for, so a consumer may still be writing the
    last but one.

    The codec enriches line after line on its native path, exactly as
    enrich_record's first step does, and stops at a line it hands on; that
    line takes enrich_record, for its result or its located message.

    A memoryview chunk is a view of the first bytes of a bytearray (as
    Source.chunks gives them), which finds the line ends within it.
    """
    searched: bytes | bytearray = cast(bytearray, chunk.obj) if isinstance(chunk, memoryview) else chunk
    while start < len(chunk):
        output, stop, count, lines = codec._enrich_lines(chunk, start, buffers[0] if buffers else None)
        if count:
            yield count, b"", output, offset + stop
            if buffers:
                buffers.reverse()
        line += lines
        if stop == len(chunk):
            break
        end = searched.find(b"\n", stop, len(chunk)) + 1 or len(chunk)
        data = bytes(chunk[stop:end])
        try:
            yield 1, data, enrich_record(data, place, line, None), offset + end
        except RecordError as exc:
            yield 1, data, exc, offset + end
        line += 1
        start = end
    return line


def enrich_record(data: bytes, place: str, first_line: int, indent: int | None) -> bytes:
    """The enriched JSON of one record (UTF-8, newline included).

    ``data`` is the record's bytes as read and ``first_line`` the number of
    its first line in the input.  Raises RecordError with a message naming
    the place: file, line, column and path of keys and indexes.
    """
    # The codec's native path writes exactly what the steps below write,
    # indented or not, with the line end (the output is not copied to append
    # it); every record it does not take goes through them, for their
    # messages. (The line's end is JSON white space: read as it is.)
    native = codec._native_document(data, indent)
    if native is not None:
        return native
    text = _decode(data.rstrip(b"\r\n"), place, first_line)
    record = _parse(text, place, first_line)
    try:
        result = kt.add_keepa_time_conversions(record)
    except RecursionError as exc:
        raise RecordError(f"{place}:{first_line}: nesting too deep to enrich: {_describe(exc)}") from None
    except Exception as exc:
        path = path_to_failure(record)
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
