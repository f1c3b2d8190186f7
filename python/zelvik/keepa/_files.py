"""The command line's inputs and outputs: files, standard streams, compressed
streams, and outputs replaced only once a run has succeeded.
"""

from __future__ import annotations

import bz2
import errno
import functools
import io
import lzma
import os
import stat
import zlib
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import IO, Any, Literal, Protocol, cast, overload

from zelvik.keepa._errors import InputError, OutputError
from zelvik.keepa._signals import quiet_thread

LINES_SUFFIXES = (".jsonl", ".ndjson")


# JSON Lines input is read in chunks of whole lines of at most about this
# many bytes (the line that crosses the size ends the chunk): a chunk and its
# output are what a run holds. A megabyte: the chunk and its output stay in
# the processor's shared cache, a chunk holds many lines of the longest records
# (which keeps the chunks, and so their outputs, of much the same size), and
# the few hundred steps per second of the loop around the codec cost next to
# nothing. With --jobs, chunks are smaller and at most two per worker are in
# flight (see _workers), which bounds the memory whatever the input's size.
CHUNK_BYTES = 1 << 20


_READ_BUFFER = 1 << 16  # records are often long lines; fewer, larger reads


class Compressor(Protocol):
    """Compresses one member (stream, frame) of a format: compress() as the
    data comes, flush() once to end the member."""

    def compress(self, data: Any, /) -> bytes: ...

    def flush(self) -> bytes: ...


class Format:
    """A compression format: how its files start, the suffix of the names
    written in it, its reader and writer (None: recognised only to say why
    it is not read or written), its levels and the errors its reader raises
    on damaged data. Members of a format written one after the other are
    one valid file of it, as its own tools read them.

    A plain class: a dataclass or a typed named tuple would cost the
    command line's start several milliseconds (their annotations compiled
    when this module is imported)."""

    __slots__ = ("name", "magic", "suffix", "reader", "compressor", "levels", "errors", "missing")

    def __init__(
        self,
        name: str,
        magic: bytes,
        suffix: str,
        reader: Callable[[IO[bytes]], IO[bytes]] | None = None,
        compressor: Callable[[int], Compressor] | None = None,
        levels: tuple[int, int, int] = (0, 0, 0),  # lowest, highest, default
        errors: tuple[type[BaseException], ...] = (),
        missing: Callable[[], str | None] = lambda: None,  # why it cannot be read or written here now
    ) -> None:
        self.name = name
        self.magic = magic
        self.suffix = suffix
        self.reader = reader
        self.compressor = compressor
        self.levels = levels
        self.errors = errors
        self.missing = missing


# gzip is imported when a gzip file is met or named: a run of plain files
# does not wait for it.


def _gzip_reader(raw: IO[bytes]) -> IO[bytes]:
    import gzip

    return cast(IO[bytes], gzip.GzipFile(fileobj=raw, mode="rb"))


class _ZstdError(Exception):
    """Damaged zstd data (the library's own error, whichever library it is)."""


# Every compression format the command line knows: a new one is a row here.
FORMATS = (
    Format(
        "gzip",
        b"\x1f\x8b",
        ".gz",
        reader=lambda raw: _gzip_reader(raw),
        compressor=lambda level: zlib.compressobj(level, zlib.DEFLATED, 16 + zlib.MAX_WBITS),
        levels=(1, 9, 6),
        errors=(zlib.error,),
    ),
    Format(
        "bzip2",
        b"BZh",
        ".bz2",
        reader=lambda raw: cast(IO[bytes], bz2.BZ2File(raw, "rb")),
        compressor=bz2.BZ2Compressor,
        levels=(1, 9, 9),
    ),
    Format(
        "xz",
        b"\xfd7zXZ\x00",
        ".xz",
        reader=lambda raw: cast(IO[bytes], lzma.LZMAFile(raw, "rb")),
        compressor=lambda level: lzma.LZMACompressor(preset=level),
        levels=(0, 9, 6),
        errors=(lzma.LZMAError,),
    ),
    Format(
        "zstd",
        b"\x28\xb5\x2f\xfd",
        ".zst",
        reader=lambda raw: cast(IO[bytes], io.BufferedReader(_ZstdStream(raw), _READ_BUFFER)),
        compressor=lambda level: _zstd_compressor(level),
        levels=(1, 22, 3),
        errors=(_ZstdError,),
        missing=lambda: _zstd_missing(),
    ),
    Format("lz4", b"\x04\x22\x4d\x18", ".lz4"),
    Format("zip", b"PK\x03\x04", ".zip"),
    Format("7z", b"7z\xbc\xaf\x27\x1c", ".7z"),
)


