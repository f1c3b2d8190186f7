"""``python -m zelvik.keepa`` and the installed ``zelvik-keepa`` command.

Only the signal handling is imported before the run starts
(zelvik.keepa._signals); ``--version`` alone is answered then, before the
command line and what it imports are loaded: the version is the one the
build wrote into _version.
"""

import sys

from zelvik.keepa._signals import command


def console_main() -> int:
    """The installed ``zelvik-keepa`` command."""
    return command("zelvik-keepa", _start)


def _start(prog: str) -> int:
    if sys.argv[1:] == ["--version"]:
        from zelvik.keepa._version import VERSION

        if sys.stdout is not None:
            sys.stdout.write(f"{prog} {VERSION}\n")
        return 0
    from zelvik.keepa._cli import main

    return main(prog=prog)


# Guarded: the worker processes of --jobs import the main module again.
if __name__ == "__main__":
    sys.exit(command("python -m zelvik.keepa", _start))
