"""``python -m zelvik.keepa`` and the installed ``zelvik-keepa``: enrich Keepa
JSON documents and JSON Lines.

Only the signal handling is imported here; the command line's own modules
come once it is in place (zelvik.keepa._signals).
"""

import sys

from zelvik.keepa._signals import command


def console_main() -> int:
    """The installed ``zelvik-keepa`` command."""
    return command("zelvik-keepa")


# Guarded: the worker processes of --jobs import the main module again.
if __name__ == "__main__":
    sys.exit(command("python -m zelvik.keepa"))
