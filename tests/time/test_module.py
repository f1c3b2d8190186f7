"""Loading, namespace, function objects, argument binding and global lookup."""

import builtins
import copy
import ctypes
import datetime as datetime_module
import importlib
import importlib.util
import inspect
import pathlib
import pickle
import pydoc
import sys
import types
import typing

import pytest

from support import MyStr, tb_names
from support.interpreters import import_in_subinterpreter, run_python
from support.namespace import patched

# The module object, its binder and its loader: the extension only.
pytestmark = pytest.mark.extension_only

MODULE = "zelvik.keepa.time"

MODULE_DOC = (
    "Keepa time minutes conversion helpers.\n"
    "\n"
    "Keepa stores many timestamps as minutes since its own epoch. Convert them to\n"
    "UTC Unix epoch values with:\n"
    "\n"
    "seconds = (keepa_time + 21564000) * 60\n"
    "milliseconds = (keepa_time + 21564000) * 60000\n"
)

ENRICH_DOC = (
    "Return a copy with derived UTC fields for common Keepa time values.\n"
    "\n"
    "    The original values are preserved. Raw Keepa payloads should remain stored\n"
    "    separately for exact backend comparison.\n"
    "    "
)

TIME = "int | float | str"

# name, parameters, annotations (parameters then return), docstring
FUNCTIONS = [
    (
        "keepa_minutes_to_unix_seconds",
        ("keepa_time",),
        (TIME, "int"),
        "Convert Keepa time minutes to a UTC Unix timestamp in seconds.",
    ),
    (
        "keepa_minutes_to_unix_milliseconds",
        ("keepa_time",),
        (TIME, "int"),
        "Convert Keepa time minutes to a UTC Unix timestamp in milliseconds.",
    ),
    (
        "keepa_minutes_to_utc_iso",
        ("keepa_time",),
        (TIME, "str"),
        "Convert Keepa time minutes to an ISO-8601 UTC string.",
    ),
    ("add_keepa_time_conversions", ("value",), ("Any", "Any"), ENRICH_DOC),
    ("_parse_keepa_time", ("value",), (TIME, "float"), None),
    ("_should_convert_scalar_key", ("key", "value"), ("str", "Any", "bool"), None),
    ("_is_keepa_minute_value", ("value",), ("Any", "bool"), None),
    ("_looks_like_csv", ("value",), ("Any", "bool"), None),
    ("_looks_like_pair_series", ("value",), ("Any", "bool"), None),
    ("_convert_pair_series", ("series",), ("Any", "Any"), None),
]
NAMES = [f[0] for f in FUNCTIONS]
PARAMS = {f[0]: f[1] for f in FUNCTIONS}

STANDARD_ATTRS = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__path__",
    "__cached__",
}
NAMESPACE_TAIL = [
    "__builtins__",
    "datetime",
    "timezone",
    "Any",
    "KEEPA_TIME_OFFSET_MINUTES",
    "_SKIP_TIME_KEYS",
    "_EXACT_TIME_KEYS",
    *NAMES,
    "__test__",
]

by_name = pytest.mark.parametrize("name", NAMES)


# --- loading and namespace -------------------------------------------------


def test_fresh_namespace_order_and_clean_import():
    # A fresh process: the namespace as the exec step built it, and no
    # version warning on the interpreter the module was built for.
    out = run_python(f"""
        import {MODULE} as kt
        print(repr(list(vars(kt))))
    """)
    names = eval(out)
    head = names[: len(names) - len(NAMESPACE_TAIL)]
    assert names[len(head) :] == NAMESPACE_TAIL
    assert set(head) <= STANDARD_ATTRS
    assert {"__name__", "__doc__", "__loader__", "__spec__", "__file__"} <= set(head)


def test_namespace_order_in_this_process(kt):
    names = list(vars(kt))
    assert names[-len(NAMESPACE_TAIL) :] == NAMESPACE_TAIL


