"""The installed stub agrees with the runtime module and serves type checkers."""

import ast
import doctest
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support.readme import readme_doctests, readme_scripts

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


def mypy(workdir, *paths):
    return run(
        workdir,
        "mypy",
        "--strict",
        "--no-error-summary",
        "--show-error-codes",
        "--cache-dir",
        str(workdir / "cache"),
        *map(str, paths),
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


def pyright(workdir, *paths):
    """pyright --outputjson in strict mode: (exit status, {(file, line): [rules]})
    for several files, {line: [rules]} for one."""
    pytest.importorskip("pyright")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node, which is not installed")
    (workdir / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    env = {**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}
    result = run(workdir, "pyright", "--outputjson", "--pythonpath", sys.executable, *map(str, paths), env=env)
    report = json.loads(result.stdout)
    lines = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            line = diagnostic["range"]["start"]["line"] + 1
            where = line if len(paths) == 1 else (Path(diagnostic["file"]).name, line)
            lines.setdefault(where, []).append(diagnostic.get("rule"))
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


@pytest.fixture(scope="module")
def readme_examples(workdir):
    """The README's examples as a user's programs: its interactive examples
    as one script (a shown value printed), and its scripts but the Dask one
    (Dask's own types are partly unknown to pyright)."""
    folder = workdir / "readme"
    folder.mkdir()
    statements = []
    for example in doctest.DocTestParser().get_examples(readme_doctests()):
        source = example.source.rstrip("\n")
        is_value = isinstance(ast.parse(source).body[0], ast.Expr) and example.want
        statements.append(f"print({source})" if is_value else source)
    (folder / "api_examples.py").write_text("\n".join(statements) + "\n")
    for name, source in readme_scripts().items():
        if "dask" not in source:
            (folder / name).write_text(source)
    return sorted(folder.glob("*.py"))


def test_readme_examples_pass_mypy_strict(workdir, readme_examples):
    assert len(readme_examples) >= 3
    result = mypy(workdir, *readme_examples)
    assert (result.returncode, result.stdout) == (0, ""), result.stdout + result.stderr


def test_readme_examples_pass_pyright_strict(workdir, readme_examples):
    assert pyright(workdir, *readme_examples) == (0, {})
