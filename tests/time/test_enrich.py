"""Enriching whole payloads with derived UTC fields."""

import collections
import contextlib
import copy
import re
import types
import typing

import pytest

from support import MyStr, anew, derived, err, outcome, same_outcome, tb_names
from support.interpreters import run_python
from support.leaks import assert_no_leak
from support.namespace import entry, patched

HUGE = 10**400
T = 7000000  # 2024-04-23T02:40:00Z
T_SECONDS = 1713840000
T_ISO = "2024-04-23T02:40:00Z"


def fresh(text):
    """A str equal to text but not the interned constant, to follow its identity."""
    return "".join(list(text))


def key_object(mapping, key):
    return next(k for k in mapping if k == key)


@pytest.fixture
def enrich(kt):
    """Run the walk and check that the input is left as it was, also on failure."""

    def run(payload):
        snapshot = copy.deepcopy(payload)
        try:
            return kt.add_keepa_time_conversions(payload)
        finally:
            assert payload == snapshot
            assert type(payload) is type(snapshot)

    return run


def test_worked_example(enrich):
    keys = {
        name: fresh(name)
        for name in (
            "lastUpdate",
            "trackingSince",
            "last_price_change",
            "timestamp",
            "nested",
            "csv",
            "lastSeen",
            "count",
        )
    }
    tracking = fresh("6500000")
    price = 6999000.5
    inner = {keys["lastSeen"]: 6999000, keys["count"]: 1}
    nested = [inner]
    series = [6900000, 1999, 6950000, 1899]
    short = [1, 2, 3]
    csv = [series, None, short]
    payload = {
        keys["lastUpdate"]: T,
        keys["trackingSince"]: tracking,
        keys["last_price_change"]: price,
        keys["timestamp"]: T,
        keys["nested"]: nested,
        keys["csv"]: csv,
    }
    result = enrich(payload)

    expected = {
        **derived("lastUpdate", T, T_SECONDS, "2024-04-23T02:40:00Z"),
        **derived("trackingSince", "6500000", 1683840000, "2023-05-11T21:20:00Z"),
        **derived("last_price_change", price, 1713780030, "2024-04-22T10:00:30Z"),
        "timestamp": T,
        "nested": [{**derived("lastSeen", 6999000, 1713780000, "2024-04-22T10:00:00Z"), "count": 1}],
        "csv": [[6900000, 1999, 6950000, 1899], None, [1, 2, 3]],
        "csvUnixSeconds": [[1707840000, 1999, 1710840000, 1899], None, [1, 2, 3]],
    }
    assert type(result) is dict and result is not payload
    assert result == expected
    assert list(result) == list(expected)
    assert list(result["nested"][0]) == list(expected["nested"][0])
    for key, value in expected.items():
        assert type(result[key]) is type(value), key

    # keys and unwalked values are the caller's objects
    for name, key in keys.items():
        if name in payload:
            assert key_object(result, name) is key
    assert key_object(result["nested"][0], "lastSeen") is keys["lastSeen"]
    assert result["trackingSince"] is tracking
    assert result["last_price_change"] is price
    assert result["lastUpdate"] is payload["lastUpdate"]

    # walked containers are new, at every level
    assert result["nested"] is not nested and result["nested"][0] is not inner
    assert result["csv"] is not csv
    assert result["csv"][0] is not series and result["csv"][2] is not short
    # the csv field has its own lists; unconverted elements are the input's
    unix = result["csvUnixSeconds"]
    assert unix is not result["csv"] and unix[0] is not result["csv"][0]
    assert unix[0] is not series
    assert unix[0][1] is series[1] and unix[0][3] is series[3]
    assert unix[2] is short


