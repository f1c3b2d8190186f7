"""What the module holds and lets go: functions of a module that did not finish
loading, references to the caller's objects after a call, signals during a
long call, and the order in which derived names are made.

Cases that crashed the interpreter, or that send signals, run in a child
interpreter.
"""

import sys

import pytest

from support.namespace import patched
from support.interpreters import run_python as run_child

import zelvik.keepa.time as kt

T = 7000000
T_SECONDS = 1713840000


def run_python(code):
    """Run code in a child interpreter; it must end normally and print "ok"."""
    out = run_child(code, timeout=300)
    assert out.strip().endswith("ok"), out[-2000:]


# A datetime stand-in whose attribute lookup plants, in the namespace being
# filled, a key that collides with "_parse_keepa_time" and cannot be compared:
# the exec step then fails after the first four functions exist.
FAILED_LOAD = """
    import sys, types

    class Colliding(str):
        def __hash__(self):
            return hash("_parse_keepa_time")
        def __eq__(self, other):
            raise LookupError("planted key")
        __ne__ = __eq__

    saved = {}

    class Stand(types.ModuleType):
        datetime = object
        def __getattr__(self, name):
            if name == "timezone":
                if "ns" not in saved:
                    ns = vars(sys.modules["zelvik.keepa.time"])
                    ns[Colliding("x")] = 1
                    saved["ns"] = ns
                return object
            raise AttributeError(name)

    real_datetime = sys.modules.pop("datetime", None)
    sys.modules["datetime"] = Stand("datetime")
    try:
        import zelvik.keepa.time
    except LookupError as error:
        assert str(error) == "planted key", error
    else:
        raise AssertionError("the load should have failed")
    if real_datetime is not None:
        sys.modules["datetime"] = real_datetime
    else:
        del sys.modules["datetime"]
    left_over = saved["ns"]
"""


@pytest.mark.parametrize(
    "name, args",
    [
        ("keepa_minutes_to_unix_seconds", (1,)),
        ("keepa_minutes_to_unix_milliseconds", (1,)),
        ("keepa_minutes_to_utc_iso", (1,)),
        ("add_keepa_time_conversions", ({"lastUpdate": 1},)),
    ],
)
def test_function_of_a_failed_load_refuses_to_run(name, args):
    run_python(
        FAILED_LOAD
        + f"""
    old = left_over[{name!r}]
    message = "{name}() belongs to a zelvik.keepa.time module that did not finish loading"
    for attempt in ("after the failure", "after a later load"):
        try:
            old(*{args!r})
        except RuntimeError as error:
            assert str(error).startswith(message), error
        else:
            raise AssertionError("a left-over function ran " + attempt)
        if attempt == "after the failure":
            import zelvik.keepa.time as kt
            kt.KEEPA_TIME_OFFSET_MINUTES = 0
    # the new module works against its own namespace, the old function too
    # when called by the new module's walk (it is then foreign code)
    assert kt.keepa_minutes_to_unix_seconds(1) == 60
    kt.KEEPA_TIME_OFFSET_MINUTES = 21564000
    assert kt.add_keepa_time_conversions({{"lastSeen": 0}})["lastSeenUnixSeconds"] == 1293840000
    kt._parse_keepa_time = old
    try:
        kt.keepa_minutes_to_unix_seconds(1)
    except RuntimeError as error:
        assert "did not finish loading" in str(error)
    else:
        raise AssertionError("the left-over parser ran")
    del left_over, old
    import gc
    gc.collect()
    print("ok")
    """
    )


def test_function_of_a_failed_load_is_collected():
    run_python(
        FAILED_LOAD
        + """
    import gc
    function_type = type(left_over["keepa_minutes_to_unix_seconds"])
    left_over.clear()
    del left_over
    saved.clear()
    import zelvik.keepa.time
    gc.collect()
    alive = [o for o in gc.get_objects() if type(o) is function_type]
    assert len(alive) == 10 and all(vars(zelvik.keepa.time)[f.__name__] is f for f in alive), alive
    print("ok")
    """
    )


def fresh_key(text):
    """A str made at run time, held by nobody but the caller."""
    return "".join(list(text))


@pytest.mark.parametrize(
    "make_payload",
    [
        lambda key: {key: T},
        lambda key: {"products": [{key: T, "nested": {key: T}}] * 3},
    ],
    ids=["flat", "repeated"],
)
def test_call_keeps_no_reference_to_keys(make_payload):
    key = fresh_key("lastUpdate")
    before = sys.getrefcount(key)
    payload = make_payload(key)
    held = sys.getrefcount(key)
    result = kt.add_keepa_time_conversions(payload)
    assert key + "UnixSeconds" in (result if key in result else result["products"][0])
    del result
    assert sys.getrefcount(key) == held
    del payload
    assert sys.getrefcount(key) == before