_READ_ERRORS: tuple[type[BaseException], ...] = (OSError, EOFError, *(e for kind in FORMATS for e in kind.errors))


def output_format(name: str) -> Format | None:
    """The format that an output of this name is written in (None: as it is)."""
    lowered = name.lower()
    return next((kind for kind in FORMATS if lowered.endswith(kind.suffix)), None)


def read_as_lines(name: str) -> bool:
    """Whether an input of this name is JSON Lines: .jsonl or .ndjson, before
    any compression suffix."""
    bare = name.lower()
    for kind in FORMATS:
        bare = bare.removesuffix(kind.suffix)
    return bare.endswith(LINES_SUFFIXES)


# zstd, through whichever library there is


class _ZstdStream(io.RawIOBase):
    """The decompressed bytes of zstd frames, one after another, through
    Python's own module (3.14 on) or the zstandard package."""

    def __init__(self, raw: IO[bytes]) -> None:
        library = _zstd()
        assert library is not None
        self._error = library.ZstdError
        if library.__name__ == "compression.zstd":
            self._frames: Any = library.ZstdFile(raw, "rb")
        else:
            # this reader takes input that ends inside a frame as whole:
            # the frames' ends are checked as the input passes
            checked = _FrameEnds(raw)
            self._frames = library.ZstdDecompressor().stream_reader(checked, read_across_frames=True, closefd=False)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        try:
            return int(self._frames.readinto(buffer))
        except self._error as exc:
            raise _ZstdError(str(exc) or "damaged zstd data") from None


class _FrameEnds:
    """A zstd input passed through as read, which raises _ZstdError when it
    ends inside a frame. It follows the frames' layout (header, block
    headers, checksum) and skips their contents; their contents are the
    decompressor's to check."""

    def __init__(self, raw: IO[bytes]) -> None:
        self._raw = raw
        self._need = 4  # bytes before the next step can be taken
        self._step: Callable[[bytes], None] | None = self._magic
        self._held = b""  # the bytes of the current step, while it waits for them
        self._skip = 0  # contents to pass over
        self._checksum = False

    def read(self, size: int = -1) -> bytes:
        data = self._raw.read(size)
        if self._step is None:
            return data
        if not data:
            if self._skip or self._held or self._step != self._magic:
                raise _ZstdError("the zstd data ends inside a frame (a truncated file?)")
            return data
        view, at = memoryview(data), 0
        while at < len(view):
            if self._skip:
                passed = min(self._skip, len(view) - at)
                self._skip -= passed
                at += passed
                continue
            take = min(self._need - len(self._held), len(view) - at)
            self._held += view[at : at + take].tobytes()
            at += take
            if len(self._held) == self._need:
                held, self._held = self._held, b""
                self._step(held)
                if self._step is None:
                    break
        return data

    def _expect(self, need: int, step: Callable[[bytes], None] | None, skip: int = 0) -> None:
        self._need, self._step, self._skip = need, step, skip

    def _magic(self, held: bytes) -> None:
        magic = int.from_bytes(held, "little")
        if magic == 0xFD2FB528:
            self._expect(1, self._descriptor)
        elif magic & 0xFFFFFFF0 == 0x184D2A50:  # a skippable frame
            self._expect(4, lambda size: self._expect(4, self._magic, int.from_bytes(size, "little")))
        else:  # not zstd: the decompressor says so
            self._step = None

    def _descriptor(self, held: bytes) -> None:
        flags = held[0]
        single = flags >> 5 & 1
        size = (0 if not single else 1, 2, 4, 8)[flags >> 6] + (1 - single) + (0, 1, 2, 4)[flags & 3]
        self._checksum = bool(flags & 4)
        self._expect(3, self._block, size)

    def _block(self, held: bytes) -> None:
        header = int.from_bytes(held, "little")
        kind, size = header >> 1 & 3, header >> 3
        contents = 1 if kind == 1 else size
        if header & 1:  # the last block
            self._expect(4, self._magic, contents + 4 * self._checksum)
        else:
            self._expect(3, self._block, contents)


