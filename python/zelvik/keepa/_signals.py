"""The signals that stop a run of the command line, and its first steps.

SIGINT (Ctrl-C), SIGTERM (timeout, systemd, container runtimes), SIGHUP (a
closed terminal) and SIGQUIT (Ctrl-\\) all end a run the same way: Stopped is
raised in the main thread wherever the run is, once, so that temporary files
go on the way out; one line tells it; the exit status is 128 + the signal's
number. A signal that the run was started with ignored (as nohup ignores
SIGHUP, a shell SIGINT for a job in the background) stays ignored.

The command's entry, command(), handles them before the modules of the run
are imported, so that a signal that comes early ends the run as a later one
does; this module imports nothing more than it needs for that.
"""

import os
import sys
from _collections_abc import Callable  # loaded with os already: collections.abc costs an import

try:  # the signal module's own core: the module itself takes a while (enum)
    import _signal as signal  # type: ignore[import-not-found]
except ImportError:  # pragma: no cover - an interpreter without it
    import signal

_NAMES = {getattr(signal, name): name for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, name)}
STOPPING = tuple(_NAMES)


_WORDS = {"SIGINT": "interrupted", "SIGTERM": "terminated"}


class Stopped(BaseException):
    """A stopping signal arrived; raised where the run was, like KeyboardInterrupt."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum

    @property
    def word(self) -> str:
        name = _NAMES.get(self.signum, f"signal {self.signum}")
        return _WORDS.get(name, f"stopped by {name}")


class _State:
    signum: int | None = None  # the signal that stopped the run
    done = False  # the outputs are in place: a signal no longer changes the outcome


_state = _State()


def _handler(signum: int, frame: object) -> None:
    if _state.done or _state.signum is not None:
        return  # the run is ending already
    _state.signum = signum
    raise Stopped(signum)


class handled:
    """The stopping signals raise Stopped in this block (in the main thread;
    elsewhere nothing changes), once: the next ones are left to the run's end."""

    def __enter__(self) -> None:
        self.previous: dict[int, object] = {}
        try:
            for signum in STOPPING:
                if signal.getsignal(signum) != signal.SIG_IGN:
                    self.previous[signum] = signal.signal(signum, _handler)
        except ValueError:  # not the main thread: signals are not its to handle
            return
        _state.signum, _state.done = None, False

    def __exit__(self, *exc_info: object) -> None:
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)


def finished() -> None:
    """The outputs are in place: from now on a signal is let pass (the exit
    status is the run's)."""
    _state.done = True


class deferred:
    """The stopping signals wait until the block ends (where that is possible)."""

    def __enter__(self) -> None:
        self.previous: set[int] | None = None
        try:
            self.previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
        except (AttributeError, OSError, ValueError):
            pass

    def __exit__(self, *exc_info: object) -> None:
        if self.previous is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, self.previous)


def quiet_thread() -> None:
    """Called first in a thread of the run's: the stopping signals go to the
    main thread, which handles them, never to this one (a blocked system
    call there would take them, and the main thread not see them)."""
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    except (AttributeError, OSError, ValueError):
        pass


def _hold_standard_fds() -> None:
    # A closed standard stream's descriptor would be the next file opened:
    # an output or an input would then be written by whatever writes to that
    # number (a worker's error, a child's output). The null device holds it;
    # the stream itself stays None, as the interpreter set it, so that the
    # run can tell it is closed.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        try:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            os.set_inheritable(fd, True)
        except OSError:
            pass


def command(prog: str, start: Callable[[str], int]) -> int:
    """The command line as the installed command and ``python -m`` run it:
    the stopping signals handled before anything else, the exit status
    returned (or the process ended at once after a stop: a write blocked on
    a stalled output, a thread waiting in it, are abandoned)."""
    _hold_standard_fds()
    if sys.stderr is None:  # closed: what is said goes nowhere, as it would have
        sys.stderr = open(2, "w", closefd=False)
    handled().__enter__()  # for the whole life of the process
    status: int | None = None
    try:
        status = start(prog)  # imports the command line, and runs it
    except SystemExit as exc:  # a usage error, --help, --version
        status = exc.code if isinstance(exc.code, int) else int(exc.code is not None)
    except Stopped as exc:  # before the run's own handling began, or after it ended
        if status is None:
            status = exc.status
            _say(prog, exc.word)
    finally:
        finished()
        for signum in STOPPING:  # the status is the run's: not the interpreter's default at its end
            try:
                signal.signal(signum, signal.SIG_IGN)
            except (OSError, ValueError):
                pass
    broken = False
    for stream in (sys.stderr,) if _state.signum is not None else (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            broken = True  # the interpreter's own flush at exit would fail again, and exit 120
    if _state.signum is not None or broken:
        os._exit(status)
    return status


def _say(prog: str, text: str) -> None:
    try:
        if sys.stderr is not None:
            sys.stderr.write(f"{prog}: {text}\n")
            sys.stderr.flush()
    except (OSError, ValueError):
        pass