def test_derived_names_are_made_once_per_key_within_a_call():
    key = fresh_key("lastSeen")
    result = kt.add_keepa_time_conversions([{key: T}, {key: T}])
    first, second = ([k for k in d if k != key] for d in result)
    assert all(a is b for a, b in zip(first, second))


class Recorder:
    def __init__(self):
        self.events = []
        self.depth = 0

    def wrap(self, function):
        """Records the calls made by the walk (not those the conversions
        make of one another)."""

        def wrapper(value):
            if self.depth == 0:
                self.events.append(function.__name__)
            self.depth += 1
            try:
                return function(value)
            finally:
                self.depth -= 1

        return wrapper


class FormattingKey:
    """A key that is no str, whose formatting is seen."""

    def __init__(self, recorder):
        self.recorder = recorder

    def __format__(self, spec):
        self.recorder.events.append("format")
        return "k"


def test_derived_names_are_formatted_as_each_is_stored():
    recorder = Recorder()
    key = FormattingKey(recorder)
    with (
        patched("_should_convert_scalar_key", lambda k, v: True),
        patched("keepa_minutes_to_unix_seconds", recorder.wrap(kt.keepa_minutes_to_unix_seconds)),
        patched("keepa_minutes_to_unix_milliseconds", recorder.wrap(kt.keepa_minutes_to_unix_milliseconds)),
        patched("keepa_minutes_to_utc_iso", recorder.wrap(kt.keepa_minutes_to_utc_iso)),
    ):
        result = kt.add_keepa_time_conversions({key: T})
    assert recorder.events == [
        "keepa_minutes_to_unix_seconds",
        "format",
        "keepa_minutes_to_unix_milliseconds",
        "format",
        "keepa_minutes_to_utc_iso",
        "format",
    ]
    assert list(result) == [key, "kUnixSeconds", "kUnixMilliseconds", "kUtc"]


# A long call, interrupted by a signal shortly after it starts: what the
# handler raises leaves the call (the traceback entry of the module's
# function shows it was raised inside, not after the call returned), the
# input unchanged.
INTERRUPTED = """
    import copy, signal, time
    import zelvik.keepa.time as kt

    payload = {payload}
    call = {call}
    pristine = copy.deepcopy(payload)
    start = time.perf_counter()
    call(payload)
    full = time.perf_counter() - start
    assert full > 0.05, full

    # the timer's signal stands for Ctrl-C, with the same handler (a thread
    # of this process could not send it: the call holds the interpreter)
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        call(payload)
        time.sleep(1)
    except KeyboardInterrupt as interrupt:
        names = []
        tb = interrupt.__traceback__
        while tb:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
    else:
        raise AssertionError("not interrupted")
    assert {entry!r} in names, names
    assert payload == pristine
    print("ok")
"""


@pytest.mark.parametrize(
    "payload, call, entry",
    [
        (
            "[{'lastUpdate': 7000000, 'csv': [[7000000, 1] * 500] * 6, 'values': list(range(400))}"
            " for _ in range(3000)]",
            "kt.add_keepa_time_conversions",
            "zelvik.keepa.time.add_keepa_time_conversions",
        ),
        (
            "[list(range(3000)) for _ in range(2000)]",
            "kt.add_keepa_time_conversions",
            "zelvik.keepa.time.add_keepa_time_conversions",
        ),
        ("[7000000, 5] * 4_000_000", "kt._convert_pair_series", "zelvik.keepa.time._convert_pair_series"),
    ],
    ids=["products", "lists-of-leaves", "one-long-series"],
)
def test_long_call_stops_at_a_signal(payload, call, entry):
    run_python(INTERRUPTED.format(payload=payload, call=call, entry=entry))


# A handler of the user's runs at a signal check inside a plain subtree and
# changes a part already copied: the key test of the entry above renders the
# changed value, as it would have without shortcuts. A handler that changes
# nothing leaves the result as it is without signals.
HANDLER_CHANGES = """
    import signal
    import zelvik.keepa.time as kt

    class Unrendered(Exception):
        pass

    class Loud:
        def __repr__(self):
            raise Unrendered("rendered")

    def make():
        return {{"outer": {{"big": [[7000000, 1] for _ in range(300_000)], "lastSeen": 7000000}}}}

    payload = make()
    expected = kt.add_keepa_time_conversions(make())
    ran = []

    def handler(signum, frame):
        ran.append(signum)
        if {change}:
            payload["outer"]["big"][0] = Loud()

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        result = kt.add_keepa_time_conversions(payload)
    except Unrendered as error:
        outcome = "raised"
    else:
        outcome = "returned"
    assert ran, "the handler did not run"
    if {change}:
        assert outcome == "raised", outcome
    else:
        assert outcome == "returned" and result == expected
    print("ok")
"""


@pytest.mark.parametrize("change", [True, False])
def test_handler_of_the_user_is_foreign_code(change):
    run_python(HANDLER_CHANGES.format(change=change))
