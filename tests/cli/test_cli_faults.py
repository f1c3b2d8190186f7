"""The command line under faults, with and without --jobs: targets that hold
data the run needs, closed standard streams, signals at chosen points, a
stopped worker, a stalled output, an input that changes while it is read, a
full file system.

Each case checks the exit status; that the output (and the rejects file) is
untouched by a run that failed or exact for one that finished; that no file
is left behind; and that nothing is lost: the output's records and the
rejects are the input's records. The points a signal comes at are chosen
through tests/cli/cli_harness.py, which runs the command line as its entry does
and waits there for the test.
"""

import fcntl
import io
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import zelvik.keepa.time as kt
from zelvik.keepa import _cli

HARNESS = Path(__file__).parent / "cli_harness.py"
CLI = [sys.executable, "-m", "zelvik.keepa"]
JOBS = ["1", "2"]
PREVIOUS = b"previous\n"


def record(i):
    return b'{"lastSeen": %d, "i": %d}\n' % (7000000 + i, i)


# 300 records, 3 of them bad (at 10, 150 and 290): many chunks of 200 bytes
BAD = {10: b'{"lastSeen": 7000000,\n', 150: b'{"i": 150, "x": 1e400}\n', 290: b"NaN\n"}
FEED = b"".join(BAD.get(i, record(i)) for i in range(300))


def enriched_lines(data):
    """The output a finished run gives of JSON Lines `data`, and the rejects."""
    out, rejects = [], []
    for line in data.splitlines(keepends=True):
        if line in BAD.values():
            rejects.append(line)
        else:
            value = kt.add_keepa_time_conversions(json.loads(line))
            out.append(json.dumps(value, separators=(",", ":")).encode() + b"\n")
    return b"".join(out), b"".join(rejects)


@pytest.fixture
def files(tmp_path):
    """A directory with the feed, and an output and a rejects file that hold
    what earlier runs left."""
    (tmp_path / "feed.jsonl").write_bytes(FEED)
    (tmp_path / "out.jsonl").write_bytes(PREVIOUS)
    (tmp_path / "rejects.jsonl").write_bytes(PREVIOUS)
    return tmp_path


SKIP = ["--errors", "skip"]


def argv(files, jobs, *more):
    return [
        str(files / "feed.jsonl"),
        "-o",
        str(files / "out.jsonl"),
        *SKIP,
        "--rejects",
        str(files / "rejects.jsonl"),
        "-j",
        jobs,
        *more,
    ]


def untouched(files, *others):
    assert (files / "out.jsonl").read_bytes() == PREVIOUS
    assert (files / "rejects.jsonl").read_bytes() == PREVIOUS
    assert sorted(os.listdir(files)) == sorted(["feed.jsonl", "out.jsonl", "rejects.jsonl", *others])


def exact(files, feed=FEED, *others):
    """The run finished: its output and rejects hold every input record."""
    out, rejects = enriched_lines(feed)
    assert (files / "out.jsonl").read_bytes() == out
    assert (files / "rejects.jsonl").read_bytes() == rejects
    assert len(out.splitlines()) + len(rejects.splitlines()) == len(feed.splitlines())
    assert sorted(os.listdir(files)) == sorted(["feed.jsonl", "out.jsonl", "rejects.jsonl", *others])


def default_signals():
    # as a run started from a terminal has them (a job in the background
    # of a shell without job control has SIGINT and SIGQUIT ignored)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, signal.SIG_DFL)


def gone(pids, timeout=5.0):
    """Whether the processes have ended (or are zombies) within the time."""
    deadline = time.monotonic() + timeout
    while True:
        alive = []
        for pid in pids:
            try:
                state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                continue
            if state != "Z":
                alive.append(pid)
        if not alive or time.monotonic() > deadline:
            for pid in alive:  # never left to the next test
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            return not alive
        time.sleep(0.02)


