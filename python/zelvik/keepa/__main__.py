"""``python -m zelvik.keepa``: enrich Keepa JSON documents and JSON Lines."""

import sys

from zelvik.keepa._cli import main

# Guarded: the worker processes of --jobs import the main module again.
if __name__ == "__main__":
    sys.exit(main())
