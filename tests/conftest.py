"""Shared fixtures for the tests of zelvik.keepa.time.

`kt` is a fixture; `patched` and `tb_names` are plain helpers, imported by the
test files with `from conftest import patched, tb_names`.
"""

import contextlib
import traceback

import pytest

import zelvik.keepa.time as _kt

_MISSING = object()


@pytest.fixture
def kt():
    """The module under test."""
    return _kt


@contextlib.contextmanager
def patched(name, value=_MISSING, module=_kt):
    """Set (or, without a value, delete) a module global and restore it on exit.

    The global is put back under its old value, or removed again if it did
    not exist before, whatever happens inside the block.
    """
    namespace = vars(module)
    order = list(namespace)
    old = namespace.get(name, _MISSING)
    if value is _MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield value
    finally:
        if old is _MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = old
        _restore_order(namespace, order)


def _restore_order(namespace, order):
    # A global deleted and stored again moves to the end of the namespace;
    # put the entries back in their former order so that later tests see the
    # namespace as the module built it.
    known = set(order)
    wanted = [k for k in order if k in namespace]
    wanted += [k for k in namespace if k not in known]
    current = list(namespace)
    if current == wanted:
        return
    first = next(i for i, (a, b) in enumerate(zip(current, wanted)) if a != b)
    for key in wanted[first:]:
        namespace[key] = namespace.pop(key)


def tb_names(exc):
    """The co_name of every traceback entry of an exception, outermost first.

    Takes the exception itself or the ExceptionInfo of pytest.raises.
    """
    if not isinstance(exc, BaseException):
        exc = exc.value
    return [frame.f_code.co_name for frame, _ in traceback.walk_tb(exc.__traceback__)]
