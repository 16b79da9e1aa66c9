"""The output directory of a run: one run at a time, and no temporary index file left behind.

The index writer creates `.rkcqf-*.tmp` next to its target and renames it into place; a process
killed in between (a lost Dask worker, an interrupted run) leaves that temporary file. A run holds
an exclusive lock on `DIR/.zarvo-index.lock` and removes such leftovers when it starts and once all
its work is done, when no writer of its own can still be at work.
"""

import contextlib
import fcntl
import glob
import os

LOCK_NAME = ".zarvo-index.lock"
TEMPORARY_PATTERN = ".rkcqf-*.tmp"


class DirectoryBusy(RuntimeError):
    pass


def remove_temporaries(out_dir: str) -> int:
    removed = 0
    for path in glob.glob(os.path.join(glob.escape(out_dir), TEMPORARY_PATTERN)):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
            removed += 1
    return removed


@contextlib.contextmanager
def claimed(out_dir: str):
    """Creates `out_dir` if needed and holds it for the duration of a run."""
    os.makedirs(out_dir, exist_ok=True)
    fd = os.open(os.path.join(out_dir, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise DirectoryBusy(f"another zarvo index run is writing to {out_dir}") from None
        remove_temporaries(out_dir)
        yield out_dir
        remove_temporaries(out_dir)
    finally:
        os.close(fd)
