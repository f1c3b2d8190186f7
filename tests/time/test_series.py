"""Recognising pair series and csv lists, and converting pair series."""

import pytest

from support import anew, tb_names
from support.namespace import entry, patched

HUGE = 10**400


def seconds(minutes):
    return int((minutes + 21564000) * 60)


class Sub(list):
    pass


class StrRaises:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class Faked(list):
    """A list subclass whose length, indexing or iteration says something else."""

    def __init__(self, items, length=None, first=None, iterate=None):
        super().__init__(items)
        self.length, self.first, self.iterate = length, first, iterate

    def __len__(self):
        if self.length is None:
            return super().__len__()
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length.pop(0) if isinstance(self.length, list) else self.length

    def __getitem__(self, index):
        if self.first is None:
            return super().__getitem__(index)
        if isinstance(self.first, BaseException):
            raise self.first
        return self.first

    def __iter__(self):
        if self.iterate is None:
            return super().__iter__()
        if isinstance(self.iterate, BaseException):
            raise self.iterate
        return iter(self.iterate)


def then_raise(*items):
    yield from items
    raise AssertionError("read past the first pair series")


# --- _looks_like_pair_series --------------------------------------------------------

PAIR_CASES = [
    ([7000000, 1], True),
    ([0, 0], True),
    ([20000000, 0], True),
    (["7000000", 1], True),
    ([" 7000000.5 ", 1], True),
    ([7000000, None, None, None], True),
    ([7000000, HUGE], True),
    ([7000000, 1, -1, "x"], True),
    (Sub([7000000, 1]), True),
    ([], False),
    ([7000000], False),
    ([7000000, 1, 2], False),
    ((7000000, 1), False),
    ([-1, 1], False),
    ([20000000.5, 0], False),
    ([20000001, 0], False),
    ([True, 1], False),
    (["", 1], False),
    ([None, 1], False),
    ([[7000000], 1], False),
    ("70", False),
    ({0: 7000000, 1: 1}, False),
    ({7000000, 1}, False),
    (None, False),
    (7000000, False),
    # the subclass's own length and indexing are what count
    (Faked([7000000], length=2), True),
    (Faked([7000000, 1], length=3), False),
    (Faked([7000000, 1], length=1), False),
    (Faked([7000000, 1], first=-1), False),
    (Faked([-1, 1], first=7000000), True),
    # the length is read twice: first for the minimum, then for evenness
    (anew(lambda: Faked([7000000, 1], length=[2, 3])), False),
    (anew(lambda: Faked([7000000, 1, 2], length=[3, 4])), True),
]


@pytest.mark.parametrize("value, expected", PAIR_CASES)
def test_pair_series(kt, value, expected):
    assert kt._looks_like_pair_series(value) is expected


def test_pair_series_asks_the_minute_test_about_the_first_element_only(kt):
    calls = []
    answer = object()

    def minute(value):
        calls.append(value)
        return answer

    first = object()
    with patched("_is_keepa_minute_value", minute):
        # the answer comes back as the very object, not made a bool
        assert kt._looks_like_pair_series([first, 1, 2, 3]) is answer
        # shape failures never ask
        assert kt._looks_like_pair_series([first, 1, 2]) is False
        assert kt._looks_like_pair_series((first, 1)) is False
    assert calls == [first]
    with patched("_is_keepa_minute_value"):
        with pytest.raises(NameError, match="^name '_is_keepa_minute_value' is not defined$"):
            kt._looks_like_pair_series([1, 2])
        assert kt._looks_like_pair_series([1]) is False


@pytest.mark.parametrize(
    "value, exc",
    [
        ([HUGE, 1], OverflowError),
        (Faked([7000000, 1], length=LookupError("len")), LookupError),
        (Faked([7000000, 1], first=KeyError("item")), KeyError),
        ([StrRaises(RuntimeError("text")), 1], RuntimeError),
    ],
)
def test_pair_series_errors_propagate(kt, value, exc):
    with pytest.raises(exc) as info:
        kt._looks_like_pair_series(value)
    assert tb_names(info)[1] == entry("_looks_like_pair_series")