@pytest.mark.parametrize(
    "payload, expected",
    [
        # a derived name met earlier as an input key keeps its place and takes the derived value
        (
            {"lastUpdateUnixSeconds": 5, "lastUpdate": T},
            [
                ("lastUpdateUnixSeconds", T_SECONDS),
                ("lastUpdate", T),
                ("lastUpdateUnixMilliseconds", T_SECONDS * 1000),
                ("lastUpdateUtc", "2024-04-23T02:40:00Z"),
            ],
        ),
        # an input key met later replaces the derived value in its place
        (
            {"lastUpdate": T, "lastUpdateUnixSeconds": 5},
            [
                ("lastUpdate", T),
                ("lastUpdateUnixSeconds", 5),
                ("lastUpdateUnixMilliseconds", T_SECONDS * 1000),
                ("lastUpdateUtc", "2024-04-23T02:40:00Z"),
            ],
        ),
        (
            {"lastSeen": 0, "lastSeenUtc": "mine", "x": 1},
            [
                ("lastSeen", 0),
                ("lastSeenUnixSeconds", 1293840000),
                ("lastSeenUnixMilliseconds", 1293840000000),
                ("lastSeenUtc", "mine"),
                ("x", 1),
            ],
        ),
        ({"csvUnixSeconds": "mine", "csv": [[T, 1]]}, [("csvUnixSeconds", [[T_SECONDS, 1]]), ("csv", [[T, 1]])]),
        ({"csv": [[T, 1]], "csvUnixSeconds": "mine"}, [("csv", [[T, 1]]), ("csvUnixSeconds", "mine")]),
        ({"csv": [[T, 1]], "csvUnixSeconds": [[0, 1]]}, [("csv", [[T, 1]]), ("csvUnixSeconds", [[0, 1]])]),
    ],
)
def test_key_order_and_collisions(enrich, payload, expected):
    result = enrich(payload)
    assert list(result.items()) == expected


class Items(dict):
    """A dict subclass whose items() hands out entries of its own."""

    def __init__(self, entries, data=()):
        super().__init__(data)
        self.entries = entries

    def items(self):
        if isinstance(self.entries, BaseException):
            raise self.entries
        return self.entries


def test_two_groups_of_one_key_in_one_dict(kt):
    first, second = [[T, 1]], [[0, 0]]
    result = kt.add_keepa_time_conversions(Items([("csv", first), ("csv", second)]))
    assert list(result.items()) == [("csv", second), ("csvUnixSeconds", [[1293840000, 0]])]
    # a later group that adds nothing leaves the earlier derived field in place
    result = kt.add_keepa_time_conversions(Items([("csv", first), ("csv", None)]))
    assert list(result.items()) == [("csv", None), ("csvUnixSeconds", [[T_SECONDS, 1]])]
    result = kt.add_keepa_time_conversions(Items([("lastSeen", T), ("lastSeen", "n/a")]))
    assert result == {**derived("lastSeen", "n/a", T_SECONDS, "2024-04-23T02:40:00Z")}
    assert list(result) == ["lastSeen", "lastSeenUnixSeconds", "lastSeenUnixMilliseconds", "lastSeenUtc"]


def test_same_container_twice_gives_distinct_copies(enrich):
    inner = [1, 2]
    record = {"lastSeen": T}
    result = enrich({"a": inner, "b": inner, "c": [record, record]})
    assert result["a"] == result["b"] == inner
    assert result["a"] is not result["b"]
    assert result["a"] is not inner and result["b"] is not inner
    one, two = result["c"]
    assert one == two == derived("lastSeen", T, T_SECONDS, "2024-04-23T02:40:00Z")
    assert one is not two and one is not record


@pytest.mark.parametrize(
    "value",
    [
        T,
        str(T),
        None,
        1.5,
        True,
        b"lastUpdate",
        HUGE,
        float("nan"),
        ({"lastUpdate": T},),
        {("lastUpdate", T)},
        frozenset({1}),
        types.MappingProxyType({"lastUpdate": T}),
        range(3),
        object(),
        ...,
    ],
)
def test_unwalked_values_are_returned_as_themselves(kt, value):
    assert kt.add_keepa_time_conversions(value) is value


def test_tuple_inside_a_payload_is_shared_untouched(enrich):
    held = ({"lastUpdate": T}, [T, 1])
    result = enrich({"t": held, "l": [held]})
    assert result["t"] is held and result["l"][0] is held
    assert held[0] == {"lastUpdate": T}


class SubList(list):
    pass


