"""--jobs: JSON Lines chunks enriched by worker processes, in input order.

The parent reads or finds the chunks and writes the outputs; the workers
enrich each chunk as the one-process run does (zelvik.keepa._records).
"""

from __future__ import annotations

import os
import signal
from collections.abc import Generator, Iterator
from typing import Any, cast

from zelvik.keepa._errors import InputError, RecordError
from zelvik.keepa._files import Packed, Source, compress_member
from zelvik.keepa._records import Piece, chunk_pieces, enrich_record

# A worker's task: a chunk of whole lines of at most about this many bytes,
# holding at most _BATCH_RECORDS lines (tests set it lower).
_BATCH_BYTES = 1 << 18
_BATCH_RECORDS = 1 << 24


def in_workers(source: Source, jobs: int, members: tuple[str, int] | None = None) -> Generator[Piece, None, None]:
    """The pieces of the chunks enriched by `jobs` worker processes, in input
    order. With `members` (a compression format's name and level), each
    worker compresses its outputs as whole members of that format, which
    come as Packed pieces."""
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
            workers.append(_Worker(context, readable, members))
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

    def __init__(self, context: Any, readable: int | None, members: tuple[str, int] | None) -> None:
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
            args = (tasks_out, results_in, *files, self.area, members)
            self.process = context.Process(target=_worker, args=args, daemon=True)
            self.process.start()
        finally:
            tasks_out.close()
            results_in.close()
            if shared_fd is not None:
                os.close(shared_fd)
        self.buffer = bytearray()
        self.packed = members is not None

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

    def receive(self) -> tuple[list[tuple[int, bytes, bytes | memoryview | Packed | int, int]], int]:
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
                    if self.packed:
                        out = Packed(out)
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


def _worker(
    tasks: Any,
    results: Any,
    source: int | _Fd | None,
    shared_fd: int | _Fd | None,
    area_size: int,
    members: tuple[str, int] | None,
) -> None:
    """A worker process: enriches the chunks it is sent until its pipe closes,
    and compresses its outputs when given a format's `members`.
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
            if members is not None:
                pieces = [
                    (n, data, compress_member(out, members) if isinstance(out, bytes) else out, end)
                    for n, data, out, end in pieces
                ]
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
    records = chunk_pieces(chunk, start, 1, offset, place)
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