def test_pair_series_overflow_traceback(kt):
    with pytest.raises(OverflowError) as info:
        kt._looks_like_pair_series([HUGE, 1])
    assert tb_names(info)[1:] == [
        entry("_looks_like_pair_series"),
        entry("_is_keepa_minute_value"),
        entry("_parse_keepa_time"),
    ]


# --- _looks_like_csv ------------------------------------------------------------------

CSV_CASES = [
    ([], False),
    ([[]], False),
    ([None, [7000000, 1]], True),
    ([[25000000, 1], [0, 5]], True),
    ([[7000000, 1, 2]], False),
    (([7000000, 1],), False),
    ({"a": [7000000, 1]}, False),
    ([7000000, 1], False),
    ([(7000000, 1), "7000000", {"x": [7000000, 1]}], False),
    ([None, 3, {}, [], [1], [-1, 1]], False),
    ([[7000000, 1], [HUGE, 1]], True),
    ([[7000000, 1], [StrRaises(RuntimeError("never read")), 1]], True),
    ([[], Sub([0, 0])], True),
    (Sub([None, [7000000, 1]]), True),
    ("[[7000000, 1]]", False),
    (None, False),
    # a subclass is iterated through its own iterator
    (Faked([], iterate=[[7000000, 1]]), True),
    (Faked([[7000000, 1]], iterate=[]), False),
    (anew(lambda: Faked([[7000000, 1]], iterate=then_raise([7000000, 1]))), True),
]


@pytest.mark.parametrize("value, expected", CSV_CASES)
def test_csv(kt, value, expected):
    assert kt._looks_like_csv(value) is expected


@pytest.mark.parametrize(
    "value, exc",
    [
        ([[HUGE, 1], [7000000, 1]], OverflowError),
        ([None, [StrRaises(KeyError("first")), 1], [7000000, 1]], KeyError),
        (Faked([[7000000, 1]], iterate=LookupError("no iteration")), LookupError),
        ([Faked([7000000, 1], length=ArithmeticError("len"))], ArithmeticError),
    ],
)
def test_csv_errors_propagate(kt, value, exc):
    with pytest.raises(exc) as info:
        kt._looks_like_csv(value)
    assert tb_names(info)[1] == entry("_looks_like_csv")


def test_csv_iterator_raising_midway_propagates(kt):
    def elements():
        yield [1]
        raise ZeroDivisionError("midway")

    with pytest.raises(ZeroDivisionError):
        kt._looks_like_csv(Faked([[7000000, 1]], iterate=elements()))


def test_csv_stops_at_the_first_pair_series(kt):
    calls = []

    def pair(value):
        calls.append(value)
        return value == "yes"

    elements = ["no", "yes", "never"]
    with patched("_looks_like_pair_series", pair):
        assert kt._looks_like_csv(elements) is True
    assert calls == ["no", "yes"]


def test_csv_tests_truth_and_answers_a_bool(kt):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with patched("_looks_like_pair_series", lambda value: value):
        assert kt._looks_like_csv([0, "", "x"]) is True
        assert kt._looks_like_csv([0, "", []]) is False
        with pytest.raises(ZeroDivisionError):
            kt._looks_like_csv([0, Bad(), 1])


def test_csv_looks_the_pair_test_up_for_every_element(kt):
    calls = []

    def second(value):
        calls.append(("second", value))
        return True

    def first(value):
        calls.append(("first", value))
        kt._looks_like_pair_series = second
        return False

    with patched("_looks_like_pair_series", first):
        assert kt._looks_like_csv([1, 2, 3]) is True
    assert calls == [("first", 1), ("second", 2)]


class Grow:
    """A time value that changes the list holding it when its text is taken."""

    def __init__(self, target, change):
        self.target, self.change, self.done = target, change, False

    def __str__(self):
        if not self.done:
            self.done = True
            self.change(self.target)
        return "not a number"


