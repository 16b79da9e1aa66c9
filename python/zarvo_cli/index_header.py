"""The counters of an index file's 544-byte metadata record that the modules do not report.

The record is little-endian; the offsets are those of quotient_filter_metadata in
core/index/qf.hpp.
"""

import struct
from dataclasses import dataclass

RECORD_BYTES = 544
_COUNTERS = struct.Struct("<QQQQ")  # nblocks, nelts, ndistinct_elts, noccupied_slots
_COUNTERS_OFFSET = 96


@dataclass
class Counters:
    nblocks: int
    nelts: int
    ndistinct_elts: int
    noccupied_slots: int


def read_counters(path: str) -> Counters:
    """Raises ValueError when the file is too short to hold the record."""
    with open(path, "rb") as f:
        record = f.read(RECORD_BYTES)
    if len(record) < RECORD_BYTES:
        raise ValueError(f"{len(record)} bytes, shorter than the {RECORD_BYTES}-byte metadata record")
    return Counters(*_COUNTERS.unpack_from(record, _COUNTERS_OFFSET))
