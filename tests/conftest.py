"""Fixtures for the tests of zelvik.keepa.time.

The helpers the test files share are in support/ (tests/support/__init__.py
says which module holds what); the tests are grouped by product in time/,
codec/, cli/ and package/.

A test that takes the `kt` fixture runs twice: against the extension and
against the pure-Python model (reference/model.py), so that the model the
fuzz target and the benchmark trust is held to the same tables. A test about
what only the extension has (traceback entries, reference counts, argument
binding, the fast paths) is marked `extension_only`.
"""

import pytest

from support import IMPLEMENTATIONS, anew
from support.namespace import under_test


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "extension_only: the test is about the C extension itself and does not run against the pure-Python model",
    )


def pytest_generate_tests(metafunc):
    if "kt" in metafunc.fixturenames and not metafunc.definition.get_closest_marker("extension_only"):
        metafunc.parametrize("kt", list(IMPLEMENTATIONS), indirect=True)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    # a table value written anew(make) is made anew for this run
    args = pyfuncitem.funcargs
    for name, value in list(args.items()):
        if isinstance(value, anew):
            args[name] = value.make()


@pytest.fixture
def kt(request):
    """The module under test: the extension, or the model where the test
    runs against both; `patched` changes its globals."""
    module = IMPLEMENTATIONS[getattr(request, "param", "extension")]
    with under_test(module):
        yield module