def _zstd_compressor(level: int) -> Compressor:
    library = _zstd()
    assert library is not None
    if library.__name__ == "compression.zstd":
        return cast(Compressor, library.ZstdCompressor(level=level))
    return cast(Compressor, library.ZstdCompressor(level=level).compressobj())


@functools.cache
def _zstd() -> Any:
    # imported only when a zstd file is met or named: the package takes a
    # while to import
    import importlib

    for name in ("compression.zstd", "zstandard"):
        try:
            return importlib.import_module(name)
        except ImportError:
            pass
    return None


def _zstd_missing() -> str | None:
    if _zstd() is not None:
        return None
    return "zstd needs Python 3.14's compression.zstd or the zstandard package (pip install 'zelvik-keepa-time[zstd]')"


# A chunk of an input file, by where it is: (offset, length, whether the
# byte before it was a line end, whether its last byte was one).
Span = tuple[int, int, bool, bool]


def read_span(fd: int, span: Span, place: str) -> bytes:
    """The bytes of a span of the file `fd`, which must still be where they
    were found: InputError when the file is shorter or its lines have moved
    (it was cut short, or rewritten, meanwhile)."""
    offset, length, after_line, ends_line = span
    parts = []
    at, left = offset, length
    try:
        while left > 0:
            part = os.pread(fd, left, at)
            if not part:
                raise InputError(f"cannot read {place}: it was cut short while it was read")
            parts.append(part)
            at += len(part)
            left -= len(part)
        before = os.pread(fd, 1, offset - 1) if after_line else b"\n"
    except OSError as exc:
        raise InputError(f"cannot read {place}: {_reason(exc)}") from None
    data = parts[0] if len(parts) == 1 else b"".join(parts)
    if before != b"\n" or (ends_line and not data.endswith(b"\n")):
        raise InputError(f"cannot read {place}: it changed while it was read (its lines are no longer where they were)")
    return data


