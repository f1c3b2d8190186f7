"""Keepa payloads for Python: ``zelvik.keepa.time`` converts and enriches.

``locate_failure`` and ``format_path`` tell where in a payload the
enrichment failed, for programs that enrich in worker processes and see only
the exception.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from zelvik.keepa._locate import PathStep, format_path, locate_failure

__all__ = ["PathStep", "format_path", "locate_failure"]

if not TYPE_CHECKING:
    # The locator (and json, which it writes paths with) is loaded when one
    # of its names is first asked for, so that importing zelvik.keepa.time
    # costs only the extension itself.
    def __getattr__(name):
        if name not in __all__:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from zelvik.keepa import _locate

        value = getattr(_locate, name)
        globals()[name] = value
        return value

    def __dir__():
        return sorted({*globals(), *__all__})
