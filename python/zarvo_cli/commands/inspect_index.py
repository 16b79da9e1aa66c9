"""Show what index files (.ccqf) hold: their metadata, how full the table is, and the distinct
and total counts of fingerprints; --dump also lists every (fingerprint, value, count). A file
that is not a valid index is reported and skipped; the exit status is then 1.
"""

import argparse
import json
import sys
from typing import Any, Dict, List

from ..index_header import read_counters

NAME = "inspect"
HELP = "show the metadata and counts of index files"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE.ccqf", help="index files")
    parser.add_argument("--dump", action="store_true", help="also list every (fingerprint, value, count)")
    parser.add_argument("--json", action="store_true", help="print a JSON array, one object per file")


def inspect_one(path: str, dump: bool) -> Dict[str, Any]:
    import rkcqf

    counters = read_counters(path)
    cqf = rkcqf.PyCQF()
    cqf.read_file(path, True)
    try:
        meta = dict(cqf.metadata())
        record: Dict[str, Any] = {"file": path}
        for key, value in meta.items():
            record[key] = value.hex() if isinstance(value, bytes) else value
        record["occupied_slots"] = counters.noccupied_slots
        record["occupancy"] = counters.noccupied_slots / meta["nslots"] if meta["nslots"] else 0.0
        record["distinct"] = counters.ndistinct_elts
        record["total"] = counters.nelts
        if dump:
            # An empty filter has no tuples to dump (the library reports that as an error).
            entries = cqf.dump_hashdict() if counters.nelts else {}
            record["tuples"] = [[key, e["value"], e["count"]] for key, e in entries.items()]
        return record
    finally:
        cqf.close_file()


def print_text(record: Dict[str, Any]) -> None:
    lines = [record["file"]]
    for key, value in record.items():
        if key in ("file", "tuples", "occupancy"):
            continue
        lines.append(f"  {key:<20} {value}")
    lines.append(f"  {'occupancy':<20} {record['occupancy']:.2%}")
    for key, value, count in record.get("tuples", []):
        lines.append(f"    {key:>20} {value:>6} {count:>8}")
    print("\n".join(lines), flush=True)


def run(args: argparse.Namespace) -> int:
    failed = 0
    records: List[Dict[str, Any]] = []
    for path in args.files:
        try:
            record = inspect_one(path, args.dump)
        except (OSError, RuntimeError, ValueError) as exc:
            failed += 1
            message = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            print(f"zarvo inspect: {path}: not a readable index file: {message}", file=sys.stderr, flush=True)
            records.append({"file": path, "error": message})
            continue
        records.append(record)
        if not args.json:
            print_text(record)
    if args.json:
        print(json.dumps(records, indent=1))
    return 1 if failed else 0