class Source:
    """One input: its decompressed byte stream and how far it has been read."""

    def __init__(self, name: str, raw: IO[bytes]) -> None:
        self.place = "<stdin>" if name == "-" else name
        self.raw = raw
        self.total = _size(raw)
        self.lines_by_name = read_as_lines(name)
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

    @overload
    def chunks(self, size: int, full: bool = ...) -> Iterator[tuple[bytes, int, int]]: ...
    @overload
    def chunks(self, size: int, full: bool = ..., *, reuse: Literal[True]) -> Iterator[tuple[memoryview, int, int]]: ...

    def chunks(
        self, size: int, full: bool = False, reuse: bool = False
    ) -> Iterator[tuple[bytes | memoryview, int, int]]:
        """The input as JSON Lines, in chunks of whole lines: (bytes as read,
        index of the first record in them, their offset in the input). A
        chunk holds the whole lines of what one read gives, up to `size`
        bytes (more when a line is longer): a stream is processed as its
        lines arrive; when `full`, `size` bytes are awaited. A byte order
        mark before the first line is passed over. With `reuse`, a chunk is
        a view of the first bytes of a bytearray of the generator's own, the
        buffer its lines were read into (no copy), one of two used in turn:
        its bytes stay as they are until the next chunk is asked for."""
        stream = cast(Any, self.stream)
        read = stream.readinto if full else stream.readinto1
        # A stream's reads ask for at most what its reader buffers: a larger
        # request after the bytes already buffered would read once more and
        # wait for more input with whole lines in hand. A file's reads go
        # straight into the buffer, whatever their size.
        most = None if full or self.total is not None else _READ_BUFFER
        # Read into, without a copy per line. The buffers never change size
        # (a chunk given out may still be looked at through its view): a
        # longer line moves to a new, larger buffer.
        buffer = bytearray(size)
        spare = bytearray(size) if reuse else buffer
        filled = offset = 0
        try:
            while True:
                with memoryview(buffer) as view:
                    got = read(view[filled:] if most is None else view[filled : filled + most])
                if got:
                    filled += got
                    # the bytes kept from the last read hold no line end
                    end = buffer.rfind(b"\n", filled - got, filled) + 1
                    if end == 0:
                        if filled == len(buffer):  # a line longer than the buffer
                            size = 2 * len(buffer)  # both buffers from now on
                            buffer = _moved(buffer, filled, size)
                        continue
                elif filled:
                    self.check_not_shorter()
                    end = filled  # the last line, without its line end
                else:
                    self.check_not_shorter()
                    return
                first = 3 if offset == 0 and buffer.startswith(b"\xef\xbb\xbf", 0, end) else 0
                data: bytes | memoryview
                if reuse:
                    # the lines stay where they were read; the rest of the
                    # last line starts the other buffer
                    if len(spare) < size:
                        spare = bytearray(size)
                    with memoryview(buffer) as view, memoryview(spare) as into:
                        into[: filled - end] = view[end:filled]
                        data = view[:end]  # a view of its own, which outlives this one
                    buffer, spare = spare, buffer
                else:
                    with memoryview(buffer) as view:
                        data = view[:end].tobytes()
                    buffer[: filled - end] = buffer[end:filled]
                filled -= end
                self.read += end
                yield data, first, offset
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

    def spans(self, size: int) -> Iterator[tuple[Span, int, int]]:
        """The input file as JSON Lines, in chunks of whole lines of about
        `size` bytes, found without reading the chunks themselves: (Span,
        index of the first record, offset in the input). A byte order mark
        before the first line is passed over.

        Those who read a span later check it (read_span): a file that is
        shorter then, or whose lines no longer end where they did, has
        changed behind the offsets, and is not read as if it had not."""
        stream = self.buffered
        try:
            base = begin = stream.tell()
            first = 3 if cast(Any, stream).peek(3)[:3] == b"\xef\xbb\xbf" else 0
            while True:
                stream.seek(begin + size)
                rest = stream.readline()
                end = begin + size + len(rest)
                if not rest:
                    end = min(end, self.check_not_shorter())
                if end <= begin:
                    return
                self.read = end - base
                span = (begin, end - begin, begin != base, rest.endswith(b"\n"))
                yield span, first if begin == base else 0, begin - base
                begin = end
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {self.place}: {_reason(exc)}") from None

    def check_not_shorter(self) -> int:
        """The size of the stored input now (or -1 when it is no regular
        file); raises InputError when it is shorter than it was at the start:
        cut short or rewritten while it was read. (Growth is no change: lines
        added at the end are read as they come.)"""
        try:
            info = os.fstat(self.raw.fileno())
        except (OSError, ValueError, AttributeError):
            return -1
        if not stat.S_ISREG(info.st_mode):
            return -1
        if self.total is not None and info.st_size < self.total:
            raise InputError(
                f"cannot read {self.place}: it was cut short while it was read "
                f"({info.st_size} bytes, where there were {self.total})"
            )
        return info.st_size

    def position(self, done: int) -> int | None:
        """Bytes of the stored input that the records up to offset `done` of
        the input came from; of compressed input, the bytes read so far
        (None when that cannot be told)."""
        try:
            if self.stream is self.buffered:
                return self.buffered.tell() - (self.read - done)
            return self.raw.tell()
        except (OSError, ValueError, AttributeError):  # a pipe
            return done if self.stream is self.buffered else None


def _moved(buffer: bytearray, filled: int, size: int) -> bytearray:
    """A new buffer of `size` bytes that starts with the first `filled` of `buffer`."""
    larger = bytearray(size)
    with memoryview(buffer) as view, memoryview(larger) as into:
        into[:filled] = view[:filled]
    return larger


