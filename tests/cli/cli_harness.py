"""The command line as its entry runs it, with a pause at a chosen point, for
the fault tests (tests/cli/test_cli_faults.py): there the run tells the test
where it is and waits, and the test sends its signal, changes the input or
stops a worker, then lets it go on (or not).

    python tests/cli/cli_harness.py ARG...

with, in the environment, HARNESS_FDS="NOTIFY,GO" (descriptors: the run
writes a line to NOTIFY at the pause, "pid N" for each worker it starts, and
waits at the pause for a byte on GO), HARNESS_PAUSE (where: "import", while
the command line's modules are imported, the signals already handled;
"write:N", before the Nth write to the output; "finished", once the outputs
are written out, before they are put in place; "commit", as the first is
put in place, with the signals deferred) and HARNESS_CHUNK (bytes: chunks
this small, so that a run is still reading at the pause).
"""

import importlib.abc
import os
import sys


def tell(line):
    os.write(notify, line.encode() + b"\n")


def pause(name):
    tell(name)
    os.read(go, 1)  # a signal comes here, where the run was


class _AtImport(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "zelvik.keepa._cli":
            sys.meta_path.remove(self)
            pause("import")
        return None


def patch():
    from zelvik.keepa import _cli, _files, _workers

    chunk = int(os.environ.get("HARNESS_CHUNK", "0"))
    if chunk:
        _cli.CHUNK_BYTES = chunk
        _workers._BATCH_BYTES = chunk

    started = _workers._Worker.__init__

    def worker(self, *args, **kwargs):
        started(self, *args, **kwargs)
        tell(f"pid {self.process.pid}")

    _workers._Worker.__init__ = worker

    if where.startswith("write:"):
        count = [int(where.split(":")[1])]
        write = _files.write

        def paused_write(out, chunk, target):
            if target != "standard output":
                count[0] -= 1
                if count[0] == 0:
                    pause(where)
            return write(out, chunk, target)

        _files.write = paused_write
    elif where == "finished":
        deferred = _cli.deferred

        def paused_deferred():
            pause(where)
            return deferred()

        _cli.deferred = paused_deferred
    elif where == "commit":
        commit = _files._Replacing.commit

        def paused_commit(self):
            _files._Replacing.commit = commit
            pause(where)
            commit(self)

        _files._Replacing.commit = paused_commit


# Guarded: the worker processes of --jobs import the main module again.
if __name__ == "__main__":
    notify, go = (int(fd) for fd in os.environ["HARNESS_FDS"].split(","))
    where = os.environ.get("HARNESS_PAUSE", "")
    if where == "import":
        sys.meta_path.insert(0, _AtImport())
    else:
        patch()

    from zelvik.keepa.__main__ import console_main

    sys.exit(console_main())
