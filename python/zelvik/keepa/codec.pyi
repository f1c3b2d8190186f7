"""Keepa payload enrichment from JSON bytes to JSON bytes."""

from typing import overload

def enrich_json(data: bytes | bytearray | memoryview | str, /) -> bytes:
    """Enrich one JSON document and return it as compact UTF-8 JSON bytes."""

def _native_only(data: bytes | bytearray | memoryview | str, /) -> bytes | None: ...
def _native_document(data: bytes | bytearray | memoryview | str, indent: int | None, /) -> bytes | None: ...
@overload
def _enrich_lines(
    data: bytes | bytearray | memoryview, start: int, into: None = None, /
) -> tuple[bytes, int, int, int]: ...
@overload
def _enrich_lines(
    data: bytes | bytearray | memoryview, start: int, into: bytearray, /
) -> tuple[bytearray, int, int, int]: ...