class SubDict(dict):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ({}, {}),
        ([], []),
        (SubList(), []),
        (SubDict(), {}),
        (SubList([1, {"lastSeen": T}]), [1, derived("lastSeen", T, T_SECONDS, "2024-04-23T02:40:00Z")]),
        (SubDict(lastSeen=T), derived("lastSeen", T, T_SECONDS, "2024-04-23T02:40:00Z")),
        (collections.OrderedDict(a=SubList([SubDict(b=1)])), {"a": [{"b": 1}]}),
        (collections.defaultdict(list, csv=[[T, 1]]), {"csv": [[T, 1]], "csvUnixSeconds": [[T_SECONDS, 1]]}),
        (collections.Counter(lastUpdate=T), derived("lastUpdate", T, T_SECONDS, "2024-04-23T02:40:00Z")),
    ],
)
def test_containers_become_new_plain_ones(enrich, value, expected):
    result = enrich(value)
    assert result == expected and result is not value
    assert type(result) is type(expected)

    def plain(node):
        if isinstance(node, list):
            assert type(node) is list
            for item in node:
                plain(item)
        elif isinstance(node, dict):
            assert type(node) is dict
            for item in node.values():
                plain(item)

    plain(result)


@pytest.mark.parametrize(
    "payload",
    [
        {"timestamp": T},
        {"TimeStamp": "7000000"},
        {"requestTime": T},
        {"lastUpdate": True},
        {"lastUpdate": "abc"},
        {"lastUpdate": -1},
        {"lastUpdate": 20000001},
        {"lastUpdate": float("nan")},
        {"lastUpdate": None},
        {"lastUpdated": T},
        {"lastUpdate": {"count": 1}},
        {"lastUpdate": [T]},
        {"lastUpdate": (T,)},
        {"x": [HUGE]},
        [HUGE],
    ],
)
def test_no_derived_fields(enrich, payload):
    result = enrich(payload)
    assert result == payload


@pytest.mark.parametrize("key", ["CSV", "Csv", " csv", "csv ", "c_sv", "c-sv", "csv\n"])
def test_only_the_exact_key_csv_gets_csv_unix_seconds(enrich, key):
    value = [[T, 1]]
    result = enrich({key: value})
    assert result == {key: value}


@pytest.mark.parametrize(
    "value",
    [
        [],
        [[]],
        [None, [T, 1, 2], [-1, 1], (T, 1)],
        ([T, 1],),
        {"a": [T, 1]},
        [T, 1],
        "x",
    ],
)
def test_csv_without_pair_series_gets_nothing(enrich, value):
    assert enrich({"csv": value}) == {"csv": value}


def test_nested_csv(enrich):
    result = enrich({"products": [{"csv": [None, [T, 1]]}], "data": {"csv": [[0, 0]]}})
    assert result == {
        "products": [{"csv": [None, [T, 1]], "csvUnixSeconds": [None, [T_SECONDS, 1]]}],
        "data": {"csv": [[0, 0]], "csvUnixSeconds": [[1293840000, 0]]},
    }


def test_calls_get_raw_values_and_values_are_walked_first(kt, enrich):
    log = []
    key_test, csv_test = kt._should_convert_scalar_key, kt._looks_like_csv

    def should(key, value):
        log.append(("key", key, value))
        return key_test(key, value)

    def looks(value):
        log.append(("csv", value))
        return csv_test(value)

    inner = {"inner": 1}
    csv = [[T, 1]]
    payload = {"outer": inner, "CSV": csv, "csv": csv}
    with patched("_should_convert_scalar_key", should), patched("_looks_like_csv", looks):
        result = enrich(payload)
    assert log == [("key", "inner", 1), ("key", "outer", inner), ("key", "CSV", csv), ("key", "csv", csv), ("csv", csv)]
    assert log[1][2] is inner and log[4][1] is csv
    assert result["csvUnixSeconds"] == [[T_SECONDS, 1]]