def test_namespace_values(kt):
    ns = vars(kt)
    assert kt.__name__ == MODULE
    assert kt.__doc__ == MODULE_DOC
    assert ns["__builtins__"] is builtins
    assert kt.datetime is datetime_module.datetime
    assert kt.timezone is datetime_module.timezone
    assert kt.Any is typing.Any
    assert type(kt.KEEPA_TIME_OFFSET_MINUTES) is int
    assert kt.KEEPA_TIME_OFFSET_MINUTES == 21564000
    assert type(kt._SKIP_TIME_KEYS) is set and len(kt._SKIP_TIME_KEYS) == 7
    assert type(kt._EXACT_TIME_KEYS) is set and len(kt._EXACT_TIME_KEYS) == 9
    assert all(type(k) is str for k in kt._SKIP_TIME_KEYS | kt._EXACT_TIME_KEYS)
    assert type(kt.__test__) is dict
    assert kt.__test__ == {}
    assert kt.__file__ == kt.__spec__.origin
    assert kt.__package__ == "zelvik.keepa"


def test_module_repr(kt):
    assert repr(kt).startswith(f"<module '{MODULE}' from ")


def test_failed_exec_adds_init_entry_and_next_import_starts_again():
    # datetime without timezone: the from-import fails inside the exec step;
    # the failed module is dropped, and once datetime is whole again a new
    # import succeeds.
    out = run_python(f"""
        import sys, traceback, types
        real = sys.modules.get("datetime") or __import__("datetime")
        fake = types.ModuleType("datetime")
        fake.datetime = real.datetime
        sys.modules["datetime"] = fake
        try:
            import {MODULE}
        except ImportError as e:
            names = [f.f_code.co_name for f, _ in traceback.walk_tb(e.__traceback__)]
            print("init zelvik.keepa.time" in names, "timezone" in str(e))
        else:
            print("imported")
        print("{MODULE}" in sys.modules)
        sys.modules["datetime"] = real
        import {MODULE} as kt
        print(kt.keepa_minutes_to_utc_iso(0), kt.timezone is real.timezone)
    """)
    assert out.split() == ["True", "True", "False", "2011-01-01T00:00:00Z", "True"]


def test_create_step_copies_spec_attributes():
    # Module objects created before the first exec step: the import spec's attributes
    # that exist are copied, missing ones are skipped, any other error fails.
    # A module created but never executed is then refused by the exec step.
    out = run_python(f"""
        import _imp, importlib.util
        origin = importlib.util.find_spec("{MODULE}").origin

        class Full:
            name = "{MODULE}"
            loader = "L"
            parent = "P"
            submodule_search_locations = None
        Full.origin = origin

        class Bare:
            name = "elsewhere.time"
            submodule_search_locations = ["p"]
        Bare.origin = origin

        class Broken(Full):
            @property
            def parent(self):
                raise KeyError("parent")

        full = _imp.create_dynamic(Full())
        print(full.__name__, full.__loader__, full.__package__,
              full.__file__ == origin, hasattr(full, "__path__"))
        bare = _imp.create_dynamic(Bare())
        print(bare.__name__, bare.__loader__, bare.__package__,
              bare.__file__ == origin, bare.__path__)
        try:
            _imp.create_dynamic(Broken())
        except KeyError:
            print("KeyError")
        import {MODULE} as kt
        print(kt is not full and kt is not bare)
        try:
            _imp.exec_dynamic(bare)
        except RuntimeError as e:
            print(repr(str(e)))
        print("datetime" in vars(bare))
    """)
    assert out.splitlines() == [
        f"{MODULE} L P True False",
        "elsewhere.time None None True ['p']",
        "KeyError",
        "True",
        repr("Module 'time' has already been imported. Re-initialisation is not supported."),
        "False",
    ]


def test_reimport_gives_same_module_and_keeps_values(kt):
    ns = vars(kt)
    before = dict(ns)
    saved = sys.modules.pop(MODULE)
    try:
        with patched("KEEPA_TIME_OFFSET_MINUTES", 7):
            again = importlib.import_module(MODULE)
            assert again is kt
            assert kt.KEEPA_TIME_OFFSET_MINUTES == 7
            assert kt.keepa_minutes_to_unix_seconds(0) == 420
            for name in NAMESPACE_TAIL[1:-1]:
                if name != "KEEPA_TIME_OFFSET_MINUTES":
                    assert ns[name] is before[name], name
            assert ns["__test__"] is before["__test__"]
            assert importlib.reload(kt) is kt
            assert kt.KEEPA_TIME_OFFSET_MINUTES == 7
            assert ns["keepa_minutes_to_unix_seconds"] is before["keepa_minutes_to_unix_seconds"]
    finally:
        sys.modules[MODULE] = saved
    assert kt.keepa_minutes_to_unix_seconds(0) == 1293840000