def _decompressing(raw: IO[bytes], head: bytes, place: str) -> IO[bytes]:
    kind = next((kind for kind in FORMATS if head.startswith(kind.magic)), None)
    if kind is None:
        return raw
    why = kind.missing()
    if kind.reader is None or why is not None:
        read = _listed([known.name for known in FORMATS if known.reader is not None and known.missing() is None])
        mend = f"{why}, or decompress it first" if why else "decompress it first"
        raise InputError(
            f"cannot read {place}: it starts as a {kind.name}-compressed file does, and only {read} "
            f"can be decompressed here; {mend} and pipe it in"
        )
    try:
        return kind.reader(raw)
    except _READ_ERRORS as exc:
        raise InputError(f"cannot read {place}: {_reason(exc)}") from None


def _listed(names: list[str]) -> str:
    return " and ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


@contextmanager
def open_input(name: str, stdin: IO[bytes] | None) -> Iterator[Source]:
    if name == "-":
        if stdin is None:
            raise InputError("cannot read standard input: it is closed")
        yield Source(name, stdin)
        return
    try:
        file = open(name, "rb", buffering=0)
        if stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            stream = io.BufferedReader(cast(Any, _Watched(file, name)), _READ_BUFFER)
        else:
            stream = io.BufferedReader(file, _READ_BUFFER)
    except OSError as exc:
        raise InputError(f"cannot read {name}: {exc.strerror or exc}") from None
    with stream:
        try:
            source = Source(name, stream)
        except _READ_ERRORS as exc:
            raise InputError(f"cannot read {name}: {_reason(exc)}") from None
        yield source


class _Watched(io.RawIOBase):
    """An input file read as it is stored, which notices when what it has
    read changes meanwhile (a file rewritten in place, as log rotation by
    copy and truncate does): before each read that goes on from the one
    before, the last byte read is read again, and must be what it was. (Lines
    added at the end change nothing before them.)"""

    def __init__(self, file: io.FileIO, place: str) -> None:
        super().__init__()
        self._file = file
        self._place = place
        self._at = file.tell()
        self._last: bytes | None = None  # the byte before _at, as read

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._file.fileno()

    def readinto(self, buffer: Any) -> int:
        if self._last is not None:
            before = os.pread(self._file.fileno(), 1, self._at - 1)
            if not before:
                raise InputError(f"cannot read {self._place}: it was cut short while it was read")
            if before != self._last:
                raise InputError(f"cannot read {self._place}: it changed while it was read (rewritten in place?)")
        got = self._file.readinto(buffer)
        if got:
            self._at += got
            self._last = bytes(memoryview(buffer)[got - 1 : got])
        return got or 0

    def seek(self, offset: int, whence: int = 0) -> int:
        self._at = self._file.seek(offset, whence)
        self._last = None
        return self._at

    def tell(self) -> int:
        return self._at

    def close(self) -> None:
        self._file.close()
        super().close()


def _size(stream: IO[bytes]) -> int | None:
    try:
        info = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return info.st_size if stat.S_ISREG(info.st_mode) and info.st_size > 0 else None