def test_conversions_are_called_in_order_on_the_raw_value(kt, enrich):
    log = []

    def fake(name):
        def convert(value):
            log.append((name, value))
            return name

        return convert

    raw = fresh(" 7000000 ")
    with (
        patched("keepa_minutes_to_unix_seconds", fake("s")),
        patched("keepa_minutes_to_unix_milliseconds", fake("ms")),
        patched("keepa_minutes_to_utc_iso", fake("iso")),
    ):
        result = enrich({"lastSeen": raw})
    assert log == [("s", raw), ("ms", raw), ("iso", raw)]
    assert all(value is raw for _, value in log)
    assert result == {
        "lastSeen": raw,
        "lastSeenUnixSeconds": "s",
        "lastSeenUnixMilliseconds": "ms",
        "lastSeenUtc": "iso",
    }


class Formatted:
    def __format__(self, format_spec):
        assert format_spec == ""
        return "F"


def test_derived_names_of_keys_that_are_not_str(kt):
    # only a replaced key test lets such keys through; the name is format(key, "")
    key = Formatted()
    with patched("_should_convert_scalar_key", lambda k, v: 1):
        result = kt.add_keepa_time_conversions({5: T, key: 0})
    assert list(result) == [
        5,
        "5UnixSeconds",
        "5UnixMilliseconds",
        "5Utc",
        key,
        "FUnixSeconds",
        "FUnixMilliseconds",
        "FUtc",
    ]
    assert result["FUtc"] == "2011-01-01T00:00:00Z"


def test_truth_of_the_key_and_csv_tests(kt, enrich):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with patched("_should_convert_scalar_key", lambda k, v: []):
        assert enrich({"lastSeen": T}) == {"lastSeen": T}
    with patched("_should_convert_scalar_key", lambda k, v: Bad()):
        with pytest.raises(ZeroDivisionError):
            enrich({"a": 1})
    with patched("_looks_like_csv", lambda v: ""):
        assert enrich({"csv": [[T, 1]]}) == {"csv": [[T, 1]]}
    with patched("_looks_like_csv", lambda v: Bad()):
        with pytest.raises(ZeroDivisionError):
            enrich({"csv": [[T, 1]]})


@pytest.mark.parametrize(
    "value, expected",
    [
        (([T, 1], None), [[T_SECONDS, 1], None]),
        ("ab", ["a", "b"]),
        ({"k": 1}, ["k"]),
        (SubList([[T, 1]]), [[T_SECONDS, 1]]),
        (5, TypeError),
    ],
)
def test_csv_value_elements_are_all_converted(kt, enrich, value, expected):
    # with the csv test replaced, whatever the value yields goes through the conversion
    with patched("_looks_like_csv", lambda v: True):
        if expected is TypeError:
            with pytest.raises(TypeError, match="^'int' object is not iterable$"):
                enrich({"csv": value})
        else:
            assert enrich({"csv": value})["csvUnixSeconds"] == expected


def test_key_that_is_not_exactly_str_fails_the_whole_call(enrich):
    with pytest.raises(TypeError) as info:
        enrich({"lastUpdate": T, "a": [{"b": {"ok": 1, 5: "x"}}]})
    assert str(info.value) == "Argument 'key' has incorrect type (expected str, got int)"
    # the first entry is the helper's own frame
    assert tb_names(info)[2:] == [entry("add_keepa_time_conversions")] * 4 + [entry("_should_convert_scalar_key")]
    with pytest.raises(TypeError, match=r"\(expected str, got MyStr\)\. Subclasses"):
        enrich([{MyStr("lastUpdate"): T}])
    for key in (None, b"csv", ("csv",), 1.5):
        with pytest.raises(TypeError, match="^Argument 'key' has incorrect type"):
            enrich({key: [[T, 1]]})


def test_entry_value_is_walked_before_its_key_is_refused(enrich):
    with pytest.raises(OverflowError):
        enrich({5: {"count": HUGE}})


@pytest.mark.parametrize(
    "payload",
    [
        {"count": HUGE},
        {"lastUpdate": T, "deep": [[{"timestamp": HUGE}]]},
        {"csv": [[HUGE, 1]]},
        {"csv": [[T, 1, HUGE, 2]]},
    ],
)
def test_huge_int_fails_the_whole_call(enrich, payload):
    with pytest.raises(OverflowError):
        enrich(payload)


