"""Keepa payloads for Python: ``zelvik.keepa.time`` converts and enriches.

``locate_failure`` and ``format_path`` tell where in a payload the
enrichment failed, for programs that enrich in worker processes and see only
the exception.

They are loaded when first used (``__init__.pyi`` gives their types): the
package itself imports nothing, so that ``import zelvik.keepa.time`` and
the command line's first steps stay quick.
"""

__all__ = ["PathStep", "format_path", "locate_failure"]


def __getattr__(name: str) -> object:
    if name in __all__:
        from zelvik.keepa import _locate

        value = getattr(_locate, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
