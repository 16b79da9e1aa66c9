"""Round-trip latency of an awaitable, side by side with loop.run_in_executor of a trivial function:
one call at a time, 64 calls gathered, and a 64 KiB chat-completion request streamed as JSON in 8 KiB
chunks against json.loads + hashlib.sha256 of the same bytes (and, to tell the JSON path's cost from
the stream's own, the same chunks streamed as raw content).

    python bench/bench_call_latency.py [rounds]
"""
import asyncio
import hashlib
import json
import statistics
import sys
import time

import pyzarvo


def chat_request(size=64 * 1024):
    messages, n = [], 0
    while len(json.dumps({"model": "gpt-4o", "messages": messages})) < size:
        messages.append({"role": "user" if n % 2 == 0 else "assistant",
                         "content": (f"message {n}: " + "the quick brown fox jumps over the lazy dog " * 20)})
        n += 1
    return json.dumps({"model": "gpt-4o", "messages": messages, "temperature": 0.2}).encode()


async def per_call(make, n):
    """Median seconds per call of `n` sequential awaits."""
    times = []
    for _ in range(n):
        start = time.perf_counter()
        await make()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def interleaved(makes, n, block=50):
    """Median seconds per call of each of `makes`, called `n` times in turns of `block` calls: every
    one sees the same machine (the load of a shared host drifts from one second to the next), and
    a call does not run right after another one's (whose helper thread may still be spinning)."""
    times = [[] for _ in makes]
    for _ in range(0, n, block):
        for make, spent in zip(makes, times):
            for _ in range(block):
                start = time.perf_counter()
                await make()
                spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


async def gathered(make, n=64, rounds=30):
    """Best seconds per call of `n` calls gathered at once."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        await asyncio.gather(*[make() for _ in range(n)])
        best = min(best, (time.perf_counter() - start) / n)
    return best


async def main(rounds):
    pyzarvo.configure()
    loop = asyncio.get_running_loop()
    executor = lambda: loop.run_in_executor(None, int)
    one_byte = lambda: pyzarvo.process_sha256(iter([b"x"]))
    body = chat_request()
    pieces = [body[i:i + 8192] for i in range(0, len(body), 8192)]
    stream = lambda: pyzarvo.stream_process(iter(pieces), mime_type="application/json")
    # The same bytes as opaque content: SHA-256 and one chunker over the whole body, no JSON stage.
    stream_raw = lambda: pyzarvo.stream_process(iter(pieces))

    async def by_hand():
        json.loads(body)
        hashlib.sha256(body).digest()

    for make in (executor, one_byte, stream, stream_raw):  # warm
        await per_call(make, 50)

    seq_exec = await per_call(executor, rounds)
    seq_ours = await per_call(one_byte, rounds)
    gathered_ours = await gathered(one_byte)
    stream_ref, stream_ours, stream_raw_ours = await interleaved((by_hand, stream, stream_raw), rounds)

    print(f"run_in_executor round trip            {seq_exec * 1e6:8.1f} us")
    print(f"process_sha256 one at a time          {seq_ours * 1e6:8.1f} us   {seq_ours / seq_exec:5.2f}x the executor (target <= 0.35)")
    print(f"process_sha256, 64 gathered, per call {gathered_ours * 1e6:8.1f} us   {gathered_ours / seq_exec:5.2f}x (target <= 0.1)")
    print(f"json.loads + sha256 of 64 KiB          {stream_ref * 1e6:8.1f} us")
    print(f"stream_process of the same, as JSON   {stream_ours * 1e6:8.1f} us   {stream_ours / stream_ref:5.2f}x (target <= 1.0)")
    print(f"stream_process of the same, raw       {stream_raw_ours * 1e6:8.1f} us   {stream_raw_ours / stream_ref:5.2f}x")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
