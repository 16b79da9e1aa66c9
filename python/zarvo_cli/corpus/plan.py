"""Which surveyed inputs must be streamed, and the final rows once they have been.

Inputs with the same content are streamed once: the first of them in path order (so the choice
does not depend on which engine ran or in what order tasks finished). The others take its outcome:
`skipped` with its index file when it was indexed, `failed` when it failed.
"""

import dataclasses
from typing import Dict, Iterable, List

from .rows import FAILED, INDEXED, PENDING, SKIPPED, Row


def to_stream(surveyed: Iterable[Row]) -> List[Row]:
    """One pending row per content, the first path of each, in path order."""
    first: Dict[str, Row] = {}
    for row in surveyed:
        if row.status == PENDING and (row.sha256 not in first or row.path < first[row.sha256].path):
            first[row.sha256] = row
    return sorted(first.values(), key=lambda r: r.path)


def merge(surveyed: Iterable[Row], streamed: Iterable[Row]) -> List[Row]:
    """The catalogue rows in path order: surveyed rows with the outcome of the streamed ones."""
    by_path = {row.path: row for row in streamed}
    # Keyed by the surveyed digest: a file changed since the survey still stands for its group.
    surveyed = list(surveyed)
    by_sha = {}
    for row in surveyed:
        if row.path in by_path:
            by_sha[row.sha256] = by_path[row.path]
    rows = []
    for row in surveyed:
        if row.status != PENDING:
            rows.append(row)
        elif row.path in by_path:
            rows.append(by_path[row.path])
        else:
            done = by_sha[row.sha256]
            if done.status == INDEXED and done.sha256 == row.sha256:
                rows.append(dataclasses.replace(row, nmers=done.nmers, index_file=done.index_file,
                                                status=SKIPPED))
            elif done.status == INDEXED:
                rows.append(row.fail(f"same content as {done.path}, which changed before it was indexed"))
            else:
                rows.append(row.fail(f"same content as {done.path}, which failed: {done.error}"))
    assert all(r.status in (INDEXED, SKIPPED, FAILED) for r in rows)
    return sorted(rows, key=lambda r: r.path)