def test_create_returns_current_module(kt):
    spec = importlib.util.find_spec(MODULE)
    with patched("__spec__", kt.__spec__):
        assert importlib.util.module_from_spec(spec) is kt


def test_exec_refuses_other_module_object(kt):
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(kt)
    assert definition
    before = dict(vars(kt))

    # The current module itself: success at once, nothing rebuilt.
    assert api.PyModule_ExecDef(kt, definition) == 0
    assert vars(kt) == before

    other = types.ModuleType(MODULE)
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(other, definition)
    assert str(info.value) == ("Module 'time' has already been imported. Re-initialisation is not supported.")
    assert "datetime" not in vars(other)
    # The refusal leaves the current module in place.
    assert importlib.util.module_from_spec(importlib.util.find_spec(MODULE)) is kt
    vars(kt)["__spec__"] = before["__spec__"]
    assert kt.keepa_minutes_to_unix_seconds(1) == 1293840060


def test_sub_interpreter_refused(kt):
    _testcapi = pytest.importorskip("_testcapi")
    report = import_in_subinterpreter(MODULE, _testcapi)
    assert report == (
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    assert kt.keepa_minutes_to_unix_seconds(0) == 1293840000


# --- function objects --------------------------------------------------------


@pytest.mark.parametrize("name, params, annotations, doc", FUNCTIONS)
def test_function_attributes(kt, name, params, annotations, doc):
    f = getattr(kt, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == MODULE
    assert f.__doc__ == doc
    ann = f.__annotations__
    assert type(ann) is dict
    assert list(ann.items()) == list(zip(params + ("return",), annotations))
    assert all(type(v) is str for v in ann.values())
    assert f.__annotations__ is ann
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None
    assert f.__globals__ is vars(kt)
    assert repr(f) == f"<function {MODULE}.{name}>"


def test_annotation_dicts_are_separate(kt):
    dicts = [getattr(kt, name).__annotations__ for name in NAMES]
    assert len({id(d) for d in dicts}) == len(NAMES)


SIGNATURES = {
    "keepa_minutes_to_unix_seconds": "(keepa_time: 'int | float | str') -> 'int'",
    "keepa_minutes_to_unix_milliseconds": "(keepa_time: 'int | float | str') -> 'int'",
    "keepa_minutes_to_utc_iso": "(keepa_time: 'int | float | str') -> 'str'",
    "add_keepa_time_conversions": "(value: 'Any') -> 'Any'",
    "_parse_keepa_time": "(value: 'int | float | str') -> 'float'",
    "_should_convert_scalar_key": "(key: 'str', value: 'Any') -> 'bool'",
    "_is_keepa_minute_value": "(value: 'Any') -> 'bool'",
    "_looks_like_csv": "(value: 'Any') -> 'bool'",
    "_looks_like_pair_series": "(value: 'Any') -> 'bool'",
    "_convert_pair_series": "(series: 'Any') -> 'Any'",
}


@by_name
def test_signature(kt, name):
    sig = inspect.signature(getattr(kt, name))
    assert str(sig) == SIGNATURES[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


@by_name
def test_pickle_and_copy_by_reference(kt, name):
    f = getattr(kt, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f


def test_help_renders(kt):
    text = pydoc.render_doc(kt, renderer=pydoc.plaintext)
    assert "Keepa time minutes conversion helpers." in text
    for name in (
        "keepa_minutes_to_unix_seconds",
        "keepa_minutes_to_unix_milliseconds",
        "keepa_minutes_to_utc_iso",
        "add_keepa_time_conversions",
    ):
        assert name in text
        assert getattr(kt, name).__doc__.splitlines()[0] in text


@by_name
def test_help_and_inspect_name_the_function(kt, name):
    f = getattr(kt, name)
    heading = pydoc.render_doc(f, "Help on %s:", renderer=pydoc.plaintext).splitlines()[0]
    assert heading == f"Help on built-in function {name} in module zelvik.keepa.time:"
    assert inspect.isbuiltin(f) and inspect.isroutine(f)
    assert not inspect.isfunction(f) and type(f) is not types.BuiltinFunctionType
    assert f"\n{rendered_signature(name)}\n" in pydoc.render_doc(f, renderer=pydoc.plaintext)


def rendered_signature(name):
    """The line pydoc renders for a Python function of the same name and
    signature (3.14 shows string annotations unquoted there)."""
    namespace = {}
    exec(f"def {name}{SIGNATURES[name]}: pass", namespace)
    text = pydoc.render_doc(namespace[name], renderer=pydoc.plaintext)
    return next(line for line in text.splitlines() if line.startswith(f"{name}("))


# --- argument binding ------------------------------------------------------------


def count_error(name, given):
    n = len(PARAMS[name])
    return f"{name}() takes exactly {n} positional argument{'s' if n == 2 else ''} ({given} given)"


class AlwaysEqual(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@by_name
def test_binding_errors(kt, name):
    f = getattr(kt, name)
    n = len(PARAMS[name])
    first = PARAMS[name][0]
    cases = [
        ((), {}, count_error(name, 0)),
        ((0,) * (n + 1), {}, count_error(name, n + 1)),
        # too many positional arguments is reported before any keyword
        ((0,) * (n + 1), {"bogus": 0}, count_error(name, n + 1)),
        ((0,) * n, {first: 0}, f"{name}() got multiple values for keyword argument '{first}'"),
        ((), {"minutes": 0}, f"{name}() got an unexpected keyword argument 'minutes'"),
        ((), {MyStr("zz"): 0}, f"{name}() got an unexpected keyword argument 'zz'"),
        ((0,) * n, {MyStr(first): 0}, f"{name}() got multiple values for keyword argument '{first}'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            f(*args, **kwargs)
        assert str(info.value) == message, (args, kwargs)
        assert tb_names(info)[-1] == f"{MODULE}.{name}"
    # a mapping with a non-str key is refused by the host before the call
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        f(**{1: 2})


def test_binding_errors_of_two_parameters(kt):
    f = kt._should_convert_scalar_key
    name = "_should_convert_scalar_key"
    cases = [
        ((), {"key": "x"}, count_error(name, 1)),
        ((), {"value": 1}, count_error(name, 0)),
        (("x",), {}, count_error(name, 1)),
        (("x",), {"key": "y"}, f"{name}() got multiple values for keyword argument 'key'"),
        (("x", 1), {"value": 1}, f"{name}() got multiple values for keyword argument 'value'"),
        (("x",), {"value": 1, "other": 2}, f"{name}() got an unexpected keyword argument 'other'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            f(*args, **kwargs)
        assert str(info.value) == message, (args, kwargs)


def test_vectorcall_with_non_str_keyword_name(kt):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "pyobject_vectorcall"):
        pytest.skip("no vectorcall helper in this interpreter")
    f = kt.keepa_minutes_to_unix_seconds
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(f, (1,), (1,))
    assert str(info.value) == "keepa_minutes_to_unix_seconds() keywords must be strings"
    # A name equal by content but not the interned object still binds.
    name = "".join(["keepa", "_time"])
    assert _testcapi.pyobject_vectorcall(f, (1,), (name,)) == 1293840060
    g = kt._should_convert_scalar_key
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(g, ("lastUpdate", 1), ("key", 2.5))
    assert str(info.value) == "_should_convert_scalar_key() keywords must be strings"


def test_keyword_calls_bind(kt):
    f = kt.keepa_minutes_to_unix_seconds
    assert f(keepa_time=1) == 1293840060
    assert f(**{"keepa_time": 1}) == 1293840060
    assert f(**{"".join(["keepa", "_time"]): 1}) == 1293840060
    assert f(**{MyStr("keepa_time"): 1}) == 1293840060
    # a str subclass name is matched by its own equality
    assert f(**{AlwaysEqual("anything"): 1}) == 1293840060
    assert kt._parse_keepa_time(value="2") == 2.0
    assert kt.keepa_minutes_to_utc_iso(keepa_time=0) == "2011-01-01T00:00:00Z"


def test_two_parameters_bind_in_any_keyword_order(kt):
    seen = []

    def record(value):
        seen.append(value)
        return False

    value = object()
    f = kt._should_convert_scalar_key
    with patched("_is_keepa_minute_value", record):
        results = [
            f("lastUpdate", value),
            f("lastUpdate", value=value),
            f(key="lastUpdate", value=value),
            f(value=value, key="lastUpdate"),
            f(**{"value": value, "key": "lastUpdate"}),
        ]
    assert results == [False] * 5
    assert all(v is value for v in seen) and len(seen) == 5
    # with the module's own value test, both orders give the same answer
    assert f(value=7000000, key="lastUpdate") is f(key="lastUpdate", value=7000000)
    with pytest.raises(TypeError, match="'key'"):
        f(value="lastUpdate", key=7000000)


# --- global lookup at call time -------------------------------------------------


def test_replaced_constant_takes_effect_at_next_call(kt):
    f = kt.keepa_minutes_to_unix_seconds
    assert f(1) == 1293840060
    with patched("KEEPA_TIME_OFFSET_MINUTES", 0):
        assert f(1) == 60
        assert kt.keepa_minutes_to_unix_milliseconds(1) == 60000
        kt.KEEPA_TIME_OFFSET_MINUTES = 1
        assert f(1) == 120
    assert f(1) == 1293840060


@pytest.mark.parametrize(
    "name",
    [
        "keepa_minutes_to_unix_seconds",
        "keepa_minutes_to_unix_milliseconds",
        "keepa_minutes_to_utc_iso",
    ],
)
def test_deleted_global_raises_name_error(kt, name):
    f = getattr(kt, name)
    f(0)
    with patched("_parse_keepa_time"):
        with pytest.raises(NameError) as info:
            f(0)
        assert str(info.value) == "name '_parse_keepa_time' is not defined"
        # the ISO conversion meets the missing name inside the seconds conversion
        failing = "keepa_minutes_to_unix_seconds" if name.endswith("iso") else name
        assert tb_names(info)[-1] == f"{MODULE}.{failing}"
    assert f(0) in (1293840000, 1293840000000, "2011-01-01T00:00:00Z")


@pytest.mark.parametrize("name", ["datetime", "timezone", "keepa_minutes_to_unix_seconds", "KEEPA_TIME_OFFSET_MINUTES"])
def test_each_global_of_iso_is_looked_up(kt, name):
    kt.keepa_minutes_to_utc_iso(0)
    with patched(name):
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            kt.keepa_minutes_to_utc_iso(0)
    assert kt.keepa_minutes_to_utc_iso(0) == "2011-01-01T00:00:00Z"


def test_builtins_fallback(kt):
    f = kt.keepa_minutes_to_unix_seconds
    assert f(0) == 1293840000
    with patched("_parse_keepa_time", lambda value: 2.0, module=builtins):
        # the module's own entry wins while it is there
        assert f(0) == 1293840000
        with patched("_parse_keepa_time"):
            assert f(0) == 1293840120
            # a change to builtins is seen at the next call
            builtins._parse_keepa_time = lambda value: 3.0
            assert f(0) == 1293840180
            del builtins._parse_keepa_time
            with pytest.raises(NameError, match="^name '_parse_keepa_time' is not defined$"):
                f(0)
            builtins._parse_keepa_time = float
            assert f("1") == 1293840060
            # the fallback is the interpreter's builtins module, not whatever
            # the namespace holds under __builtins__ now
            with patched("__builtins__", types.ModuleType("empty")):
                assert f("2") == 1293840120
        assert f(0) == 1293840000
    assert not hasattr(builtins, "_parse_keepa_time")


def test_replaced_function_is_called_by_its_callers(kt):
    calls = []

    def fake_seconds(keepa_time):
        calls.append(keepa_time)
        return 60

    with patched("keepa_minutes_to_unix_seconds", fake_seconds):
        assert kt.keepa_minutes_to_utc_iso("x") == "1970-01-01T00:01:00Z"
    assert calls == ["x"]
    # another of the module's own functions in its place is called as itself
    with patched("keepa_minutes_to_unix_seconds", kt._parse_keepa_time):
        assert kt.keepa_minutes_to_utc_iso(" 90 ") == "1970-01-01T00:01:30Z"
    assert kt.keepa_minutes_to_utc_iso(1) == "2011-01-01T00:01:00Z"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
def test_lookups_hold_with_no_dict_watcher_free():
    # Every dict watcher of the interpreter taken before the import: the
    # caches then hold nothing, and the late-binding tests pass as they do
    # with the watcher (among them a global replaced inside a running walk
    # and the series shortcut), and the codec's tests of a changed namespace.
    here = pathlib.Path(__file__).parent
    selected = [
        f"{here / 'test_module.py'}::{name}"
        for name in (
            "test_replaced_constant_takes_effect_at_next_call",
            "test_deleted_global_raises_name_error",
            "test_each_global_of_iso_is_looked_up",
            "test_builtins_fallback",
            "test_replaced_function_is_called_by_its_callers",
        )
    ]
    codec = here.parent / "codec" / "test_codec.py"
    selected += [
        f"{here / 'test_enrich.py'}::test_global_replaced_mid_walk_counts_from_the_next_call",
        str(here / "test_series.py"),
        # the codec, whose native path then never trusts the namespace and
        # leaves every document to the object route
        f"{codec}::test_deleted_global_takes_the_object_route",
        f"{codec}::test_planted_namespace_keys_cannot_change_what_the_native_path_reads",
    ]
    out = run_python(
        f"""
        import ctypes, sys
        callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                    ctypes.py_object)(lambda *args: 0)
        add = ctypes.pythonapi.PyDict_AddWatcher
        add.argtypes = [type(callback)]
        taken = 0
        while True:
            try:
                add(callback)
            except RuntimeError:
                break
            taken += 1
        assert taken > 0 and "zelvik.keepa.time" not in sys.modules
        import pytest
        code = pytest.main(["-q", "-p", "no:cacheprovider", *{selected!r}])
        print("taken", taken)
        sys.exit(code)
        """,
        timeout=300,
    )
    assert " passed" in out and "failed" not in out, out[-2000:]


# --- traceback entries -------------------------------------------------------------


def test_traceback_entries(kt):
    with pytest.raises(TypeError) as info:
        kt.keepa_minutes_to_unix_seconds()
    assert tb_names(info)[1:] == [f"{MODULE}.keepa_minutes_to_unix_seconds"]

    with pytest.raises(ValueError) as info:
        kt.keepa_minutes_to_unix_seconds(float("nan"))
    assert tb_names(info)[1:] == [f"{MODULE}.keepa_minutes_to_unix_seconds"]

    with pytest.raises(ValueError) as info:
        kt._parse_keepa_time(True)
    assert tb_names(info)[1:] == [f"{MODULE}._parse_keepa_time"]

    with pytest.raises(ValueError) as info:
        kt.keepa_minutes_to_utc_iso(True)
    assert tb_names(info)[1:] == [
        f"{MODULE}.keepa_minutes_to_utc_iso",
        f"{MODULE}.keepa_minutes_to_unix_seconds",
        f"{MODULE}._parse_keepa_time",
    ]

    with pytest.raises(ValueError) as info:
        kt.keepa_minutes_to_unix_milliseconds("abc")
    assert tb_names(info)[1:] == [
        f"{MODULE}.keepa_minutes_to_unix_milliseconds",
        f"{MODULE}._parse_keepa_time",
    ]

    # a replaced callee written in Python keeps its own frame in between
    def fake_parse(value):
        raise KeyError(value)

    with patched("_parse_keepa_time", fake_parse):
        with pytest.raises(KeyError) as info:
            kt.keepa_minutes_to_utc_iso(0)
    assert tb_names(info)[1:] == [
        f"{MODULE}.keepa_minutes_to_utc_iso",
        f"{MODULE}.keepa_minutes_to_unix_seconds",
        "fake_parse",
    ]