def test_errors_of_callees_end_the_call(kt, enrich):
    def broken(value):
        raise KeyError("iso")

    with patched("keepa_minutes_to_utc_iso", broken):
        with pytest.raises(KeyError) as info:
            enrich({"a": [{"lastSeen": T}]})
    assert tb_names(info)[2:] == [entry("add_keepa_time_conversions")] * 3 + ["broken"]
    with patched("_convert_pair_series"):
        with pytest.raises(NameError, match="^name '_convert_pair_series' is not defined$"):
            enrich({"csv": [[T, 1]]})
        assert enrich({"csv": [[]]}) == {"csv": [[]]}


# --- changes to the payload or the module during a walk --------------------------------


class Mutator:
    """A value read through its __str__, which first changes a container."""

    def __init__(self, change, text="7000000"):
        self.change, self.text, self.target = change, text, None

    def __str__(self):
        self.change(self.target)
        return self.text


class ChangesOnItems(dict):
    """A dict whose items(), once called, changes the given list."""

    def __init__(self, target, change):
        super().__init__()
        self.target, self.change = target, change

    def items(self):
        self.change(self.target)
        return super().items()


class Draining(list):
    """A list subclass whose iterator empties it."""

    def __iter__(self):
        while list.__len__(self):
            yield self.pop(0)


def shrink(target):
    if len(target) > 1:
        target.pop()


def grow(target):
    if len(target) < 5:
        target.append("x")


def clear(target):
    target.clear()


def add_key(target):
    target["added"] = 1


def drop_key(target):
    target.pop("a", None)


class Case(typing.NamedTuple):
    """A call whose input changes while it runs: the input, the outcome, the
    input as it is left, and a global replaced for the call (name, value)."""

    payload: object
    want: tuple
    left: object
    replaced: tuple = ()
    function: str = "add_keepa_time_conversions"
    leaves_shared: bool = False  # the result's leaves are the input's, index for index


def key_test_changes(template, when, change, want, left):
    """The key test, when it meets the key `when`, changes the payload."""

    def make(kt):
        payload, key_test = copy.deepcopy(template), kt._should_convert_scalar_key

        def should(key, value):
            if key == when:
                change(payload)
            return key_test(key, value)

        return Case(payload, want, left, ("_should_convert_scalar_key", should))

    return make


def walk_step_changes(template, change, want):
    """The first recursive call of the walk changes the payload."""

    def make(kt):
        payload, walk, done = copy.deepcopy(template), kt.add_keepa_time_conversions, []

        def step(value):
            if not done:
                done.append(1)
                change(payload)
            return walk(value)

        return Case(payload, want, ANY, ("add_keepa_time_conversions", step))

    return make


def child_items_change(change, want):
    """A dict among the leaves of a list changes the list from its items()."""

    def make(kt):
        payload = [1, "a", None, 3, 4]
        payload[2] = ChangesOnItems(payload, change)
        return Case(payload, want, ANY, leaves_shared=True)

    return make


def text_changes_list(change, tail, left):
    """A time value's __str__ changes the list being walked; it runs four
    times: the key test, then seconds, milliseconds and the ISO string."""

    def make(kt):
        item = Mutator(change)
        payload = [{"lastUpdate": item}, "a", "b"]
        item.target = payload
        record = derived("lastUpdate", item, T_SECONDS, T_ISO)
        return Case(payload, ("ok", [record] + tail), [{"lastUpdate": item}, "a", "b", "x", "x"][:left])

    return make


def text_changes_dict(cls, change, left):
    """A time value's __str__ changes the size of the dict being walked."""

    def make(kt):
        item = Mutator(change)
        payload = cls(a=1, lastUpdate=item, z=3)
        item.target = payload
        return Case(payload, CHANGED_SIZE, {**left, "lastUpdate": item, "z": 3})

    return make


def csv_text_clears_csv(kt):
    # the csv field reads the raw value up to its current length
    csv = [[T, 1, None, 2], None, [T, 1]]
    first = csv[0]
    first[2] = Mutator(clear, "x")
    first[2].target = csv
    return Case(
        {"csv": csv},
        ("ok", {"csv": [[T, 1, first[2], 2], None, [T, 1]], "csvUnixSeconds": [[T_SECONDS, 1, first[2], 2]]}),
        {"csv": []},
    )


