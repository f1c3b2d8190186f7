"""``python -m zelvik.keepa``: enrich Keepa JSON documents and JSON Lines."""

import sys

from zelvik.keepa._cli import main

sys.exit(main())