def _reason(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def open_output(name: str | None, stdout: IO[bytes] | None, level: int | None = None) -> Output:
    """Where the run writes: standard output (name None) or the file ``name``.

    A regular file, or a name that does not exist yet, is replaced only when
    the run commits it; until then what is written has no name (Linux: a
    file opened with O_TMPFILE in the target's directory, linked into place
    at the end, so that not even a SIGKILL leaves a file behind; elsewhere, or
    where the file system does not have it, a temporary file beside the
    target). A symbolic link leads to the file it resolves to, and the link
    stays. Anything else (a device, a FIFO, a terminal) is written directly.
    A name with the suffix of a format (.gz, .bz2, .xz, .zst) is written
    compressed, at `level` or the format's default; one whose format cannot
    be written here is refused before anything is written.
    """
    if name is None:
        if stdout is None:
            raise OutputError("cannot write standard output: it is closed")
        return Output(stdout, stdout)
    kind = _writable_format(name)
    try:
        # through the name as given: a link to a pipe (/dev/stdout, /dev/fd/N)
        # leads to it, where the path it resolves to is no file at all
        info: os.stat_result | None = os.stat(name)
    except FileNotFoundError:
        info = None
    except OSError as exc:
        raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
    if info is None or stat.S_ISREG(info.st_mode):
        path = os.path.realpath(name) if os.path.islink(name) else name
        return _Replacing(path, name, info, kind, level)
    try:
        raw = open(name, "wb")
    except OSError as exc:
        raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
    return Output(raw, None, name, kind, level)


def _writable_format(name: str) -> Format | None:
    """The format an output of this name is written in; OutputError when it
    is one that cannot be written here."""
    kind = output_format(name)
    if kind is not None and (kind.compressor is None or kind.missing() is not None):
        written = _listed([known.suffix for known in FORMATS if known.compressor is not None and not known.missing()])
        why = kind.missing() or f"{kind.name} is not written here"
        raise OutputError(f"cannot write {name}: {why}; output is compressed when its name ends in {written}")
    return kind


def open_when_written(name: str) -> Output:
    """As open_output(name), except that a name that does not exist yet is
    created only once something is written to it: a run leaves no file
    behind that it had nothing to write to."""
    if os.path.lexists(name):
        return open_output(name, None)
    _writable_format(name)  # refused now, not at the first write
    return _OnWrite(name)


def replaced(name: str) -> bool:
    """Whether open_output(name) writes a new file in place of the old one."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except OSError:
        return True  # does not exist yet (or a dangling link), or is not reachable


def same_file(a: str, b: str) -> bool:
    """Whether the names lead to one file: the same device and inode, links
    followed; where neither exists yet, the same path once links are
    followed as far as they lead."""
    found: list[os.stat_result | None] = []
    for name in (a, b):
        try:
            found.append(os.stat(name))
        except OSError:
            found.append(None)
    first, second = found
    if first is not None and second is not None:
        return os.path.samestat(first, second)
    if first is None and second is None:
        return os.path.realpath(a) == os.path.realpath(b)
    return False


def same_as_stream(name: str, stream: IO[Any] | None) -> bool:
    """Whether the name leads to the regular file the stream is open on."""
    try:
        info = os.fstat(cast(Any, stream).fileno())
        return stat.S_ISREG(info.st_mode) and os.path.samestat(os.stat(name), info)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return False


class Output:
    """One output of a run, written to `stream`: standard output (`stdout`,
    flushed at the end and never closed) or a file written directly.

    finish() writes out what is left (and makes a file durable), commit()
    puts a replaced file in place, discard() leaves the target as it was
    (if a run stops on a signal, without waiting for a write that blocks)."""

    def __init__(
        self,
        raw: IO[bytes],
        stdout: IO[bytes] | None,
        name: str | None = None,
        kind: Format | None = None,
        level: int | None = None,
    ) -> None:
        self._raw = raw
        self._stdout = stdout
        self.name = name or "standard output"
        self.stream: IO[bytes] = raw
        if kind is not None:
            self.stream = cast(IO[bytes], CompressedOutput(raw, kind, kind.levels[2] if level is None else level))
        self._done = False

    def finish(self) -> None:
        """Everything written out; raises OutputError (or BrokenPipeError)."""
        try:
            if isinstance(self.stream, CompressedOutput):
                self.stream.finish()  # the last member's end
            if self._stdout is not None:
                self._raw.flush()
            else:
                self._raw.close()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise OutputError(f"cannot write {self.name}: {exc.strerror or exc}") from None

    def commit(self) -> None:
        """Puts the output in place (a replaced file); raises OutputError."""
        self._done = True

    def discard(self, stopped: bool, idle: bool) -> None:
        """The run failed (`stopped`: on a signal; `idle`: with no write of
        its output in progress). A file written directly or standard output
        keeps what was written; after a signal it is not waited for: what
        can go out at once does, the rest is left (and so is the stream,
        open: closing it would wait for the blocked write)."""
        if self._done:
            return
        self._done = True
        if stopped:
            if idle:
                _flush_without_waiting(self._raw)
            _abandoned.append(self._raw)
            return
        try:  # a compressed output is left without its last member's end: no reader takes it as whole
            self._raw.flush() if self._stdout is not None else self._raw.close()
        except (OSError, ValueError):
            pass


# Streams left open by runs stopped on a signal: not closed, not even by the
# collector, since closing flushes; the process ends soon after.
_abandoned: list[object] = []


def _flush_without_waiting(stream: IO[bytes]) -> None:
    try:
        fd = stream.fileno()
        blocking = os.get_blocking(fd)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return
    try:
        os.set_blocking(fd, False)
        stream.flush()
    except (OSError, ValueError):
        pass
    finally:
        try:
            os.set_blocking(fd, blocking)
        except OSError:
            pass


class _Replacing(Output):
    """A file replaced at the end: written to a file no name leads to (or a
    temporary name beside it), linked or renamed into place by commit()."""

    def __init__(
        self, path: str, name: str, info: os.stat_result | None, kind: Format | None, level: int | None
    ) -> None:
        if info is not None:
            self._mode = info.st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            self._mode = 0o666 & ~umask
        self._path = path
        self._base = os.path.basename(path)
        self._temporary: str | None = None  # the name of the file written, if it has one
        self._fd = -1
        try:
            self._dir = os.open(os.path.dirname(path) or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        except OSError as exc:
            raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
        try:
            self._fd = self._unnamed()
            if self._fd < 0:
                import tempfile

                self._fd, temporary = tempfile.mkstemp(
                    prefix=f".{self._base}.", suffix=".tmp", dir=os.path.dirname(path) or "."
                )
                self._temporary = os.path.basename(temporary)
            super().__init__(os.fdopen(self._fd, "wb", closefd=False), None, name, kind, level)
        except BaseException as exc:
            self._remove()
            if isinstance(exc, OSError):
                raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None
            raise

    def _unnamed(self) -> int:
        """A file opened with O_TMPFILE in the target's directory, or -1
        where that cannot be had (and linked into place later)."""
        flag = getattr(os, "O_TMPFILE", 0)
        if not flag:
            return -1
        try:
            fd = os.open(".", flag | os.O_WRONLY, 0o600, dir_fd=self._dir)
        except OSError as exc:
            if exc.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
                return -1  # not supported by the kernel or the file system
            raise
        if not os.path.exists(f"/proc/self/fd/{fd}"):  # linked through /proc
            os.close(fd)
            return -1
        return fd

    def finish(self) -> None:
        super().finish()
        try:
            _sync(self._fd)
            os.fchmod(self._fd, self._mode)
        except OSError as exc:
            raise OutputError(f"cannot write {self.name}: {exc.strerror or exc}") from None

    def commit(self) -> None:
        try:
            if self._temporary is None:
                self._link()
            else:
                os.replace(self._temporary, self._base, src_dir_fd=self._dir, dst_dir_fd=self._dir)
                self._temporary = None
        except OSError as exc:
            raise OutputError(f"cannot write {self.name}: {exc.strerror or exc}") from None
        self._done = True
        self._remove()

    def _link(self) -> None:
        source = f"/proc/self/fd/{self._fd}"
        try:  # where there is no file yet, it gets its name at once
            os.link(source, self._base, dst_dir_fd=self._dir, follow_symlinks=True)
            return
        except FileExistsError:
            pass
        # Linked to a name of its own first, then renamed over the target:
        # the name exists for the moment between the two calls.
        while True:
            temporary = f".{self._base}.{os.urandom(4).hex()}.tmp"
            try:
                os.link(source, temporary, dst_dir_fd=self._dir, follow_symlinks=True)
                break
            except FileExistsError:
                continue
        try:
            os.replace(temporary, self._base, src_dir_fd=self._dir, dst_dir_fd=self._dir)
        except BaseException:
            os.unlink(temporary, dir_fd=self._dir)
            raise

    def discard(self, stopped: bool, idle: bool) -> None:
        if self._done:
            return
        self._done = True
        try:
            self._raw.close()  # into the file that goes, never blocked for long
        except (OSError, ValueError):
            pass
        self._remove()

    def _remove(self) -> None:
        if self._temporary is not None:
            try:
                os.unlink(self._temporary, dir_fd=self._dir)
            except OSError:
                pass
            self._temporary = None
        for fd in (self._fd, self._dir):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self._fd = self._dir = -1


def _sync(fd: int) -> None:
    """os.fsync(fd) on a thread of its own: a signal that comes meanwhile
    stops the run at once (the sync goes on, of a file that is let go)."""
    import threading  # only a run that writes a file needs it

    failed: list[OSError] = []

    def work() -> None:
        quiet_thread()
        try:
            os.fsync(fd)
        except OSError as exc:
            failed.append(exc)

    thread = threading.Thread(target=work, name="zelvik-keepa-sync", daemon=True)
    thread.start()
    thread.join()
    if failed:
        raise failed[0]


class _OnWrite(Output):
    """An output that does not exist yet, opened (as open_output does) when
    it is first written to."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._opened: Output | None = None
        self.stream = cast(IO[bytes], _OpenedOnWrite(self._open))

    def _open(self) -> IO[bytes]:
        self._opened = open_output(self.name, None)
        return self._opened.stream

    def finish(self) -> None:
        if self._opened is not None:
            self._opened.finish()

    def commit(self) -> None:
        if self._opened is not None:
            self._opened.commit()

    def discard(self, stopped: bool, idle: bool) -> None:
        if self._opened is not None:
            self._opened.discard(stopped, idle)


class _OpenedOnWrite:
    def __init__(self, open_: Callable[[], IO[bytes]]) -> None:
        self._open = open_
        self._stream: IO[bytes] | None = None

    def write(self, data: Any) -> int:
        if self._stream is None:
            self._stream = self._open()
        return self._stream.write(data)


class Packed:
    """Output already compressed, as whole members of the output's format
    (made by a worker process)."""

    __slots__ = ("data",)

    def __init__(self, data: bytes | memoryview) -> None:
        self.data = data


class CompressedOutput:
    """An output written compressed: written bytes go through a compressor
    as one member of the format, until a Packed piece ends that member and
    is written as it is. The members one after the other are one file of
    the format, which decompresses to the written bytes in their order.

    finish() ends the last member (an output of no bytes gets one empty
    member, so that it is a valid file); an output abandoned on an error is
    left without that end, a truncated file that no reader takes as whole.
    """

    def __init__(self, raw: IO[bytes], kind: Format, level: int) -> None:
        assert kind.compressor is not None
        self.raw = raw
        self.members = (kind.name, level)  # what a worker process needs to make them
        self._new = functools.partial(kind.compressor, level)
        self._compressor: Compressor | None = None
        self._written = False

    def write(self, data: bytes | bytearray | memoryview | Packed) -> int:
        if isinstance(data, Packed):
            self._end_member()
            self.raw.write(data.data)
            self._written = True
            return len(data.data)
        if self._compressor is None:
            self._compressor = self._new()
        self.raw.write(self._compressor.compress(data))
        return len(data)

    def _end_member(self) -> None:
        if self._compressor is not None:
            self.raw.write(self._compressor.flush())
            self._compressor = None
            self._written = True

    def finish(self) -> None:
        if not self._written and self._compressor is None:
            self._compressor = self._new()
        self._end_member()
        self.raw.flush()

    def flush(self) -> None:
        self.raw.flush()

    def fileno(self) -> int:
        return self.raw.fileno()


def compress_member(data: bytes, members: tuple[str, int]) -> bytes:
    """`data` as one whole member of a format, at a level: (name, level) as
    CompressedOutput.members gives them."""
    name, level = members
    kind = next(kind for kind in FORMATS if kind.name == name)
    assert kind.compressor is not None
    compressor = kind.compressor(level)
    return compressor.compress(data) + compressor.flush()


def write(out: IO[bytes], chunk: bytes | bytearray | memoryview | Packed, target: str) -> None:
    try:
        out.write(cast(Any, chunk))  # Packed: only ever put to a CompressedOutput
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(f"cannot write {target}: {exc.strerror or exc}") from None


class Writer:
    """Writes the pieces of an output as write() does, each when it is put."""

    def __init__(self, out: IO[bytes], target: str) -> None:
        self._out = out
        self._target = target

    def put(self, piece: bytes | bytearray | memoryview | Packed) -> None:
        write(self._out, piece, self._target)

    def sync(self) -> None:
        """Returns once every piece put is written; raises a write's error."""

    def close(self) -> None:
        """Writes what is left; raises a write's error."""

    def abandon(self) -> bool:
        """Stops at once, without waiting for a write in progress (the run
        stopped on a signal); whether no write was in progress."""
        return True
