"""The catalogue of a run as a Parquet file: one row per input, in path order."""

import dataclasses
import os
from typing import List

from .rows import Row


def schema():
    import pyarrow as pa
    return pa.schema([
        ("path", pa.string()),
        ("size", pa.int64()),
        ("sha256", pa.string()),
        ("nmers", pa.int64()),
        ("index_file", pa.string()),
        ("status", pa.string()),
        ("error", pa.string()),
    ])


def write_catalogue(rows: List[Row], path: str) -> None:
    """Writes `rows` to `path` through a temporary file and a rename."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    fields = [f.name for f in dataclasses.fields(Row)]
    table = pa.table({name: [getattr(r, name) for r in rows] for name in fields}, schema=schema())
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    temporary = os.path.join(directory, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        pq.write_table(table, temporary)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
