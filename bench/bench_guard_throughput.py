"""zarvo_guard throughput with OBO off against stream_process on the same input, side by side:
a 16 MiB text-like response in 8 KiB chunks. Target: the guard at 0.9x stream_process or better.

    python bench/bench_guard_throughput.py [--rounds 5] [--size-mib 16]
"""
import argparse
import sys
import time

import pyzarvo
from bench_common import run, text_like

try:
    import zarvo_guard
except ImportError:  # pragma: no cover
    sys.exit("bench_guard_throughput needs the zarvo_guard module")

CHUNK = 8 * 1024


async def reference(chunks):
    return await pyzarvo.stream_process(iter(chunks), direction="response")


async def guarded(chunks):
    released = 0
    async with zarvo_guard.guard(iter(chunks), direction="response", results=True) as stream:
        async for part in stream:
            released += len(part.data)
        results = stream.results
    assert released == sum(map(len, chunks))
    return results


def timed(coro_fn, chunks):
    start = time.perf_counter()
    result = run(coro_fn(chunks))
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=16)
    args = parser.parse_args()
    pyzarvo.configure()
    data = text_like(args.size_mib << 20, seed=11)
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    mib = len(data) / (1 << 20)

    # Alternating rounds, best of each: both see the same machine load.
    best_ref = best_guard = float("inf")
    for _ in range(args.rounds):
        t_ref, r_ref = timed(reference, chunks)
        t_guard, r_guard = timed(guarded, chunks)
        best_ref, best_guard = min(best_ref, t_ref), min(best_guard, t_guard)
    assert r_guard.sha256 == r_ref.sha256 and r_guard.fingerprints == r_ref.fingerprints

    ratio = best_ref / best_guard
    print(f"{mib:.0f} MiB text-like response in {CHUNK}-byte chunks, OBO off, best of {args.rounds} "
          f"({len(r_ref.fingerprints)} distinct fingerprints)")
    print(f"  stream_process           {mib / best_ref:8.1f} MiB/s")
    print(f"  zarvo_guard (async for)  {mib / best_guard:8.1f} MiB/s   ratio {ratio:.2f}x "
          f"(target >= 0.90x: {'met' if ratio >= 0.9 else 'MISSED'})")


if __name__ == "__main__":
    main()