def csv_text_clears_series(kt):
    # the walked copy was taken before the change; the conversion stops where
    # the series now ends
    item = Mutator(clear, "7000060")
    series = [T, 1, item, 2, T, 3]
    item.target = series
    return Case(
        {"csv": [series]},
        ("ok", {"csv": [[T, 1, item, 2, T, 3]], "csvUnixSeconds": [[T_SECONDS, 1, T_SECONDS + 3600]]}),
        {"csv": [[]]},
    )


def draining(items, want, function="add_keepa_time_conversions"):
    def make(kt):
        return Case(Draining(items), ("ok", want), [], function=function)

    return make


class _Any:
    def __eq__(self, other):
        return True


ANY = _Any()  # the input as it is left is not checked
DictSub = type("DictSub", (dict,), {})
CHANGED_SIZE = err(RuntimeError, "dictionary changed size during iteration")

# The walk reads an exact list by index against its current length, so the
# copy follows the list as it changes; an exact dict or a subclass's items()
# refuses a change of size, also at the step that finds no further entry.
CHANGES = {
    "dict grows at its first key": key_test_changes(
        {"a": 1, "b": 2}, "a", lambda p: p.__setitem__("c", 3), CHANGED_SIZE, {"a": 1, "b": 2, "c": 3}
    ),
    "dict grows at its last key": key_test_changes(
        {"a": 1, "b": 2}, "b", lambda p: p.__setitem__("c", 3), CHANGED_SIZE, {"a": 1, "b": 2, "c": 3}
    ),
    "dict shrinks at its first key": key_test_changes(
        {"a": 1, "b": 2}, "a", lambda p: p.pop("a"), CHANGED_SIZE, {"b": 2}
    ),
    "dict shrinks at its last key": key_test_changes(
        {"a": 1, "b": 2}, "b", lambda p: p.pop("a"), CHANGED_SIZE, {"b": 2}
    ),
    # a value replaced in place is read as it then is
    "dict value replaced in place": key_test_changes(
        {"a": 1, "lastSeen": "x"},
        "a",
        lambda p: p.__setitem__("lastSeen", 0),
        ("ok", {"a": 1, **derived("lastSeen", 0, 1293840000, "2011-01-01T00:00:00Z")}),
        {"a": 1, "lastSeen": 0},
    ),
    **{
        f"{cls.__name__} {change.__name__} by a value's text": text_changes_dict(cls, change, left)
        for cls in (dict, DictSub)
        for change, left in ((add_key, {"a": 1, "added": 1}), (drop_key, {}))
    },
    "list grows before its next element": walk_step_changes([1, 2], lambda p: p.append(3), ("ok", [1, 2, 3])),
    "list cleared while its first element is walked": walk_step_changes(
        [[1], [2], [3]], lambda p: p.clear(), ("ok", [[1]])
    ),
    "list loses the element being walked": walk_step_changes(
        [{"a": [1]}, 2], lambda p: p.__delitem__(0), ("ok", [{"a": [1]}])
    ),
    # between runs of leaves: the later leaves are read to the new end, and
    # not past it; a leaf turned container is copied
    "list extended by a child's items()": child_items_change(
        lambda p: p.extend([5, "b"]), ("ok", [1, "a", {}, 3, 4, 5, "b"])
    ),
    "list cut by a child's items()": child_items_change(lambda p: p.__delitem__(slice(3, None)), ("ok", [1, "a", {}])),
    "list leaf turned container by a child's items()": child_items_change(
        lambda p: p.__setitem__(4, [T, 1]), ("ok", [1, "a", {}, 3, [T, 1]])
    ),
    "list shrunk by a value's text": text_changes_list(shrink, [], 1),  # "a" and "b" gone before they are reached
    "list grown by a value's text": text_changes_list(grow, ["a", "b", "x", "x"], 5),  # the added ones are walked too
    "list cleared by a value's text": text_changes_list(clear, [], 0),
    "csv value cleared by a time position's text": csv_text_clears_csv,
    "csv series cleared by a time position's text": csv_text_clears_series,
    "list subclass whose iterator empties it": draining(
        [{"lastSeen": T}, [T, 1], "x"], [derived("lastSeen", T, T_SECONDS, T_ISO), [T, 1], "x"]
    ),
    "csv test of a list subclass whose iterator empties it": draining([[T, 1]], True, "_looks_like_csv"),
    "pair conversion of a list subclass whose iterator empties it": draining(
        [T, 1, T, 2], [T_SECONDS, 1, T_SECONDS, 2], "_convert_pair_series"
    ),
}