def test_csv_reads_a_growing_list_to_its_current_length(kt):
    csv = []
    csv.append([Grow(csv, lambda t: t.append([7000000, 1])), 1])
    assert kt._looks_like_csv(csv) is True
    assert len(csv) == 2


def test_csv_reads_a_shrinking_list_to_its_current_length(kt):
    csv = [None, None, [7000000, 1]]
    csv[0] = [Grow(csv, lambda t: t.clear()), 1]
    assert kt._looks_like_csv(csv) is False
    assert csv == []


# --- _convert_pair_series ---------------------------------------------------------------


def test_worked_example(kt):
    series = [7000000, 1999, 7000060.5, -1, " 7000120 ", 2599, -1, 2499, 20000001, 3000]
    before = list(series)
    result = kt._convert_pair_series(series)
    assert type(result) is list and result is not series
    assert result == [1713840000, 1999, 1713843630, -1, 1713847200, 2599, -1, 2499, 20000001, 3000]
    assert all(type(result[i]) is int for i in (0, 2, 4))
    for i in (1, 3, 5, 6, 7, 8, 9):
        assert result[i] is series[i]
    assert series == before and all(a is b for a, b in zip(series, before))


@pytest.mark.parametrize(
    "value",
    [
        None,
        (7000000, 1),
        {0: 7000000, 1: 1},
        [],
        [7000000],
        [7000000, 1, 7000060],
        [25000000, 1],
        [-1, 1],
        [True, 1],
        [None, 1],
        ["n/a", 1],
        "7000000",
        7000000,
        Faked([7000000, 1], length=3),
    ],
)
def test_not_a_pair_series_comes_back_as_itself(kt, value):
    assert kt._convert_pair_series(value) is value


@pytest.mark.parametrize(
    "series, expected",
    [
        ([0, 0], [1293840000, 0]),
        ([20000000, 0], [2493840000, 0]),
        ([7000000, 7000000], [1713840000, 7000000]),
        (["7000000", "x"], [1713840000, "x"]),
        ([7000000, HUGE], [1713840000, HUGE]),
        (
            [7000000, 1, True, 2, None, 3, "n/a", 4, -1, 5, 20000001, 6, 7000060, 7, [7000000], 8],
            [1713840000, 1, True, 2, None, 3, "n/a", 4, -1, 5, 20000001, 6, seconds(7000060), 7, [7000000], 8],
        ),
        ([7000000, 1, 0.999, 2, "1e3", 3], [1713840000, 1, 1293840059, 2, 1293900000, 3]),
        ([7000000, None, None, None], [1713840000, None, None, None]),
    ],
)
def test_conversion(kt, series, expected):
    result = kt._convert_pair_series(series)
    assert result == expected and len(result) == len(series)
    for index, (item, out) in enumerate(zip(series, result)):
        if index % 2 == 0 and kt._is_keepa_minute_value(item):
            assert type(out) is int
        else:
            assert out is item


def test_subclass_gives_a_plain_list_through_its_own_iterator(kt):
    series = Sub([7000000, 1])
    result = kt._convert_pair_series(series)
    assert type(result) is list and result == [1713840000, 1]
    assert type(series) is Sub and series == [7000000, 1]
    # the pass takes what the subclass's iterator yields, length and all
    faked = Faked([7000000, 1], iterate=[7000000, 1, 7000060, 2, -1])
    assert kt._convert_pair_series(faked) == [1713840000, 1, seconds(7000060), 2, -1]


def test_grows_while_converted(kt):
    series = [7000000, 1]
    series.append(Grow(series, lambda t: t.extend([7000060, 3])))
    series.append(2)
    result = kt._convert_pair_series(series)
    assert len(result) == len(series) == 6
    assert result[:2] == [1713840000, 1] and result[2] is series[2]
    assert result[3:] == [2, seconds(7000060), 3]


def test_shrinks_while_converted(kt):
    series = [7000000, 1, None, 2, 7000060, 3]
    series[2] = Grow(series, lambda t: t.__delitem__(slice(3, None)))
    result = kt._convert_pair_series(series)
    assert result == [1713840000, 1, series[2]] and len(series) == 3


