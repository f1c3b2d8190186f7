"""The installed stub agrees with the runtime module and serves type checkers."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

TYPING = Path(__file__).parent / "typing"


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    # Run the tools away from the source tree, so that only the installed
    # package (with its py.typed marker and stub) can be found.
    return tmp_path_factory.mktemp("typing")


def run(workdir, *args):
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=300,
    )


def mypy(workdir, path):
    return run(
        workdir,
        "mypy",
        "--strict",
        "--no-error-summary",
        "--show-error-codes",
        "--cache-dir",
        str(workdir / "cache"),
        str(path),
    )


def test_stub_matches_runtime_module(workdir):
    result = run(
        workdir,
        "mypy.stubtest",
        "zelvik.keepa.time",
        "--allowlist",
        str(TYPING / "stubtest_allowlist.txt"),
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_passes_strict(workdir):
    result = mypy(workdir, TYPING / "usage.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


def test_misuse_is_flagged_where_marked(workdir):
    source = TYPING / "misuse.py"
    expected = {
        (number, match.group(1))
        for number, line in enumerate(source.read_text().splitlines(), 1)
        if (match := re.search(r"# error: ([\w-]+)$", line))
    }
    result = mypy(workdir, source)
    reported = {
        (int(match.group(1)), match.group(2))
        for match in re.finditer(r"misuse\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M)
    }
    assert result.returncode == 1, result.stdout + result.stderr
    assert reported == expected, result.stdout
