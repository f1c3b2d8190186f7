"""The command line's errors: what ends a run, and what sets one record aside."""


class InputError(Exception):
    """The run cannot go on; the message says where and why."""


class OutputError(InputError):
    """The output could not be written."""


class RecordError(InputError):
    """One record could not be enriched; the message says where."""
