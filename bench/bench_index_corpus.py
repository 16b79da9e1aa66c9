"""zarvo index over a corpus of text-like files, side by side with a plain stream_process loop.

Usage: bench_index_corpus.py [CORPUS_MIB] [FILES] [ROUNDS] [OUT_BASE]
(default 256 MiB in 1024 files, 3 rounds, index files under the temporary directory; the corpus
is kept in the temporary directory between runs)

Every variant runs in a fresh interpreter and starts from an empty output directory, so each one
streams every input and writes every index file; the inputs are in the page cache (read once
before). Times are wall times of the whole process, interpreter and cluster start included, best
of ROUNDS rounds; each round runs every variant once, so that a busy spell of the machine (the
index files are written with fsync, whose latency follows the disk's load) does not fall on one
variant only. CPU is the user + system time of the process and its children in that best run.
With OUT_BASE=/dev/shm the index files go to memory and the fsyncs cost nothing: what is left is
the processing itself.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_common import text_like

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PYTHON_DIR = os.path.join(ROOT, "python")

PLAIN_LOOP = """
import asyncio, os, sys
import pyzarvo
out, paths = sys.argv[1], sys.argv[2:]
os.environ["CQF_FILE_PATH"] = out
os.environ["CQF_ENABLE_CQF"] = "1"
pyzarvo.configure()

async def main():
    for path in paths:
        await pyzarvo.stream_process(path)

asyncio.run(main())
"""


def make_corpus(directory, total_mib, files):
    """`files` text-like files of varying sizes, about `total_mib` MiB together; kept between runs."""
    marker = os.path.join(directory, f".complete-{total_mib}-{files}")
    if os.path.exists(marker):
        return sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.endswith(".txt"))
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    average = (total_mib << 20) // files
    pool = text_like(4 * average + (8 << 20), seed=7)
    paths = []
    for i in range(files):
        size = average // 2 + (i * 7919) % average  # from half to one and a half times the average
        start = (i * 104729) % (len(pool) - size)
        path = os.path.join(directory, f"doc{i:05d}.txt")
        with open(path, "wb") as f:
            # A distinct header keeps each file's digest (and so its index file) its own.
            f.write(b"document %d\n" % i + pool[start:start + size])
        paths.append(path)
    open(marker, "w").close()
    return paths


def timed(args, out, fresh=True):
    """(wall seconds, CPU seconds) of one run of `python args`."""
    if fresh:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [PYTHON_DIR, os.environ.get("PYTHONPATH")])))
    before = os.times()
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - start
    after = os.times()
    if proc.returncode != 0:
        sys.exit(f"{' '.join(args[:3])} failed:\n{proc.stderr[-2000:]}")
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return elapsed, cpu


def main():
    total_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    out_base = sys.argv[4] if len(sys.argv) > 4 else None
    paths = make_corpus(os.path.join(tempfile.gettempdir(), "zarvo-bench-corpus"), total_mib, files)
    nbytes = sum(os.path.getsize(p) for p in paths)
    for p in paths:  # into the page cache
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass
    os.sync()  # the corpus's own writes must not be charged to the first variant's fsyncs
    work = tempfile.mkdtemp(prefix="zarvo-bench-", dir=out_base)
    out, listing = os.path.join(work, "out"), os.path.join(work, "inputs.txt")
    with open(listing, "w") as f:
        f.write("\n".join(paths) + "\n")
    index = ["-m", "zarvo_cli.commands.index", f"@{listing}", "--out", out,
             "--catalogue", os.path.join(work, "catalogue.parquet")]

    print(f"{len(paths)} files, {nbytes / (1 << 20):.0f} MiB; index files in {work}; {os.cpu_count()} cores; "
          f"best of {rounds} rounds; load average before: {os.getloadavg()[0]:.2f}")
    variants = [("plain stream_process loop", ["-c", PLAIN_LOOP, out, *paths])]
    variants += [(f"zarvo index --jobs {n}", index + ["--jobs", str(n)]) for n in (1, 2, 4)]
    variants += [("zarvo index --scheduler local:2", index + ["--scheduler", "local:2", "--jobs", "2"])]
    variants += [("rerun, all skipped (--jobs 2)", None)]  # after a complete run
    results = {}
    for _ in range(rounds):
        for name, args in variants:
            if args is None:
                timed(index + ["--jobs", "2"], out)
                run = timed(index + ["--jobs", "2"], out, fresh=False)
            else:
                run = timed(args, out)
            results[name] = min(results.get(name, run), run)

    plain = results["plain stream_process loop"][0]
    local2 = results["zarvo index --jobs 2"][0]
    print(f"  {'variant':<34} {'wall s':>7} {'CPU s':>7} {'files/s':>9} {'MB/s':>8} {'vs loop':>8}")
    for name, (seconds, cpu) in results.items():
        print(f"  {name:<34} {seconds:7.2f} {cpu:7.2f} {len(paths) / seconds:9.1f} "
              f"{nbytes / 1e6 / seconds:8.1f} {plain / seconds:7.2f}x")
    cluster = results["zarvo index --scheduler local:2"][0]
    print(f"  local:2 cluster overhead against local --jobs 2: {cluster / local2:.2f}x the time "
          f"({cluster - local2:+.2f} s)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