def run_change(kt, case):
    call = CHANGES[case](kt)
    function = getattr(kt, call.function)
    with patched(*call.replaced) if call.replaced else contextlib.nullcontext():
        got = outcome(function, call.payload)
    assert same_outcome(got, call.want), got
    if got[0] == "ok" and isinstance(got[1], dict):
        assert list(got[1]) == list(call.want[1])
    assert call.payload == call.left
    if call.leaves_shared:
        for item, out in zip(call.payload, got[1]):
            if isinstance(item, (list, dict)):
                assert out is not item and type(out) in (list, dict)
            else:
                assert out is item


@pytest.mark.parametrize("case", list(CHANGES))
def test_input_changed_during_the_call(kt, case):
    run_change(kt, case)


@pytest.mark.extension_only  # the model's frames fill the interpreter's free lists for a while
@pytest.mark.parametrize("case", list(CHANGES))
def test_input_changed_during_the_call_leaks_nothing(kt, case):
    assert_no_leak(lambda: run_change(kt, case))


@pytest.mark.extension_only  # the model walks an exact dict with the dict's own
# iterator, which also refuses a key replaced by another at the same size
def test_dict_keeping_its_size_mid_walk_is_read_as_it_is(kt):
    def swap_key(target):
        target.pop("a", None)
        target["b"] = 2

    item = Mutator(swap_key)
    payload = {"a": 1, "lastUpdate": item}
    item.target = payload
    result = kt.add_keepa_time_conversions(payload)
    assert list(result) == [
        "a",
        "lastUpdate",
        "lastUpdateUnixSeconds",
        "lastUpdateUnixMilliseconds",
        "lastUpdateUtc",
        "b",
    ]


def test_global_replaced_mid_walk_counts_from_the_next_call(kt):
    key_test = kt._should_convert_scalar_key

    def should(key, value):
        if key == "a":
            kt.keepa_minutes_to_unix_milliseconds = lambda v: "replaced"
            kt.add_keepa_time_conversions = lambda v: "walked"
        return key_test(key, value)

    walk = kt.add_keepa_time_conversions
    payload = {"b": [1], "a": {"x": [2]}, "lastSeen": T, "c": [3]}
    with (
        patched("keepa_minutes_to_unix_milliseconds", kt.keepa_minutes_to_unix_milliseconds),
        patched("add_keepa_time_conversions", walk),
        patched("_should_convert_scalar_key", should),
    ):
        result = walk(payload)
    # the key test still gets the raw value, not what the replaced walk gave
    assert result == {
        "b": [1],
        "a": {"x": [2]},
        "lastSeen": "walked",
        "lastSeenUnixSeconds": T_SECONDS,
        "lastSeenUnixMilliseconds": "replaced",
        "lastSeenUtc": "2024-04-23T02:40:00Z",
        "c": "walked",
    }
    assert walk({"lastSeen": T})["lastSeenUnixMilliseconds"] == T_SECONDS * 1000


# --- dict subclasses with their own items() -------------------------------------------------


def entries_then(exc):
    yield ("a", 1)
    raise exc


@pytest.mark.parametrize(
    "entries, expected",
    [
        ([("other", T)], {"other": T}),
        ([("lastSeen", 0)], derived("lastSeen", 0, 1293840000, "2011-01-01T00:00:00Z")),
        ([["csv", [[T, 1]]]], {"csv": [[T, 1]], "csvUnixSeconds": [[T_SECONDS, 1]]}),
        (anew(lambda: (e for e in [("a", 1), ["b", 2]])), {"a": 1, "b": 2}),
        (anew(lambda: ["ab", iter(["c", [3]])]), {"a": "b", "c": [3]}),
        ({("a", 1): None}, {"a": 1}),
        ([], {}),
    ],
)
def test_overridden_items_are_honoured(kt, entries, expected):
    data = {"lastUpdate": T}
    payload = Items(entries, data)
    result = kt.add_keepa_time_conversions(payload)
    assert result == expected and type(result) is dict
    assert dict.items(payload) == data.items()


