"""What the distribution says about itself, and how its scripts find Python."""

import importlib.metadata
import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import elf
from support.interpreters import run_python
from zelvik.keepa import _cli

ROOT = Path(__file__).parents[2]


def test_metadata_licence_and_classifiers():
    meta = importlib.metadata.metadata("zelvik-keepa-time")
    assert meta["License-Expression"] == "MIT"
    assert "LICENSE" in meta.get_all("License-File")
    assert "MIT License" in (ROOT / "LICENSE").read_text()
    classifiers = set(meta.get_all("Classifier"))
    assert {
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Typing :: Typed",
        *(f"Programming Language :: Python :: 3.{minor}" for minor in range(10, 16)),
    } <= classifiers
    assert meta["Requires-Python"] == ">=3.10"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF shared objects")
@pytest.mark.parametrize("module", ["time", "codec"])
def test_shared_object_exports_its_init_function_alone(module):
    # as installed: the build of this tree, or a wheel's, whose statically
    # linked C++ runtime must not export its operators new and delete
    origin = importlib.util.find_spec(f"zelvik.keepa.{module}").origin
    [(_, image)] = elf.shared_objects(origin)
    assert elf.exported_symbols(image) == {f"PyInit_{module}"}
    assert re.fullmatch("[0-9a-f]{16,}", elf.build_id(image) or "")


def test_metadata_for_the_package_index():
    meta = importlib.metadata.metadata("zelvik-keepa-time")
    urls = dict(entry.split(", ", 1) for entry in meta.get_all("Project-URL"))
    assert {"Homepage", "Source", "Issues", "Changelog"} <= set(urls)
    assert all(url.startswith("https://") for url in urls.values())
    assert "keepa" in meta["Keywords"].split(",")
    assert meta["Author"] or meta["Author-email"]
    # the long description is the README, which opens with the install line
    body = importlib.metadata.distribution("zelvik-keepa-time").read_text("METADATA").split("\n\n", 1)[1]
    assert body.lstrip().startswith("# zelvik-keepa-time")


def test_readme_opens_with_the_distribution_its_install_and_the_two_commands():
    lines = (ROOT / "README.md").read_text().splitlines()
    assert lines[0] == "# zelvik-keepa-time"
    assert lines[1] == "" and lines[2] and lines[3] == ""  # one line on what it is for
    blocks = [lines[n + 1 : lines.index("```", n + 1)] for n, line in enumerate(lines[:20]) if line == "```sh"]
    commands = [[line.split("#")[0].strip() for line in block] for block in blocks]
    assert commands[:2] == [["pip install zelvik-keepa-time"], ["bash scripts/demo.sh", "bash scripts/test.sh"]]


def test_readme_documents_every_option_and_the_changelog_the_version():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Command line") : readme.index("## Going parallel")]
    options = [o for a in _cli.build_parser()._actions for o in a.option_strings]
    assert [o for o in options if o.startswith("--") and o != "--help" and o not in section] == []
    version = importlib.metadata.version("zelvik-keepa-time")
    assert re.search(rf"^## {re.escape(version)}\b", (ROOT / "CHANGELOG.md").read_text(), re.M)


def find_python(tmp_path, python=None):
    """scripts/python.sh sourced with no python3.10 and no pyenv on the PATH."""
    empty = tmp_path / "bin"
    empty.mkdir(exist_ok=True)
    env = {"PATH": str(empty)}
    if python is not None:
        env["PYTHON"] = python
    return subprocess.run(
        [shutil.which("bash"), "-c", 'source scripts/python.sh && echo "$PY_TAG"'],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


def fake_python(tmp_path, says):
    path = tmp_path / "bin" / "python-fake"
    path.parent.mkdir(exist_ok=True)
    path.write_text(f"#!{shutil.which('bash')}\necho {says}\n")
    path.chmod(0o755)
    return str(path)


def test_scripts_ask_for_python_where_they_cannot_find_one(tmp_path):
    result = find_python(tmp_path)
    assert result.returncode == 1
    assert "set PYTHON to a CPython 3.10 or newer" in result.stderr

    result = find_python(tmp_path, sys.executable)
    assert (result.returncode, result.stdout) == (0, "%d.%d\n" % sys.version_info[:2])


@pytest.mark.parametrize("says", ["cpython 3.9", "pypy 3.10", "cpython 2.7"])
def test_scripts_refuse_other_interpreters(tmp_path, says):
    result = find_python(tmp_path, fake_python(tmp_path, says))
    assert result.returncode == 1
    assert "needs CPython 3.10 or newer" in result.stderr


def test_scripts_accept_newer_versions(tmp_path):
    result = find_python(tmp_path, fake_python(tmp_path, "cpython 3.14"))
    assert (result.returncode, result.stdout) == (0, "3.14\n")


def modules_after(statement):
    """The modules a fresh interpreter holds after the statement, beyond
    those that importing what the extension itself needs brings in."""
    code = f"""
        import sys
        import datetime, typing
        before = set(sys.modules)
        {statement}
        print(" ".join(sorted(set(sys.modules) - before)))
    """
    return set(run_python(code).split())


def test_importing_the_module_loads_no_locator_json_or_re():
    assert modules_after("import zelvik.keepa.time") == {"zelvik", "zelvik.keepa", "zelvik.keepa.time"}
    # the locator's names load it when first asked for, in every form
    loaded = modules_after("from zelvik.keepa import format_path, PathStep; import zelvik.keepa as z; z.locate_failure")
    assert {"zelvik.keepa._locate", "json"} <= loaded
    assert "zelvik.keepa.time" not in loaded
    assert run_python("import zelvik.keepa as z; print(hasattr(z, 'time'), hasattr(z, 'locate'))") == "False False\n"
