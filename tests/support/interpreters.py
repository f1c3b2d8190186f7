"""Code run elsewhere: in a sub-interpreter of this process, or in a
child interpreter."""

import os
import subprocess
import sys
import textwrap


def import_in_subinterpreter(module_name, _testcapi):
    """Import module_name in a sub-interpreter of this process and return what
    happened there: "imported", or the exception's type and message."""
    read_fd, write_fd = os.pipe()
    code = textwrap.dedent(f"""
        import os, sys
        sys.path[:] = {sys.path!r}
        try:
            import {module_name}
        except BaseException as e:
            msg = type(e).__name__ + ": " + str(e)
        else:
            msg = "imported"
        os.write({write_fd}, msg.encode())
    """)
    try:
        assert _testcapi.run_in_subinterp(code) == 0
        os.close(write_fd)
        write_fd = -1
        return os.read(read_fd, 4096).decode()
    finally:
        os.close(read_fd)
        if write_fd >= 0:
            os.close(write_fd)


def run_python(code, timeout=120):
    """Run code in a child interpreter and return its standard output; it must
    end normally (no signal, no hang, no RuntimeWarning)."""
    proc = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return proc.stdout