class Harnessed:
    """A run of the command line that pauses at a point (tests/cli/cli_harness.py)."""

    def __init__(self, args, pause="", chunk=200, **options):
        notes, self._notify = os.pipe()
        self._go_read, self._go = os.pipe()
        env = {
            **os.environ,
            "HARNESS_FDS": f"{self._notify},{self._go_read}",
            "HARNESS_PAUSE": pause,
            "HARNESS_CHUNK": str(chunk),
        }
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("preexec_fn", default_signals)
        self.process = subprocess.Popen(
            [sys.executable, str(HARNESS), *args],
            pass_fds=(self._notify, self._go_read),
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            **options,
        )
        os.close(self._notify)
        os.close(self._go_read)
        self._notes = notes
        self._pending = b""
        self.pids = []  # of the workers

    def wait_for(self, point, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self._pending:
                line, self._pending = self._pending.split(b"\n", 1)
                if line.startswith(b"pid "):
                    self.pids.append(int(line[4:]))
                elif line.decode() == point:
                    return
            ready, _, _ = select.select([self._notes], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(self._notes, 4096) if ready else b""
            if not chunk:
                self.process.kill()
                _, err = self.process.communicate()
                raise AssertionError(f"the run did not reach {point}: {err.decode()}")
            self._pending += chunk

    def resume(self):
        os.write(self._go, b"g")

    def signal(self, signum):
        self.process.send_signal(signum)

    def finish(self, timeout=60):
        """(exit status, standard error, seconds it took to end)."""
        start = time.monotonic()
        try:
            _, err = self.process.communicate(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            os.close(self._go)
            os.close(self._notes)
        return self.process.returncode, err.decode(), time.monotonic() - start


# --- targets that hold data the run needs ----------------------------------------


def refused(argv, capsys, stdin=b"", stdout=None):
    stdin = stdin if not isinstance(stdin, bytes) else io.BytesIO(stdin)
    with pytest.raises(SystemExit) as exit_:
        _cli.main(argv, stdin=stdin, stdout=stdout or io.BytesIO(), stderr=io.StringIO())
    assert exit_.value.code == _cli.EXIT_USAGE
    return capsys.readouterr().err


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize(
    "rejects, message",
    [
        ("out.jsonl", "is the output too"),
        ("./data/../out.jsonl", "is the output too"),
        ("feed.jsonl", "is also an input"),
        ("link.jsonl", "is also an input"),  # a symbolic link to the feed
        ("hard.jsonl", "is also an input"),  # a hard link to it
    ],
)
def test_rejects_that_hold_data_the_run_needs_are_refused(files, capsys, jobs, rejects, message):
    (files / "data").mkdir()
    (files / "link.jsonl").symlink_to("feed.jsonl")
    os.link(files / "feed.jsonl", files / "hard.jsonl")
    args = argv(files, jobs)
    args[args.index("--rejects") + 1] = str(files / rejects)
    err = refused(args, capsys)
    assert f"error: --rejects {files / rejects} {message}" in err
    assert (files / "feed.jsonl").read_bytes() == FEED
    untouched(files, "data", "link.jsonl", "hard.jsonl")


@pytest.mark.parametrize("jobs", JOBS)
def test_rejects_and_output_that_do_not_exist_yet_are_compared_by_name(files, capsys, jobs):
    os.unlink(files / "out.jsonl")
    args = argv(files, jobs)
    args[args.index("--rejects") + 1] = str(files / "." / "out.jsonl")
    assert "is the output too" in refused(args, capsys)
    assert sorted(os.listdir(files)) == ["feed.jsonl", "rejects.jsonl"]


@pytest.mark.parametrize("jobs", JOBS)
def test_rejects_that_are_standard_input_or_output_are_refused(files, capsys, jobs):
    with open(files / "feed.jsonl", "rb") as stdin:
        err = refused(["--lines", *SKIP, "--rejects", str(files / "feed.jsonl"), "-j", jobs], capsys, stdin=stdin)
    assert "is also an input (standard input)" in err
    with open(files / "out.jsonl", "ab") as stdout:
        err = refused([str(files / "feed.jsonl"), *SKIP, "--rejects", str(files / "out.jsonl")], capsys, stdout=stdout)
    assert "is the output too" in err
    assert (files / "feed.jsonl").read_bytes() == FEED
    untouched(files)


@pytest.mark.parametrize("jobs", JOBS)
def test_replacing_an_input_while_dropping_its_bad_records_needs_a_word(files, capsys, jobs):
    feed = str(files / "feed.jsonl")
    err = refused([feed, "-o", feed, *SKIP, "-j", jobs], capsys)
    assert f"--output {feed} is also an input" in err
    assert "--rejects /dev/null" in err
    assert (files / "feed.jsonl").read_bytes() == FEED

    # said: the bad records go; the rest is there, nothing left behind
    status = _cli.main([feed, "-o", feed, *SKIP, "--rejects", os.devnull, "-j", jobs], stderr=io.StringIO())
    assert status == _cli.EXIT_SKIPPED
    assert (files / "feed.jsonl").read_bytes() == enriched_lines(FEED)[0]
    untouched(files)


# --- closed standard streams ---------------------------------------------------------


def closing(*fds):
    def closed():
        default_signals()
        for fd in fds:
            os.close(fd)

    return closed


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize("closed", [0, 1, 2], ids=["stdin", "stdout", "stderr"])
def test_a_closed_stream_the_run_does_not_need(files, jobs, closed):
    result = subprocess.run([*CLI, *argv(files, jobs)], capture_output=True, preexec_fn=closing(closed))
    assert result.returncode == _cli.EXIT_SKIPPED
    if closed != 2:
        assert result.stderr.decode().startswith("python -m zelvik.keepa: skipped 3 of 300 records")
    exact(files)


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize(
    "closed, args, message",
    [
        (0, ["--lines", "-o", "{out}"], "error: cannot read standard input: it is closed"),
        (1, ["{feed}"], "error: cannot write standard output: it is closed"),
    ],
    ids=["stdin", "stdout"],
)
def test_a_closed_stream_the_run_needs(files, jobs, closed, args, message):
    args = [a.format(out=files / "out.jsonl", feed=files / "feed.jsonl") for a in args]
    result = subprocess.run([*CLI, *args, "-j", jobs], stderr=subprocess.PIPE, preexec_fn=closing(closed))
    assert result.returncode == _cli.EXIT_FAILED
    assert result.stderr.decode().splitlines() == [
        f"python -m zelvik.keepa: {message}" + ("" if closed else f" ({files / 'out.jsonl'} not written)")
    ]
    untouched(files)


def test_a_usage_error_with_standard_error_closed_is_still_one():
    result = subprocess.run([*CLI, "--no-such-option"], capture_output=True, preexec_fn=closing(2))
    assert (result.returncode, result.stdout) == (_cli.EXIT_USAGE, b"")


# --- signals at chosen points --------------------------------------------------------

STOPPING = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]
WORDS = {
    signal.SIGTERM: "terminated",
    signal.SIGINT: "interrupted",
    signal.SIGHUP: "stopped by SIGHUP",
    signal.SIGQUIT: "stopped by SIGQUIT",
}


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_a_signal_while_the_modules_load(files, jobs, signum):
    run = Harnessed(argv(files, jobs), pause="import")
    run.wait_for("import")
    run.signal(signum)
    status, err, _ = run.finish()
    assert (status, err) == (128 + signum, f"zelvik-keepa: {WORDS[signum]}\n")
    untouched(files)


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize("signum", STOPPING, ids=lambda s: signal.Signals(s).name)
def test_a_signal_while_the_output_is_written(files, jobs, signum):
    run = Harnessed(argv(files, jobs), pause="write:2")
    run.wait_for("write:2")
    assert sorted(os.listdir(files)) == ["feed.jsonl", "out.jsonl", "rejects.jsonl"]  # nothing with a name yet
    run.signal(signum)
    status, err, seconds = run.finish()
    assert status == 128 + signum
    assert err == f"zelvik-keepa: {WORDS[signum]} ({files / 'out.jsonl'} not written)\n"
    assert seconds < 2
    untouched(files)
    assert gone(run.pids)


def hangup_ignored():
    default_signals()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it


@pytest.mark.parametrize("jobs", JOBS)
def test_a_signal_ignored_at_the_start_stays_ignored(files, jobs):
    run = Harnessed(argv(files, jobs), pause="write:2", preexec_fn=hangup_ignored)
    run.wait_for("write:2")
    run.signal(signal.SIGHUP)
    time.sleep(0.05)
    run.resume()
    status, err, _ = run.finish()
    assert status == _cli.EXIT_SKIPPED, err
    exact(files)


@pytest.mark.parametrize("jobs", JOBS)
def test_sigkill_leaves_no_file_behind(files, jobs):
    run = Harnessed(argv(files, jobs), pause="write:2")
    run.wait_for("write:2")
    run.signal(signal.SIGKILL)
    status, err, _ = run.finish()
    assert (status, err) == (-signal.SIGKILL, "")
    untouched(files)
    assert gone(run.pids)  # the workers end when their parent is gone


@pytest.mark.parametrize("jobs", JOBS)
def test_a_signal_once_the_outputs_are_written_before_they_are_in_place(files, jobs):
    run = Harnessed(argv(files, jobs), pause="finished")
    run.wait_for("finished")
    run.signal(signal.SIGTERM)
    status, err, _ = run.finish()
    assert (status, err) == (143, f"zelvik-keepa: terminated ({files / 'out.jsonl'} not written)\n")
    untouched(files)


@pytest.mark.parametrize("jobs", JOBS)
def test_a_signal_while_the_outputs_are_put_in_place_waits_and_is_let_pass(files, jobs):
    run = Harnessed(argv(files, jobs), pause="commit")
    run.wait_for("commit")
    run.signal(signal.SIGTERM)
    time.sleep(0.05)
    run.resume()
    status, err, _ = run.finish()
    assert status == _cli.EXIT_SKIPPED
    assert err.startswith("zelvik-keepa: skipped 3 of 300 records, written to ")
    exact(files)


def test_a_stopped_worker_does_not_hold_up_the_end(files):
    run = Harnessed(argv(files, "2"), pause="write:2")
    run.wait_for("write:2")
    assert len(run.pids) == 2
    for pid in run.pids:
        os.kill(pid, signal.SIGSTOP)
    run.resume()
    time.sleep(0.2)  # the parent now waits for a stopped worker's result
    run.signal(signal.SIGTERM)
    status, err, seconds = run.finish()
    assert (status, err) == (143, f"zelvik-keepa: terminated ({files / 'out.jsonl'} not written)\n")
    assert seconds < 2
    untouched(files)
    assert gone(run.pids)


@pytest.mark.parametrize("jobs", JOBS)
def test_a_stalled_output_does_not_hold_up_the_end(tmp_path, jobs):
    # the reader of the FIFO keeps it open and reads nothing: once the pipe
    # is full, the run's write blocks
    (tmp_path / "feed.jsonl").write_bytes(FEED.replace(BAD[10], record(10)) * 40)  # 1 MB out
    fifo = tmp_path / "out"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        process = subprocess.Popen(
            [*CLI, str(tmp_path / "feed.jsonl"), "-o", str(fifo), *SKIP, "-j", jobs],
            stderr=subprocess.PIPE,
            preexec_fn=default_signals,
        )
        # the pipe is full once what it holds no longer grows
        deadline = time.monotonic() + 60
        pending, last, steady = bytearray(4), -1, 0
        while steady < 20 and time.monotonic() < deadline:
            fcntl.ioctl(reader, termios.FIONREAD, pending)
            held = int.from_bytes(pending, sys.byteorder)
            steady, last = (steady + 1 if held == last and held > 0 else 0), held
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        start = time.monotonic()
        _, err = process.communicate(timeout=60)
        seconds = time.monotonic() - start
    finally:
        os.close(reader)
    assert (process.returncode, err) == (143, b"python -m zelvik.keepa: terminated\n")
    assert seconds < 2
    assert sorted(os.listdir(tmp_path)) == ["feed.jsonl", "out"]


# --- an input that changes while it is read ----------------------------------------


@pytest.mark.parametrize("jobs", JOBS)
def test_an_input_that_grows_by_whole_lines_is_read_to_its_new_end(files, jobs):
    run = Harnessed(argv(files, jobs), pause="write:2")
    run.wait_for("write:2")
    added = b"".join(record(i) for i in range(300, 320))
    with open(files / "feed.jsonl", "ab") as feed:
        feed.write(added)
    run.resume()
    status, err, _ = run.finish()
    assert status == _cli.EXIT_SKIPPED, err
    exact(files, FEED + added)


def rewritten(path):
    # as log rotation by copy and truncate does: cut to nothing, then the
    # new lines written, longer ones than those the run had found (none of
    # them ending where the old file ended)
    new = b"".join(b'{"lastSeen": %d, "i": %d, "new": true}\n' % (7000000 + i, i) for i in range(400))
    assert new[len(FEED) - 1 : len(FEED)] != b"\n"
    with open(path, "r+b") as feed:
        feed.truncate(0)
        feed.write(new)


def cut_short(path):
    os.truncate(path, len(FEED) // 3)


@pytest.mark.parametrize("jobs", JOBS)
@pytest.mark.parametrize("change", [cut_short, rewritten], ids=["cut short", "rewritten"])
def test_an_input_that_is_cut_short_or_rewritten_is_an_error(files, jobs, change):
    run = Harnessed(argv(files, jobs), pause="write:2")
    run.wait_for("write:2")
    change(files / "feed.jsonl")
    run.resume()
    status, err, _ = run.finish()
    assert status == _cli.EXIT_FAILED, err
    assert err.startswith(f"zelvik-keepa: error: {files / 'feed.jsonl'}") or (
        err.startswith(f"zelvik-keepa: error: cannot read {files / 'feed.jsonl'}: it ")
    ), err
    assert err.endswith(f" ({files / 'out.jsonl'} not written)\n"), err
    assert "cut short while it was read" in err or "changed while it was read" in err, err
    untouched(files)


# --- a full file system ----------------------------------------------------------------


@pytest.mark.parametrize("jobs", JOBS)
def test_a_full_device(files, jobs):
    args = argv(files, jobs)
    args[args.index("-o") + 1] = "/dev/full"
    result = subprocess.run([*CLI, *args], capture_output=True)
    assert result.returncode == _cli.EXIT_FAILED
    assert "error: cannot write /dev/full: No space left on device" in result.stderr.decode()
    untouched(files)


@pytest.fixture
def small_filesystem(tmp_path):
    """A file system of 64 KiB, where this machine lets the tests mount one."""
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("jobs", JOBS)
def test_a_full_file_system(files, small_filesystem, jobs):
    (small_filesystem / "out.jsonl").write_bytes(PREVIOUS)
    feed = FEED * 4  # about 190 KB out
    (files / "feed.jsonl").write_bytes(feed)
    args = argv(files, jobs)
    args[args.index("-o") + 1] = str(small_filesystem / "out.jsonl")
    free = os.statvfs(small_filesystem).f_bfree
    result = subprocess.run([*CLI, *args], capture_output=True)
    assert result.returncode == _cli.EXIT_FAILED
    assert "No space left on device" in result.stderr.decode()
    assert f"({small_filesystem / 'out.jsonl'} not written)" in result.stderr.decode()
    assert os.listdir(small_filesystem) == ["out.jsonl"]
    assert (small_filesystem / "out.jsonl").read_bytes() == PREVIOUS
    assert os.statvfs(small_filesystem).f_bfree == free  # nothing kept
    (files / "out.jsonl").unlink()
    assert sorted(os.listdir(files)) == ["feed.jsonl", "rejects.jsonl", "small"]
    assert (files / "rejects.jsonl").read_bytes() == PREVIOUS