class Flip:
    """Reads as a Keepa time once, then its text fails."""

    def __init__(self, exc):
        self.exc, self.calls = exc, 0

    def __str__(self):
        self.calls += 1
        if self.calls > 1:
            raise self.exc
        return "7000000"


@pytest.mark.parametrize(
    "exc, where",
    [
        (RuntimeError("text"), 2),
        (KeyError("text"), 2),
        (MemoryError("text"), 0),
    ],
)
def test_str_raising_at_a_time_position_propagates(kt, exc, where):
    series = [7000000, 1, 7000060, 2]
    series[where] = StrRaises(exc)
    with pytest.raises(type(exc)) as info:
        kt._convert_pair_series(series)
    assert info.value is exc


def test_str_raising_type_or_value_error_keeps_the_item(kt):
    bad_value, bad_type = StrRaises(ValueError()), StrRaises(TypeError())
    series = [7000000, StrRaises(RuntimeError()), bad_value, 2, bad_type, 3]
    result = kt._convert_pair_series(series)
    assert result[0] == 1713840000
    assert all(result[i] is series[i] for i in range(1, 6))


def test_conversion_errors_are_not_caught(kt):
    # the minute test accepts the item, the conversion then fails on it
    flip = Flip(ValueError("second read"))
    with pytest.raises(ValueError, match="^second read$") as info:
        kt._convert_pair_series([7000000, 1, flip, 2])
    assert tb_names(info)[1:3] == [entry("_convert_pair_series"), entry("keepa_minutes_to_unix_seconds")]


def test_overflow(kt):
    with pytest.raises(OverflowError) as info:
        kt._convert_pair_series([HUGE, 1])
    assert tb_names(info)[1:] == [
        entry("_convert_pair_series"),
        entry("_looks_like_pair_series"),
        entry("_is_keepa_minute_value"),
        entry("_parse_keepa_time"),
    ]
    with pytest.raises(OverflowError) as info:
        kt._convert_pair_series([7000000, 1, HUGE, 2])
    assert tb_names(info)[1:] == [
        entry("_convert_pair_series"),
        entry("_is_keepa_minute_value"),
        entry("_parse_keepa_time"),
    ]


def test_iterator_errors_propagate(kt):
    with pytest.raises(LookupError):
        kt._convert_pair_series(Faked([7000000, 1], iterate=LookupError("no iteration")))

    def items():
        yield 7000000
        raise ZeroDivisionError("midway")

    with pytest.raises(ZeroDivisionError):
        kt._convert_pair_series(Faked([7000000, 1], iterate=items()))


def test_callees_are_looked_up_and_called_as_described(kt):
    log = []

    def minute(value):
        log.append(("minute", value))
        return value != "skip"

    def to_seconds(value):
        log.append(("seconds", value))
        return f"s{value}"

    series = ["a", "b", "skip", "d", "e", "f"]
    with patched("_is_keepa_minute_value", minute), patched("keepa_minutes_to_unix_seconds", to_seconds):
        assert kt._convert_pair_series(series) == ["sa", "b", "skip", "d", "se", "f"]
    # the first element is asked twice: by the pair test and by the pass
    assert log == [
        ("minute", "a"),
        ("minute", "a"),
        ("seconds", "a"),
        ("minute", "skip"),
        ("minute", "e"),
        ("seconds", "e"),
    ]

    with patched("_looks_like_pair_series", lambda value: []):
        probe = [7000000, 1]
        assert kt._convert_pair_series(probe) is probe
    with patched("_looks_like_pair_series", lambda value: "yes"):
        assert kt._convert_pair_series([1, 2, 3]) == [seconds(1), 2, seconds(3)]
        assert kt._convert_pair_series([30000000]) == [30000000]
    with patched("keepa_minutes_to_unix_seconds"):
        with pytest.raises(NameError, match="^name 'keepa_minutes_to_unix_seconds' is not defined$"):
            kt._convert_pair_series([7000000, 1])
        assert kt._convert_pair_series([-1, 1]) == [-1, 1]
