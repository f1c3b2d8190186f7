"""--jobs: JSON Lines chunks enriched by worker processes, in input order.

One set of workers serves a whole run: the chunks of all its inputs flow
through it in order, those of the next input sent while the last ones of
the input before are still being enriched. The parent reads or finds the
chunks and writes the outputs; the workers enrich each chunk as the
one-process run does (zelvik.keepa._records).
"""

from __future__ import annotations

import os
import signal
from collections import deque
from collections.abc import Callable, Generator, Iterator
from time import monotonic
from typing import Any, cast

from zelvik.keepa._errors import CliError, InputError, RecordError
from zelvik.keepa._files import Packed, Source, Span, compress_member, read_span
from zelvik.keepa._records import Piece, chunk_pieces, enrich_record

# A worker's task: a chunk of whole lines of at most about this many bytes,
# holding at most _BATCH_RECORDS lines (tests set it lower).
_BATCH_BYTES = 1 << 18
_BATCH_RECORDS = 1 << 24


# Once told to end (SIGTERM), a worker has this long (seconds) before it is
# killed: one that does not answer (stopped, or stuck) never holds up the
# end of a run.
_GRACE = 0.3


# One input of a run as the pool takes it: the source, what closes it, and
# for an input read as one JSON document (not JSON Lines) what makes its
# pieces, in this process.
Input = tuple[Source, Callable[[], None], "Callable[[], Iterator[Piece]] | None"]


class Pool:
    """The worker processes of a run, started when the first chunk comes;
    stopped by close(), or at the end of a with block. With `members` (a
    compression format's name and level), each worker compresses its
    outputs as whole members of that format, which come as Packed pieces."""

    def __init__(self, jobs: int, members: tuple[str, int] | None = None) -> None:
        self.jobs = jobs
        self.members = members
        self.workers: list[_Worker] = []
        self.turn = 0  # the worker the next chunk goes to
        self.passing = True  # whether workers can be handed an input file's descriptor

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def pieces(self, inputs: Iterator[Input]) -> Generator[tuple[Source, Piece], None, None]:
        """The pieces of all inputs, in input order, each with its source.

        Chunk k goes to worker k % jobs, results are taken in chunk order.
        A chunk sent through the pipe is sent only once the worker has sent
        back its last result, so neither side can wait on a full pipe that
        the other does not read; a worker that reads its chunks from the
        file is sent only their places, short messages, and has one more
        chunk waiting, which it starts while this process writes out the
        result before. An input that cannot be opened or read, or a JSON
        document, takes its place in the same order."""
        flow = _Flow(self, inputs)
        try:
            while True:
                flow.fill()
                if not flow.queue:
                    return
                entry = flow.queue.popleft()
                if isinstance(entry, BaseException):
                    raise entry
                if isinstance(entry, _Document):
                    for piece in entry.make():
                        yield entry.source, piece
                    entry.close()
                    continue
                feed, worker = entry
                if worker is None:  # the input's last chunk is done
                    feed.close()
                    continue
                pieces, lines = worker.receive()
                flow.fill()  # a chunk through the pipe goes at once
                place, line = feed.source.place, feed.line
                for count, data, result, end in pieces:
                    if isinstance(result, int):
                        # a failed record, told again with its line in the input
                        yield feed.source, (count, data, _located(data, place, line + result - 1), end)
                    else:
                        yield feed.source, (count, data, result, end)
                feed.line += lines
                worker.held = 0  # its output area is free again
        finally:
            flow.close()

    def next_worker(self) -> _Worker:
        if not self.workers:
            self._start()
        return self.workers[self.turn % self.jobs]

    def _start(self) -> None:
        import multiprocessing

        # Workers started by a fork server (or spawned), never forked from
        # this process: a fork inherits the locks that other threads of the
        # caller hold at that moment, and a worker can then wait for one for
        # ever. Each worker has a pipe for its tasks and one for its
        # results, served from this thread alone (a pool's helper threads
        # would contend with it for the interpreter).
        methods = multiprocessing.get_all_start_methods()
        context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
        for _ in range(self.jobs):
            self.workers.append(_Worker(context, self.members))
        self.passing = all(worker.handles is not None for worker in self.workers)

    def close(self) -> None:
        """Stops the workers: told to end, and killed if they have not
        within the grace period (a stopped process does not end on SIGTERM)."""
        workers, self.workers = self.workers, []
        for worker in workers:
            worker.end()
        deadline = monotonic() + _GRACE
        for worker in workers:
            worker.process.join(max(0.0, deadline - monotonic()))
        for worker in workers:
            if worker.process.exitcode is None:
                worker.process.kill()
                worker.process.join(_GRACE)
        for worker in workers:
            worker.close()


