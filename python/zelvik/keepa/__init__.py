"""Keepa payloads for Python: ``zelvik.keepa.time`` converts and enriches.

``locate_failure`` and ``format_path`` tell where in a payload the
enrichment failed, for programs that enrich in worker processes and see only
the exception.
"""

from zelvik.keepa._locate import PathStep, format_path, locate_failure

__all__ = ["PathStep", "format_path", "locate_failure"]
