"""zarvo index: build the index file of every input of a corpus, here or on a Dask cluster.

Each input is streamed through the pipeline with the index stage on, which writes
DIR/<sha256>.ccqf. Inputs whose index file is already there (it loads and holds the input's
SHA-256) are skipped, inputs with the same content are streamed once, so a run that was
interrupted finishes the rest when started again. The catalogue (Parquet) has one row per input:
path, size, sha256, nmers, index_file, status (indexed / skipped / failed) and error. A failed
input does not stop the run; the exit status is 1 when any input failed.

SOURCE: a file; a directory (walked recursively); a glob pattern; or @FILE, a text file naming one
input path per line.
"""

import argparse
import os
import sys

NAME = "index"
HELP = "index a whole corpus, here or on a Dask cluster"

EXIT_FAILED_INPUTS = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
DEFAULT_BATCH = 64 << 20
# Two streams side by side overlap one's file writes with the other's processing. More do not go
# faster in one process (the sections that build Python objects hold the interpreter lock) and
# make the index stages meet each other's configuration lock more often.
DEFAULT_JOBS = 2


def byte_size(text: str) -> int:
    """"64M", "512K", "1G" or a number of bytes."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    scale = units.get(text[-1:].upper(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}")
    return value * scale


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("sources", nargs="+", metavar="SOURCE",
                        help="file, directory, glob pattern or @list file")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory of the index files")
    parser.add_argument("--jobs", type=positive, default=DEFAULT_JOBS, metavar="N",
                        help="inputs processed at once in one process (in each Dask task with --scheduler); "
                             "default 2. More rarely help: use worker processes (--scheduler local:N) for more cores")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the Dask scheduler at ADDRESS, or local:N for N local worker processes")
    parser.add_argument("--catalogue", metavar="FILE",
                        help="Parquet catalogue to write (default: DIR/catalogue.parquet)")
    parser.add_argument("--batch-size", type=byte_size, default=DEFAULT_BATCH, metavar="SIZE",
                        help="input bytes per Dask task (default 64M)")


def _missing_dependency(scheduler: bool):
    modules = ["pyarrow"] + (["dask", "distributed"] if scheduler else [])
    for name in modules:
        try:
            __import__(name)
        except ImportError:
            return name
    return None


def run(args) -> int:
    missing = _missing_dependency(bool(args.scheduler))
    if missing:
        print(f"zarvo index: the Python package {missing!r} is missing; install the optional "
              "dependencies with: pip install 'pyzarvo[dask]'", file=sys.stderr)
        return EXIT_USAGE
    from zarvo_cli.corpus.outdir import DirectoryBusy
    from zarvo_cli.corpus.rows import FAILED, INDEXED, SKIPPED
    from zarvo_cli.corpus.run import index_corpus

    out_dir = os.path.abspath(args.out)
    catalogue = os.path.abspath(args.catalogue or os.path.join(out_dir, "catalogue.parquet"))
    if args.scheduler:
        from zarvo_cli.corpus.cluster import ClusterEngine, parse_scheduler
        try:
            parse_scheduler(args.scheduler)
        except ValueError as exc:
            print(f"zarvo index: --scheduler: {exc}", file=sys.stderr)
            return EXIT_USAGE

        def make_engine():
            return ClusterEngine(args.scheduler, out_dir, args.jobs, args.batch_size)
    else:
        from zarvo_cli.corpus.local import LocalEngine

        def make_engine():
            return LocalEngine(out_dir, args.jobs)

    try:
        rows = index_corpus(args.sources, out_dir, make_engine, catalogue)
    except (DirectoryBusy, OSError) as exc:
        print(f"zarvo index: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("zarvo index: interrupted; the index files written so far are kept, and running the "
              "same command again finishes the rest", file=sys.stderr)
        return EXIT_INTERRUPTED
    counts = {status: sum(r.status == status for r in rows) for status in (INDEXED, SKIPPED, FAILED)}
    for row in rows:
        if row.status == FAILED:
            print(f"zarvo index: failed: {row.path}: {row.error}", file=sys.stderr)
    print(f"{counts[INDEXED]} indexed, {counts[SKIPPED]} skipped, {counts[FAILED]} failed; "
          f"catalogue {catalogue}")
    return EXIT_FAILED_INPUTS if counts[FAILED] else 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="zarvo index", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_arguments(parser)
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
