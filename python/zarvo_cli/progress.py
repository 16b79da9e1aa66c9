"""A progress bar on standard error for long reads, only on a terminal and never with --quiet."""

import sys
from typing import Any, Optional

# Reads shorter than this finish before a bar would be worth looking at.
THRESHOLD_BYTES = 4 << 20


class Progress:
    """Counts bytes read; shows a tqdm bar once the read is (or turns out to be) long."""

    def __init__(self, label: str, total: Optional[int], quiet: bool) -> None:
        self._label = label
        self._total = total
        self._done = 0
        self._bar: Any = None
        self._enabled = not quiet and sys.stderr.isatty()

    def update(self, n: int) -> None:
        self._done += n
        if self._bar is None and self._enabled and self._long_enough():
            try:
                from tqdm import tqdm
            except ImportError:  # installed without the cli extra: no bar
                self._enabled = False
                return
            self._bar = tqdm(total=self._total, initial=self._done, desc=self._label, unit="B",
                             unit_scale=True, unit_divisor=1024, file=sys.stderr, leave=False)
        elif self._bar is not None:
            self._bar.update(n)

    def _long_enough(self) -> bool:
        return (self._total or self._done) > THRESHOLD_BYTES

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