class _Feed:
    """An input whose chunks are being sent: where the workers find them,
    and the number of the line that the next result starts at."""

    def __init__(self, source: Source, close: Callable[[], None], fd: int | None) -> None:
        self.source = source
        self.close = close
        self.fd = fd  # the input file, which the workers read (or None: chunks sent)
        if fd is not None:
            self.chunks: Iterator[tuple[bytes | Span, int, int]] = source.spans(_BATCH_BYTES)
        else:
            self.chunks = _capped(source.chunks(_BATCH_BYTES, full=True))
        self.line = 1


class _Document:
    def __init__(self, source: Source, close: Callable[[], None], make: Callable[[], Iterator[Piece]]) -> None:
        self.source = source
        self.close = close
        self.make = make


class _Flow:
    """What the run has sent and not yet taken back, in input order: a
    chunk at a worker (its feed and the worker), the end of an input (its
    feed and None), a document, an error to raise."""

    def __init__(self, pool: Pool, inputs: Iterator[Input]) -> None:
        self.pool = pool
        self.inputs: Iterator[Input] | None = inputs
        self.feed: _Feed | None = None
        self.queue: deque[Any] = deque()
        # inputs open at once: about two chunks a worker, and their ends
        self.ahead = 4 * pool.jobs + 4

    def fill(self) -> None:
        while len(self.queue) < self.ahead:
            if self.feed is None:
                if not self._next_input():
                    return
                continue
            worker = self.pool.next_worker()
            if not worker.can_take(self.feed.fd is not None):
                return
            try:
                chunk = next(self.feed.chunks, None)
            except CliError as exc:
                self._end(exc)
                return
            if chunk is None:
                self.queue.append((self.feed, None))
                self.feed = None
                continue
            worker.send(chunk, self.feed)
            self.queue.append((self.feed, worker))
            self.pool.turn += 1

    def _next_input(self) -> bool:
        if self.inputs is None:
            return False
        try:
            item = next(self.inputs, None)
        except CliError as exc:
            self._end(exc)
            return False
        if item is None:
            self.inputs = None
            return False
        source, close, document = item
        if document is not None:
            self.queue.append(_Document(source, close, document))
        else:
            if not self.pool.workers:
                self.pool.next_worker()  # started: whether they can be handed descriptors
            fd = source.readable_fd() if self.pool.passing else None
            self.feed = _Feed(source, close, fd)
        return True

    def _end(self, error: CliError) -> None:
        # nothing is read after an input that cannot be; the error is told
        # where it is in the input order
        if self.feed is not None:
            self.queue.append((self.feed, None))
            self.feed = None
        self.queue.append(error)
        self.inputs = None

    def close(self) -> None:
        closers = [self.feed.close] if self.feed is not None else []
        for entry in self.queue:
            if isinstance(entry, _Document):
                closers.append(entry.close)
            elif isinstance(entry, tuple) and entry[1] is None:
                closers.append(entry[0].close)
        self.queue.clear()
        self.feed = None
        for close in closers:
            close()


# Where it can, a worker reads its chunks from the input file itself and
# writes its outputs to memory it shares with this process (two areas, used
# in turn, so that it fills one while this process writes out the other);
# this process then only finds the chunks' line ends and writes the output.
_SHARED_BYTES = 1 << 22


