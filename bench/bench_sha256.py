"""process_sha256 throughput against hashlib, and the cost of one awaitable round trip."""
import asyncio
import time

import pyzarvo
from bench_common import best_of, chunks_of, sha256_of_chunks, text_like
from bench_common import run as run_on_loop


def main():
    pyzarvo.configure()
    data = text_like(256 << 20)
    chunks = chunks_of(data)
    mib = len(data) / (1 << 20)

    def with_hashlib():
        return sha256_of_chunks(chunks)

    def with_pyzarvo():
        async def run():
            return await pyzarvo.process_sha256(iter(chunks))
        return run_on_loop(run())["sha256"]

    assert with_hashlib() == with_pyzarvo()
    t_hash = best_of(3, with_hashlib)
    t_zarvo = best_of(3, with_pyzarvo)
    print(f"process_sha256 over {mib:.0f} MiB in 8096-byte chunks")
    print(f"  hashlib        {mib / t_hash:8.1f} MiB/s")
    print(f"  process_sha256 {mib / t_zarvo:8.1f} MiB/s   ratio {t_hash / t_zarvo:.2f}x hashlib")

    async def round_trips(n=1000):
        one = [b"x"]
        start = time.perf_counter()
        for _ in range(n):
            await pyzarvo.process_sha256(iter(one))
        zarvo = (time.perf_counter() - start) / n
        start = time.perf_counter()
        for _ in range(n):
            await asyncio.to_thread(len, one)
        thread = (time.perf_counter() - start) / n
        return zarvo, thread

    zarvo, thread = run_on_loop(round_trips())
    print("awaitable round trip (1,000 calls, awaited one by one)")
    print(f"  process_sha256 on 1 byte  {zarvo * 1e6:7.1f} us/call")
    print(f"  asyncio.to_thread(len)    {thread * 1e6:7.1f} us/call")


if __name__ == "__main__":
    main()
