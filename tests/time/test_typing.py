"""The installed stub agrees with the runtime module and serves type checkers."""

import json
import os
import re
import shutil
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


def run(workdir, *args, env=None):
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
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


def pyright(workdir, path):
    """pyright --outputjson in strict mode: (exit status, {line: [rules]})."""
    pytest.importorskip("pyright")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node, which is not installed")
    (workdir / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    env = {**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}
    result = run(workdir, "pyright", "--outputjson", "--pythonpath", sys.executable, str(path), env=env)
    report = json.loads(result.stdout)
    lines = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            line = diagnostic["range"]["start"]["line"] + 1
            lines.setdefault(line, []).append(diagnostic.get("rule"))
    return result.returncode, lines


def marked_errors(source):
    """{(line, mypy's code, whether pyright flags it too)} of misuse.py."""
    return {
        (number, match.group(1), match.group(2) is None)
        for number, line in enumerate(source.read_text().splitlines(), 1)
        if (match := re.search(r"# error: ([\w-]+)( \(mypy only\))?$", line))
    }


def test_typed_usage_passes_pyright_strict(workdir):
    status, errors = pyright(workdir, TYPING / "usage.py")
    assert (status, errors) == (0, {})


def test_misuse_is_flagged_by_pyright_where_marked(workdir):
    status, errors = pyright(workdir, TYPING / "misuse.py")
    expected = {line for line, _, both in marked_errors(TYPING / "misuse.py") if both}
    assert status == 1
    assert set(errors) == expected, errors


def test_misuse_is_flagged_where_marked(workdir):
    source = TYPING / "misuse.py"
    expected = {(line, code) for line, code, _ in marked_errors(source)}
    result = mypy(workdir, source)
    reported = {
        (int(match.group(1)), match.group(2))
        for match in re.finditer(r"misuse\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M)
    }
    assert result.returncode == 1, result.stdout + result.stderr
    assert reported == expected, result.stdout


def test_package_sources_pass_strict(workdir):
    # The installed Python modules of the package (command line, locator) as
    # a typed package's users' checkers read them.
    result = run(
        workdir,
        "mypy",
        "--strict",
        "--no-error-summary",
        "--cache-dir",
        str(workdir / "cache"),
        "-p",
        "zelvik.keepa",
    )
    assert result.returncode == 0, result.stdout + result.stderr
