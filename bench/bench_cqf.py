"""Insertion and counting throughput of rkcqf.PyCQF against a Python Counter on the same keys.

Run: PYTHONPATH=build/<dir>/python python3 bench/bench_cqf.py [--keys N] [--distinct D]
"""

import argparse
import os
import random
import tempfile
import time
from collections import Counter

import rkcqf


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=200_000, help="fingerprints inserted")
    ap.add_argument("--distinct", type=int, default=50_000, help="distinct fingerprints among them")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    pool = [rng.getrandbits(32) for _ in range(args.distinct)]
    keys = [rng.choice(pool) for _ in range(args.keys)]
    half = len(keys) // 2

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.ccqf")
        cqf = rkcqf.PyCQF()

        # Insertion: build from the first half, append the second half (growth included).
        t_build, _ = timed(lambda: cqf.from_hashlist_with_config(path, keys[:half], 32, 0))
        t_append, _ = timed(lambda: cqf.append_hashlist(keys[half:]))
        t_cqf_insert = t_build + t_append

        def counter_insert():
            c = Counter(keys[:half])
            c.update(keys[half:])
            return c

        t_dict_insert, counter = timed(counter_insert)

        # Counting: one lookup per distinct key.
        t_cqf_count, cqf_counts = timed(lambda: [cqf.count_key_value(k, 0) for k in pool])
        t_dict_count, dict_counts = timed(lambda: [counter[k] for k in pool])
        assert cqf_counts == dict_counts, "rkcqf and Counter disagree"

        t_save, _ = timed(cqf.close_file)
        size = os.path.getsize(path)

    n, d = len(keys), len(pool)
    print(f"keys {n}, distinct {d}")
    print(f"insert  rkcqf   {n / t_cqf_insert:12,.0f} keys/s  ({t_cqf_insert * 1e3:8.1f} ms)")
    print(f"insert  Counter {n / t_dict_insert:12,.0f} keys/s  ({t_dict_insert * 1e3:8.1f} ms)")
    print(f"insert  ratio rkcqf/Counter throughput: {t_dict_insert / t_cqf_insert:.2f}")
    print(f"count   rkcqf   {d / t_cqf_count:12,.0f} keys/s  ({t_cqf_count * 1e3:8.1f} ms)")
    print(f"count   Counter {d / t_dict_count:12,.0f} keys/s  ({t_dict_count * 1e3:8.1f} ms)")
    print(f"count   ratio rkcqf/Counter throughput: {t_dict_count / t_cqf_count:.2f}")
    print(f"save {t_save * 1e3:.1f} ms, index file {size:,} bytes "
          f"({size / d:.1f} bytes per distinct key)")


if __name__ == "__main__":
    main()
