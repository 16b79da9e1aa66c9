"""Building an index from one list of fingerprints: rkcqf.PyCQF.from_hashlist against
collections.Counter(list) and rbloom.Bloom.update(list) on the same list, and the index file's size
against a pickle of the Counter (and the size of rbloom's bit array).

from_hashlist includes writing the index file (with fsync); Counter and Bloom stay in memory. The
object is closed after the clock stops: closing writes the file a second time (a freshly built
index still counts as changed), which the "+ close_file" line shows.
Bloom answers membership only (no counts) at the given false-positive rate; it is the cheapest
structure that answers "seen before?" at all.

Run: PYTHONPATH=build/<dir>/python python3 bench/bench_cqf_build.py [--keys N] [--runs R]
"""

import argparse
import os
import pickle
import random
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import best_of  # noqa: E402

import rkcqf  # noqa: E402

try:
    import rbloom
except ImportError:  # reported in the table
    rbloom = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=1_000_000, help="fingerprints in the list")
    ap.add_argument("--runs", type=int, default=3, help="best of this many runs")
    ap.add_argument("--fp-rate", type=float, default=0.01, help="Bloom false-positive rate")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    keys = [rng.getrandbits(32) for _ in range(args.keys)]
    n = len(keys)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "build.ccqf")

        def build_cqf(close):
            best = float("inf")
            for _ in range(args.runs):
                start = time.perf_counter()
                cqf = rkcqf.PyCQF()
                cqf.from_hashlist(path, keys)
                if close:
                    cqf.close_file()
                best = min(best, time.perf_counter() - start)
                cqf.close_file()
            return best

        t_cqf = build_cqf(False)
        t_cqf_closed = build_cqf(True)
        file_size = os.path.getsize(path)

        # The same keys without the 12 value bits the default configuration reserves per slot.
        def build_cqf_novalue():
            best = float("inf")
            for _ in range(args.runs):
                start = time.perf_counter()
                cqf = rkcqf.PyCQF()
                cqf.from_hashlist_with_config(path + ".v0", keys, 32, 0)
                best = min(best, time.perf_counter() - start)
                cqf.close_file()
            return best

        t_cqf_v0 = build_cqf_novalue()
        file_size_v0 = os.path.getsize(path + ".v0")
        # The file answers like a Counter of the same list.
        check = rkcqf.PyCQF()
        check.read_file(path, True)
        counter = Counter(keys)
        for k in keys[:1000]:
            assert check.count_key_value(k, 0) == counter[k], "rkcqf and Counter disagree"
        check.close_file()

    t_counter = best_of(args.runs, lambda: Counter(keys))
    pickle_size = len(pickle.dumps(counter, protocol=pickle.HIGHEST_PROTOCOL))

    t_bloom = bloom_size = None
    if rbloom is not None:
        def build_bloom():
            b = rbloom.Bloom(n, args.fp_rate)
            b.update(keys)
            return b

        t_bloom = best_of(args.runs, build_bloom)
        # Its bit array (save_bytes needs a custom hash function, which would slow update down).
        bloom_size = build_bloom().size_in_bits // 8

    print(f"{n:,} random 32-bit fingerprints, best of {args.runs}; ratio = other time / rkcqf time "
          "(> 1: rkcqf faster), size ratio = other / rkcqf")
    print(f"{'':28} {'ms':>9} {'M keys/s':>9} {'ratio':>7} {'bytes':>12} {'size ratio':>10}")
    print(f"{'rkcqf from_hashlist (file)':28} {t_cqf * 1e3:9.1f} {n / t_cqf / 1e6:9.2f} {1:7.2f} "
          f"{file_size:12,} {1:10.2f}")
    print(f"{'  + close_file':28} {t_cqf_closed * 1e3:9.1f} {n / t_cqf_closed / 1e6:9.2f} "
          f"{t_cqf_closed / t_cqf:7.2f}")
    print(f"{'  same, value bits 0':28} {t_cqf_v0 * 1e3:9.1f} {n / t_cqf_v0 / 1e6:9.2f} "
          f"{t_cqf_v0 / t_cqf:7.2f} {file_size_v0:12,} {file_size_v0 / file_size:10.2f}")
    print(f"{'Counter(list) (pickle)':28} {t_counter * 1e3:9.1f} {n / t_counter / 1e6:9.2f} "
          f"{t_counter / t_cqf:7.2f} {pickle_size:12,} {pickle_size / file_size:10.2f}")
    if rbloom is None:
        print("rbloom.Bloom.update(list)    rbloom is not installed (pip install rbloom)")
    else:
        label = f"Bloom.update p={args.fp_rate:g}"
        print(f"{label:28} {t_bloom * 1e3:9.1f} {n / t_bloom / 1e6:9.2f} "
              f"{t_bloom / t_cqf:7.2f} {bloom_size:12,} {bloom_size / file_size:10.2f}")
    print(f"bits per fingerprint: rkcqf file {8 * file_size / n:.1f} (value bits 0: "
          f"{8 * file_size_v0 / n:.1f}), Counter pickle "
          f"{8 * pickle_size / n:.1f}" + ("" if rbloom is None else f", Bloom {8 * bloom_size / n:.1f}"))


if __name__ == "__main__":
    main()
