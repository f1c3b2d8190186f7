"""zelvik.keepa.locate_failure and format_path: where an enrichment failed."""

import subprocess
import sys

import pytest

import zelvik.keepa.time as kt
from zelvik.keepa import format_path, locate_failure

HUGE = 10**400  # too large for a double: the walk refuses it


@pytest.mark.parametrize(
    "payload, path",
    [
        ({"a": 1, "b": [{"c": 2}, {"lastSeen": HUGE}]}, ("b", 1, "lastSeen")),
        # The walk enriches a value before it tests the entry: inside wins.
        ({"x": HUGE, "lastUpdate": [HUGE]}, ("x",)),
        ({"csv": [[HUGE, 1]]}, ("csv", 0, 0)),
        ({"csv": [None, [7000000, 1, 7000060, 2, HUGE, 3]]}, ("csv", 1, 4)),
        ([[{"n": 1}], [{"n": HUGE}]], (1, 0, "n")),
        ({"ok": 1, 7: "int key"}, (7,)),
    ],
    ids=["nested", "value-before-entry", "csv-time", "csv-later-pair", "list", "int-key"],
)
def test_failure_is_located_while_the_module_raises_it_plainly(payload, path):
    with pytest.raises(Exception) as caught:
        kt.add_keepa_time_conversions(payload)
    found = locate_failure(payload)
    assert found is not None
    assert found[0] == path
    assert type(found[1]) is caught.type and str(found[1]) == str(caught.value)


def test_a_payload_that_enriches_has_no_failure():
    payload = {"lastSeen": 7000000, "csv": [[7000000, 1]]}
    assert locate_failure(payload) is None
    assert payload == {"lastSeen": 7000000, "csv": [[7000000, 1]]}


def test_too_deep_a_payload_is_refused_as_a_whole():
    payload = []
    for _ in range(100000):
        payload = [payload]
    path, error = locate_failure(payload)
    assert path == () and isinstance(error, RecursionError)


@pytest.mark.parametrize(
    "path, text",
    [
        (("products", 3, "offers", 0, "lastSeen"), "products[3].offers[0].lastSeen"),
        ((1, "n"), "[1].n"),
        (("tracking since", "deep"), '["tracking since"].deep'),
        (("a", "x-y", 7), 'a["x-y"][7]'),
        ((), ""),
    ],
)
def test_format_path(path, text):
    assert format_path(path) == text


def test_importing_the_package_loads_no_extension():
    # The extension's loading stays the interpreter's own business until
    # zelvik.keepa.time itself, or the locator, is used.
    code = "import sys, zelvik.keepa; print('zelvik.keepa.time' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "False\n"), result.stderr
