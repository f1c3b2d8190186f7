"""The README's Python examples: its blocks, the scripts among them, and its
interactive examples."""

import os
import re

from support import ROOT


def readme_python_blocks():
    """The ```python blocks of README.md, in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


def readme_scripts():
    """{file name: source} of the README's blocks that open with '# <name>.py: ...'."""
    found = {}
    for block in readme_python_blocks():
        match = re.match(r"# (\w+\.py):", block)
        if match:
            found[match.group(1)] = block
    return found


def readme_doctests():
    """The README's interactive examples, as one doctest text."""
    return "\n".join(block for block in readme_python_blocks() if block.startswith(">>>"))
