"""Fingerprint files, or standard input given as -, and print for each input its SHA-256, the
number of distinct fingerprints, the JSON values kept (JSON inputs) and, with --obo, the OBO
decision. An input that cannot be read is reported and skipped; the exit status is then 1.

With --json the output is one JSON array with one object per input, each on a line of its own.
"""

import argparse
import asyncio
import json
import os
import sys
from typing import Any, Dict, Iterator, List, Optional

from ..progress import Progress

NAME = "scan"
HELP = "fingerprint files or standard input"

READ_BYTES = 1 << 20


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("inputs", nargs="+", metavar="PATH", help="a file to scan, or - for standard input")
    parser.add_argument("--json", action="store_true", help="print a JSON array, one object per input and line")
    parser.add_argument("--mime-type", help="content type of every input (default: application/json for "
                                            "*.json, application/octet-stream otherwise)")
    parser.add_argument("--obo", action="store_true", help="ask for the OBO decision (needs the OBO database)")
    parser.add_argument("--direction", choices=("request", "response"), default="request",
                        help="direction of the content for the OBO decision")
    parser.add_argument("--api-user", help="API user for the OBO decision")
    parser.add_argument("--api-id", help="API id for the OBO decision")


def mime_type_of(name: str, given: Optional[str]) -> str:
    if given:
        return given
    return "application/json" if name.endswith(".json") else "application/octet-stream"


def chunks_of(stream: Any, progress: Progress) -> Iterator[bytes]:
    """The stream's bytes in pieces; the pipeline's results do not depend on where pieces end."""
    while True:
        piece = stream.read(READ_BYTES)
        if not piece:
            return
        progress.update(len(piece))
        yield bytes(piece)


async def scan_one(name: str, args: argparse.Namespace) -> Dict[str, Any]:
    import pyzarvo

    mime_type = mime_type_of(name, args.mime_type)
    if name == "-":
        stream, total = sys.stdin.buffer, None
    else:
        stream = open(name, "rb")
        total = os.fstat(stream.fileno()).st_size
    progress = Progress(name, total, args.quiet)
    try:
        obo_args = {"direction": args.direction, "api_user": args.api_user, "api_id": args.api_id} if args.obo else {}
        results = await pyzarvo.stream_process(chunks_of(stream, progress), mime_type=mime_type, **obo_args)
    finally:
        progress.close()
        if stream is not sys.stdin.buffer:
            stream.close()
    record: Dict[str, Any] = {
        "input": name,
        "sha256": results.sha256.hex(),
        "bytes": sum(len(b) for b in results.input_blocks),
        "fingerprints": len(results.fingerprints),
    }
    if mime_type == "application/json" and results.json is not None:
        kept = results.json[-1] if results.json else {}
        record["json_values"] = sorted(key.decode(errors="replace") for key in kept)
    if args.obo:
        record["obo"] = results.obo
    return record


def print_text(record: Dict[str, Any]) -> None:
    lines = [record["input"],
             f"  sha256        {record['sha256']}",
             f"  bytes         {record['bytes']}",
             f"  fingerprints  {record['fingerprints']}"]
    if "json_values" in record:
        lines.append(f"  JSON values   {len(record['json_values'])}")
        lines.extend(f"    {key}" for key in record["json_values"])
    if "obo" in record:
        obo = record["obo"] or {}
        lines.append(f"  OBO user      {obo.get('obo.user.name', '-')}")
        lines.append(f"  OBO API       {obo.get('obo.api.id', '-')}")
        lines.append(f"  redacted      {len(obo.get('obo.redact.nmers', []))} blocks")
    print("\n".join(lines), flush=True)


async def scan_all(args: argparse.Namespace) -> int:
    failed = 0
    if args.json:
        print("[", flush=True)
    for i, name in enumerate(args.inputs):
        try:
            record = await scan_one(name, args)
        except (OSError, RuntimeError, TypeError, ValueError) as exc:
            failed += 1
            message = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            print(f"zarvo scan: {name}: {message}", file=sys.stderr, flush=True)
            record = {"input": name, "error": message}
            if not args.json:
                continue
        if args.obo and "error" not in record and "obo.user.name" not in (record.get("obo") or {}):
            # The content was read but nobody decided on it: a scan asked to decide has failed.
            failed += 1
            print(f"zarvo scan: {name}: no OBO decision could be made (see the library's lines above)",
                  file=sys.stderr, flush=True)
        if args.json:
            separator = "," if i + 1 < len(args.inputs) else ""
            print(json.dumps(record) + separator, flush=True)
        else:
            print_text(record)
    if args.json:
        print("]", flush=True)
    if failed:
        print(f"zarvo scan: {failed} of {len(args.inputs)} inputs failed", file=sys.stderr)
    return 1 if failed else 0


def run(args: argparse.Namespace) -> int:
    import pyzarvo

    if args.inputs.count("-") > 1:
        print("zarvo scan: standard input (-) can be read only once", file=sys.stderr)
        return 2
    override = {"dqz_genai_lib": {"processPipeline": {"enableOBO": bool(args.obo)}}}
    pyzarvo.configure(config_override=override)
    return asyncio.run(scan_all(args))
