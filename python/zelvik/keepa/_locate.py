"""Where in a payload the enrichment fails.

``add_keepa_time_conversions`` raises its exceptions as the conversions make
them (``OverflowError: int too large to convert to float``), without the
place.  ``locate_failure`` finds the place afterwards, by enriching parts of
the payload on their own; nothing here runs while the payload is fine.
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any, Union

PathStep = Union[str, int]


def locate_failure(payload: Any) -> tuple[tuple[PathStep, ...], Exception] | None:
    """Where the enrichment of ``payload`` fails, and the exception it raises.

    Returns None when ``add_keepa_time_conversions(payload)`` succeeds;
    otherwise ``(path, exception)``: the keys and indexes down to the value
    or entry that was refused (``("products", 1, "offers", 0, "lastSeen")``)
    and the exception that the whole payload raised.  The path is empty when
    the payload is refused as a whole, as for a ``RecursionError`` on too deep
    a nesting.  The payload is not changed; the enrichment runs a few times
    per level of nesting, so this is for the failure path only.
    """
    try:
        _enrich(payload)
    except RecursionError as exc:
        return (), exc
    except Exception as exc:
        return tuple(path_to_failure(payload)), exc
    return None


def format_path(path: Sequence[PathStep]) -> str:
    """A path as products[3].offers[0].lastSeen; other keys are quoted."""
    parts: list[str] = []
    for step in path:
        if isinstance(step, int):
            parts.append(f"[{step}]")
        elif isinstance(step, str) and step.isidentifier():
            parts.append(f".{step}" if parts else step)
        else:
            parts.append(f"[{json.dumps(step, ensure_ascii=False)}]")
    return "".join(parts)


def _enrich(value: Any) -> Any:
    # Imported here, not with the package: importing zelvik.keepa alone
    # loads no extension module.
    import zelvik.keepa.time as kt

    return kt.add_keepa_time_conversions(value)


def _fails(value: Any) -> bool:
    try:
        _enrich(value)
    except Exception:
        return True
    return False


def path_to_failure(payload: Any) -> list[PathStep]:
    """The keys and indexes down to the part of ``payload`` that made its
    enrichment fail (empty when no part fails alone); for locate_failure
    and the command line's messages, which call it only after a failure."""
    # The walk enriches every dict value before it tests the entry itself, in
    # dict order, so the first part that fails on its own, in that order, is
    # the part that made the whole payload fail.  Descending one level at a
    # time keeps this a loop rather than a recursion.
    path: list[PathStep] = []
    node = payload
    while True:
        step: PathStep | None = None
        if isinstance(node, dict):
            for key, item in node.items():
                if _fails(item):
                    step, node = key, item
                    break
                if _fails({key: item}):
                    return [*path, key, *_inside_csv(key, item)]
        elif isinstance(node, list):
            for index, item in enumerate(node):
                if _fails(item):
                    step, node = index, item
                    break
        if step is None:
            return path
        path.append(step)


def _inside_csv(key: Any, item: Any) -> list[PathStep]:
    # Each series of a csv value is tested and converted on its own, so the
    # first one that fails alone is the one that failed; inside it, each time
    # position fails alone with the value position after it.
    if key != "csv" or not isinstance(item, list):
        return []
    for index, series in enumerate(item):
        if _fails({"csv": [series]}):
            if isinstance(series, list):
                for position in range(0, len(series) - 1, 2):
                    pair = series[position : position + 2]
                    if _fails({"csv": [pair]}):
                        return [index, position]
            return [index]
    return []
