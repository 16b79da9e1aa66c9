"""A progress bar in files and bytes on standard error, shown only when that is a terminal."""

import sys


class Progress:
    def __init__(self, label: str, files: int, total_bytes: int):
        self._files, self._done = files, 0
        self._bar = None
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self._bar = tqdm(total=total_bytes, desc=label, unit="B", unit_scale=True,
                             unit_divisor=1024, file=sys.stderr, leave=True)
            self._bar.set_postfix_str(f"0/{files} files")

    def advance(self, files: int, nbytes: int) -> None:
        if self._bar is not None:
            self._done += files
            self._bar.update(nbytes)
            self._bar.set_postfix_str(f"{self._done}/{self._files} files", refresh=False)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
