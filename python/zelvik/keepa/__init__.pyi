from zelvik.keepa._locate import PathStep as PathStep
from zelvik.keepa._locate import format_path as format_path
from zelvik.keepa._locate import locate_failure as locate_failure

__all__ = ["PathStep", "format_path", "locate_failure"]
