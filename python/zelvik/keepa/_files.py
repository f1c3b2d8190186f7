"""The command line's inputs and outputs: files, standard streams, compressed
streams, and outputs replaced only once a run has succeeded.
"""

from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import stat
import threading
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from typing import IO, Any, Literal, cast, overload

from zelvik.keepa._errors import InputError, OutputError

LINES_SUFFIXES = (".jsonl", ".ndjson")


# JSON Lines input is read in chunks of whole lines of at most about this
# many bytes (the line that crosses the size ends the chunk): a chunk and its
# output are what a run holds. With --jobs, chunks are larger and at most two
# per worker are in flight (see _workers), which bounds the memory whatever
# the input's size.
CHUNK_BYTES = 1 << 15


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

    @overload
    def chunks(self, size: int, full: bool = ...) -> Iterator[tuple[bytes, int, int]]: ...
    @overload
    def chunks(self, size: int, full: bool = ..., *, reuse: Literal[True]) -> Iterator[tuple[bytearray, int, int]]: ...

    def chunks(
        self, size: int, full: bool = False, reuse: bool = False
    ) -> Iterator[tuple[bytes | bytearray, int, int]]:
        """The input as JSON Lines, in chunks of whole lines: (bytes as read,
        index of the first record in them, their offset in the input). A
        chunk holds the whole lines of what one read gives, up to `size`
        bytes (more when a line is longer): a stream is processed as its
        lines arrive; when `full`, `size` bytes are awaited. A byte order
        mark before the first line is passed over. With `reuse`, a chunk is
        a bytearray of the generator's own, the buffer its lines were read
        into (no copy): it is refilled once the next chunk is asked for."""
        stream = cast(Any, self.stream)
        read = stream.readinto if full else stream.readinto1
        buffer = bytearray(size)  # read into, without a copy per line
        spare = bytearray(size) if reuse else buffer
        filled = offset = 0
        try:
            while True:
                if len(buffer) < size:  # a chunk given out was cut to its lines
                    buffer.extend(bytes(size - len(buffer)))
                with memoryview(buffer) as view:
                    got = read(view[filled:])
                if got:
                    filled += got
                    # the bytes kept from the last read hold no line end
                    end = buffer.rfind(b"\n", filled - got, filled) + 1
                    if end == 0:
                        if filled == len(buffer):  # a line longer than the buffer
                            buffer.extend(bytes(len(buffer)))
                            size = len(buffer)  # both buffers from now on
                        continue
                elif filled:
                    end = filled  # the last line, without its line end
                else:
                    return
                data: bytes | bytearray
                if reuse:
                    # the lines stay where they were read; the rest of the
                    # last line starts the other buffer
                    spare[: filled - end] = buffer[end:filled]
                    del buffer[end:]
                    data, buffer, spare = buffer, spare, buffer
                else:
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


def write(out: IO[bytes], chunk: bytes | bytearray | memoryview, target: str) -> None:
    try:
        out.write(chunk)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(f"cannot write {target}: {exc.strerror or exc}") from None


class Writer:
    """Writes the pieces of an output as write() does, each when it is put."""

    def __init__(self, out: IO[bytes], target: str) -> None:
        self._out = out
        self._target = target

    def put(self, piece: bytes | bytearray | memoryview) -> None:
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
        self._piece: bytes | bytearray | memoryview | None = None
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

    def put(self, piece: bytes | bytearray | memoryview) -> None:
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
