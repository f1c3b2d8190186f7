"""Fixtures for the tests of zelvik.keepa.time.

The helpers the test files share are in support.py.
"""

import pytest

import zelvik.keepa.time as _kt


@pytest.fixture
def kt():
    """The module under test."""
    return _kt
