"""zarvo-run: run the processing pipeline offline over files and print a short summary.

Files ending in .json are streamed as "application/json" (long string values are chunked);
everything else takes the raw path. With --index DIR every stream also writes its index file
into DIR and the index's metadata is printed.
"""

import argparse
import asyncio
import os
import sys

import pyzarvo


def mime_type_of(path: str) -> str:
    return "application/json" if path.endswith(".json") else "application/octet-stream"


async def summarise(path: str, show_index: bool) -> None:
    results = await pyzarvo.stream_process(path, mime_type=mime_type_of(path))
    blocks = sum(len(b) for b in results.fingerprints.values())
    print(path)
    print(f"  sha256                {results.sha256.hex()}")
    print(f"  input chunks          {len(results.input_blocks)}")
    print(f"  distinct fingerprints {len(results.fingerprints)} ({blocks} bytes in blocks)")
    if results.json is not None and mime_type_of(path) == "application/json":
        kept = results.json[-1] if results.json else {}
        print(f"  JSON values kept      {len(kept)}")
        for key in sorted(kept):
            print(f"    {key.decode()}")
    if show_index:
        name = results.index_filename
        if name and os.path.exists(name):
            index = pyzarvo.Index()
            index.read_file(name)
            meta = index.metadata()
            print(f"  index file            {name}")
            for key in ("nslots", "key_bits", "value_bits", "dqz_nmers_pri", "dqz_objname"):
                print(f"    {key:<16} {meta[key]}")
            print(f"    {'sha256_pri':<16} {meta['sha256_pri'].hex()}")
        else:
            print(f"  index file            none written ({name})")


async def run(paths, show_index: bool) -> int:
    for path in paths:
        try:
            await summarise(path, show_index)
        except (OSError, RuntimeError) as exc:
            print(f"{path}: {exc}", file=sys.stderr)
            return 1
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="zarvo-run", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+", help="files to process")
    parser.add_argument("--index", metavar="DIR", help="write an index file per stream into DIR")
    args = parser.parse_args(argv)
    override = None
    if args.index:
        os.makedirs(args.index, exist_ok=True)
        os.environ["CQF_FILE_PATH"] = os.path.abspath(args.index)
        override = {"dqz_genai_lib": {"processPipeline": {"enableCQF": True}}}
    pyzarvo.configure(config_override=override)
    return asyncio.run(run(args.paths, bool(args.index)))


if __name__ == "__main__":
    sys.exit(main())
