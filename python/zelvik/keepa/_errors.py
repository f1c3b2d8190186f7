"""The command line's errors: what ends a run, and what sets one record aside.

Every error the run tells the user about is a CliError, whose message says
where and why; the run catches that one class.
"""


class CliError(Exception):
    """The run cannot go on; the message says where and why."""


class InputError(CliError):
    """An input could not be read."""


class OutputError(CliError):
    """An output could not be written."""


class RecordError(CliError):
    """One record could not be enriched; the message says where."""
