"""``python -m zelvik.keepa`` and the installed ``zelvik-keepa`` command.

``--version`` alone is answered here, before the command line and what it
imports are loaded: the version is the one the build wrote into _version.
"""

import sys


def console_main() -> int:
    """The installed ``zelvik-keepa`` command."""
    return _start("zelvik-keepa")


def _start(prog: str) -> int:
    if sys.argv[1:] == ["--version"]:
        from zelvik.keepa._version import VERSION

        sys.stdout.write(f"{prog} {VERSION}\n")
        return 0
    from zelvik.keepa._cli import main

    return main(prog=prog)


# Guarded: the worker processes of --jobs import the main module again.
if __name__ == "__main__":
    sys.exit(_start("python -m zelvik.keepa"))
