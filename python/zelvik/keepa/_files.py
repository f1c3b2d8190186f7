"""The command line's inputs and outputs: files, standard streams, compressed
streams, and outputs replaced only once a run has succeeded.
"""

from __future__ import annotations

import bz2
import functools
import gzip
import io
import lzma
import os
import stat
import threading
import zlib
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from typing import IO, Any, Protocol, cast

from zelvik.keepa._errors import InputError, OutputError

LINES_SUFFIXES = (".jsonl", ".ndjson")


# JSON Lines input is read in chunks of whole lines of at most about this
# many bytes (the line that crosses the size ends the chunk): a chunk and its
# output are what a run holds. With --jobs, chunks are larger and at most two
# per worker are in flight (see _workers), which bounds the memory whatever
# the input's size.
CHUNK_BYTES = 1 << 15


_READ_BUFFER = 1 << 16  # records are often long lines; fewer, larger reads


class Compressor(Protocol):
    """Compresses one member (stream, frame) of a format: compress() as the
    data comes, flush() once to end the member."""

    def compress(self, data: Any, /) -> bytes: ...

    def flush(self) -> bytes: ...


@dataclass(frozen=True)
class Format:
    """A compression format: how its files start, the suffix of the names
    written in it, its reader and writer (None: recognised only to say why
    it is not read or written), its levels and the errors its reader raises
    on damaged data. Members of a format written one after the other are
    one valid file of it, as its own tools read them."""

    name: str
    magic: bytes
    suffix: str
    reader: Callable[[IO[bytes]], IO[bytes]] | None = None
    compressor: Callable[[int], Compressor] | None = None
    levels: tuple[int, int, int] = (0, 0, 0)  # lowest, highest, default
    errors: tuple[type[BaseException], ...] = ()
    missing: Callable[[], str | None] = lambda: None  # why it cannot be read or written here now


class _ZstdError(Exception):
    """Damaged zstd data (the library's own error, whichever library it is)."""


# Every compression format the command line knows: a new one is a row here.
FORMATS = (
    Format(
        "gzip",
        b"\x1f\x8b",
        ".gz",
        reader=lambda raw: cast(IO[bytes], gzip.GzipFile(fileobj=raw, mode="rb")),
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
        the input came from; of compressed input, the bytes read so far
        (None when that cannot be told)."""
        try:
            if self.stream is self.buffered:
                return self.buffered.tell() - (self.read - done)
            return self.raw.tell()
        except (OSError, ValueError, AttributeError):  # a pipe
            return done if self.stream is self.buffered else None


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


@contextmanager
def open_output(name: str | None, stdout: IO[bytes] | None, level: int | None = None) -> Iterator[IO[bytes]]:
    """Where the run writes: standard output (name None) or the file ``name``.

    A regular file, or a name that does not exist yet, is replaced only when
    the block ends without error; a symbolic link leads to the file it
    resolves to, and the link stays.  Anything else (a device, a FIFO, a
    terminal) is written directly.  A name with the suffix of a format
    (.gz, .bz2, .xz, .zst) is written compressed, at `level` or the
    format's default; one whose format cannot be written here is refused
    before anything is written.
    """
    if name is None:
        assert stdout is not None
        yield stdout
        stdout.flush()
        return
    kind = _writable_format(name)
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
    with opened as raw:
        if kind is None:
            yield raw
            return
        stream = CompressedOutput(raw, kind, kind.levels[2] if level is None else level)
        yield cast(IO[bytes], stream)
        try:
            stream.finish()
        except OSError as exc:
            raise OutputError(f"cannot write {name}: {exc.strerror or exc}") from None


def _writable_format(name: str) -> Format | None:
    """The format an output of this name is written in; OutputError when it
    is one that cannot be written here."""
    kind = output_format(name)
    if kind is not None and (kind.compressor is None or kind.missing() is not None):
        written = _listed([known.suffix for known in FORMATS if known.compressor is not None and not known.missing()])
        why = kind.missing() or f"{kind.name} is not written here"
        raise OutputError(f"cannot write {name}: {why}; output is compressed when its name ends in {written}")
    return kind


@contextmanager
def open_when_written(name: str) -> Iterator[IO[bytes]]:
    """As open_output(name), except that a name that does not exist yet is
    created only once something is written to it: a run leaves no file
    behind that it had nothing to write to."""
    if os.path.lexists(name):
        with open_output(name, None) as stream:
            yield stream
        return
    _writable_format(name)  # refused now, not at the first write
    with ExitStack() as opened:
        yield cast(IO[bytes], _OpenedOnWrite(lambda: opened.enter_context(open_output(name, None))))


class _OpenedOnWrite:
    def __init__(self, open_: Callable[[], IO[bytes]]) -> None:
        self._open = open_
        self._stream: IO[bytes] | None = None

    def write(self, data: Any) -> int:
        if self._stream is None:
            self._stream = self._open()
        return self._stream.write(data)


def replaced(name: str) -> bool:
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


class BackgroundWriter(Writer):
    """Writes the pieces of an output one at a time on a thread of its own,
    as write() does, while the caller makes the next piece: the thread waits
    in the system call (or compresses) without the interpreter's lock.

    put() returns once the piece before has been written, so a caller may
    refill a buffer it put once it has put another piece after it. An error
    of a write comes out of the next put(), sync() or close(), in the
    caller's thread; close() also stops the thread.
    """

    def __init__(self, out: IO[bytes], target: str) -> None:
        super().__init__(out, target)
        self._ready = threading.Condition()
        self._piece: bytes | bytearray | memoryview | Packed | None = None
        self._error: BaseException | None = None
        self._closed = False
        self._thread = threading.Thread(target=self._work, name="zelvik-keepa-writer", daemon=True)
        self._thread.start()

    def _work(self) -> None:
        with self._ready:
            while True:
                while self._piece is None and not self._closed:
                    self._ready.wait()
                piece = self._piece
                if piece is None:
                    return
                self._ready.release()
                error = None
                try:
                    write(self._out, piece, self._target)
                except BaseException as exc:  # handed to the caller's thread
                    error = exc
                finally:
                    self._ready.acquire()
                self._piece = None
                self._error = self._error or error
                self._ready.notify_all()

    def sync(self) -> None:
        with self._ready:
            while self._piece is not None:
                self._ready.wait()
            if self._error is not None:
                error, self._error = self._error, None
                raise error

    def put(self, piece: bytes | bytearray | memoryview | Packed) -> None:
        self.sync()
        with self._ready:
            self._piece = piece
            self._ready.notify_all()

    def close(self) -> None:
        try:
            self.sync()
        finally:
            with self._ready:
                self._closed = True
                self._ready.notify_all()
            self._thread.join()
