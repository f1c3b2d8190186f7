"""The module under test and its globals: `under_test` (the kt fixture
sets it), `patched` (a global set or deleted for a block, and put back in
its place), `entry` (the traceback entry a function of it leaves)."""

import contextlib

from support import EXTENSION

_MISSING = object()
# The module the running test calls: the kt fixture sets it, for `patched`.
_under_test = [EXTENSION]


@contextlib.contextmanager
def under_test(module):
    """Make `module` the one `patched` changes by default, for a block."""
    _under_test.append(module)
    try:
        yield module
    finally:
        _under_test.pop()


@contextlib.contextmanager
def patched(name, value=_MISSING, module=None):
    """Set (or, without a value, delete) a module global and restore it on exit.

    The module is the one under test (the kt fixture's) unless given. The
    global is put back under its old value, or removed again if it did not
    exist before, whatever happens inside the block.
    """
    namespace = vars(_under_test[-1] if module is None else module)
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


def entry(name):
    """The traceback entry that the function `name` of the module under test
    leaves: the extension names it after the module, the model's frame is
    the Python function's own."""
    module = _under_test[-1]
    return f"{module.__name__}.{name}" if module is EXTENSION else name