class _Worker:
    """A worker process and what this process holds of it: the ends of its
    two pipes, the socket that hands it the input files it reads its chunks
    from (or None), the memory it writes its outputs to (or None), and how
    many of its chunks are out: sent and not yet received, and received and
    still being written out (`held`)."""

    def __init__(self, context: Any, members: tuple[str, int] | None) -> None:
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
        self.handles: Any = None  # a socket
        handles_in: Any = None
        try:
            import socket

            if hasattr(socket, "send_fds"):
                self.handles, handles_in = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        except (ImportError, OSError, AttributeError):
            pass
        self.shared: Any = None  # an mmap
        self.area = _SHARED_BYTES
        shared_fd = _shared_memory(2 * self.area)
        try:
            if shared_fd is not None:
                import mmap

                self.shared = mmap.mmap(shared_fd, 2 * self.area)
            files = (
                _Fd(handles_in.fileno()) if handles_in is not None else None,
                _Fd(shared_fd) if self.shared is not None else None,
            )
            args = (tasks_out, results_in, *files, self.area, members)
            self.process = context.Process(target=_worker, args=args, daemon=True)
            self.process.start()
        finally:
            tasks_out.close()
            results_in.close()
            if handles_in is not None:
                handles_in.close()
            if shared_fd is not None:
                os.close(shared_fd)
        self.buffer = bytearray()
        self.packed = members is not None
        self.sent = self.held = 0
        self.file: _Feed | None = None  # the input whose descriptor it holds

    def can_take(self, span: bool) -> bool:
        """Whether a chunk may be sent now: two areas of output memory, and
        a chunk's bytes only to a worker that has no other waiting."""
        return self.sent + self.held < 2 and (span or self.sent == 0)

    def send(self, chunk: tuple[bytes | Span, int, int], feed: _Feed) -> None:
        """Hands the worker its next chunk: its bytes, or where it is in the
        input file (and the file, if the worker does not have it yet)."""
        data, start, offset = chunk
        place = feed.source.place
        try:
            if isinstance(data, tuple):
                new = self.file is not feed
                self.tasks.send((data, start, offset, place, new))
                if new:
                    import socket

                    socket.send_fds(self.handles, [b"f"], [cast(int, feed.fd)])
                    self.file = feed
            else:
                self.tasks.send((None, start, offset, place, False))
                self.tasks.send_bytes(data)
        except OSError:
            raise InputError(_WORKER_LOST) from None
        self.sent += 1

    def receive(self) -> tuple[list[tuple[int, bytes, bytes | memoryview | Packed | int, int]], int]:
        """The pieces of the worker's last chunk and the lines it held; an
        output is a view of memory that the worker's next result reuses."""
        try:
            outcome, pieces, lines, area = self.results.recv()
            self.sent -= 1
            self.held = 1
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

    def end(self) -> None:
        try:
            self.process.terminate()
        except (OSError, ValueError, AttributeError):
            pass

    def close(self) -> None:
        self.tasks.close()
        self.results.close()
        if self.handles is not None:
            self.handles.close()
        self.file = None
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
    handles: int | _Fd | None,
    shared_fd: int | _Fd | None,
    area_size: int,
    members: tuple[str, int] | None,
) -> None:
    """A worker process: enriches the chunks it is sent until its pipe
    closes, or this process's parent is gone, and compresses its outputs
    when given a format's `members`. The signals that stop a run are the
    parent's to handle: it stops the workers (SIGTERM, then SIGKILL)."""
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        _serve(tasks, results, handles, shared_fd, area_size, members)
    except (EOFError, OSError):
        return  # the parent is gone (killed, perhaps): nothing to tell anyone


def _serve(
    tasks: Any,
    results: Any,
    handles: int | _Fd | None,
    shared_fd: int | _Fd | None,
    area_size: int,
    members: tuple[str, int] | None,
) -> None:
    import mmap
    import socket

    fd = results.fileno()
    handed = socket.socket(fileno=handles) if isinstance(handles, int) else None
    try:
        source = -1  # the input file it reads its chunks from
        shared = None
        if isinstance(shared_fd, int):
            shared = mmap.mmap(shared_fd, 2 * area_size)
            os.close(shared_fd)
        area = 0
        while True:
            span, start, offset, place, new = tasks.recv()
            if new:
                _, fds, _, _ = socket.recv_fds(cast(Any, handed), 1, 1)
                if source >= 0:
                    os.close(source)
                source = fds[0]
            try:
                chunk = tasks.recv_bytes() if span is None else read_span(source, span, place)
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
    finally:
        if handed is not None:  # closed as the worker ends, the parent gone or not
            handed.close()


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