class OwnIterError:
    """An iterable entry whose iteration fails with its own TypeError."""

    def __iter__(self):
        raise TypeError("own iteration error")


class NonIterator:
    def __iter__(self):
        return 5


def iter_error(obj):
    """The interpreter's own message for iter(obj) (3.15 reworded it)."""
    try:
        iter(obj)
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{obj!r} is iterable")


@pytest.mark.parametrize(
    "entries, exc, message",
    [
        (LookupError("no items"), LookupError, "^no items$"),
        (5, TypeError, None),
        ([5], TypeError, "^'int' object is not iterable$"),
        ([None], TypeError, "^'NoneType' object is not iterable$"),
        ([OwnIterError()], TypeError, "^own iteration error$"),
        ([NonIterator()], TypeError, f"^{re.escape(iter_error(NonIterator()))}$"),
        ([("a", 1, 2)], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([["a", 1, 2]], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([("a", 1), "abc"], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([("a",)], ValueError, "^need more than 1 value to unpack$"),
        ([["a"]], ValueError, "^need more than 1 value to unpack$"),
        ([()], ValueError, "^need more than 0 values to unpack$"),
        ([""], ValueError, "^need more than 0 values to unpack$"),
        (anew(lambda: entries_then(ArithmeticError("midway"))), ArithmeticError, "^midway$"),
        (anew(lambda: [iter(entries_then(ZeroDivisionError("inside")))]), ZeroDivisionError, "^inside$"),
        ([(5, 1)], TypeError, r"^Argument 'key' has incorrect type \(expected str, got int\)$"),
    ],
)
def test_odd_items_fail_the_call(kt, entries, exc, message):
    payload = Items(entries, {"lastUpdate": T})
    with pytest.raises(exc, match=message) as info:
        kt.add_keepa_time_conversions([payload])
    assert tb_names(info)[1:3] == [entry("add_keepa_time_conversions")] * 2
    assert dict.items(payload) == {"lastUpdate": T}.items()


# --- nesting depth ---------------------------------------------------------------------------


def test_too_deep_nesting_raises_recursion_error():
    out = run_python("""
        import zelvik.keepa.time as kt

        def outcome(payload):
            try:
                kt.add_keepa_time_conversions(payload)
            except RecursionError:
                return "RecursionError"
            return "returned"

        deep_list = []
        for _ in range(100000):
            deep_list = [deep_list]
        deep_dict = {}
        for _ in range(100000):
            deep_dict = {"k": deep_dict}
        mixed = {"lastSeen": 7000000}
        for i in range(100000):
            mixed = [mixed] if i % 2 else {"csv": mixed}
        looped = []
        looped.append(looped)
        looped_dict = {}
        looped_dict["self"] = [looped_dict]
        for payload in (deep_list, deep_dict, mixed, looped, looped_dict):
            print(outcome(payload))
        # the interpreter is still in order afterwards
        print(kt.add_keepa_time_conversions({"lastSeen": 0})["lastSeenUtc"])
    """)
    assert out.split() == ["RecursionError"] * 5 + ["2011-01-01T00:00:00Z"]


def test_deep_payload_within_the_default_limit():
    out = run_python("""
        import sys
        import zelvik.keepa.time as kt

        def build():
            payload = {"lastSeen": 7000000, "csv": [[7000000, 1]]}
            for i in range(500):
                payload = [payload] if i % 2 else {"k": payload}
            return payload

        payload = build()
        assert sys.getrecursionlimit() == 1000
        result = kt.add_keepa_time_conversions(payload)
        assert payload == build()
        node = result
        for i in reversed(range(500)):
            node = node[0] if i % 2 else node["k"]
        print(node["lastSeenUtc"], node["csvUnixSeconds"])
    """)
    assert out.split() == ["2024-04-23T02:40:00Z", "[[1713840000,", "1]]"]
