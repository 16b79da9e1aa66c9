"""zarvo-run: run the processing pipeline offline over files and print a short summary."""

import argparse
import asyncio
import sys

import pyzarvo


async def summarise(path: str) -> None:
    result = await pyzarvo.process_sha256(path)
    print(f"{path}")
    print(f"  sha256       {result['sha256'].hex()}")
    print(f"  input chunks {len(result['chunks'])}")


async def run(paths) -> int:
    for path in paths:
        try:
            await summarise(path)
        except (OSError, RuntimeError) as exc:
            print(f"{path}: {exc}", file=sys.stderr)
            return 1
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="zarvo-run", description=__doc__)
    parser.add_argument("paths", nargs="+", help="files to process")
    args = parser.parse_args(argv)
    pyzarvo.configure()
    return asyncio.run(run(args.paths))


if __name__ == "__main__":
    sys.exit(main())
