"""The awaitable bridge: loops, cancellation, responsiveness, memory and process exit."""
import asyncio
import resource
import time

import pytest

from conftest import run_python

BIG_CHUNK = bytes(range(256)) * 32  # 8 KiB


def test_call_without_running_loop_raises_asyncio_error(configured):
    with pytest.raises(RuntimeError, match="no running event loop"):
        configured.process_sha256(iter([b"x"]))


def test_before_configure_the_awaitable_fails():
    proc = run_python("""
        import asyncio, pyzarvo
        async def main():
            fut = pyzarvo.process_sha256(iter([b"ab"]))
            try:
                await fut
            except RuntimeError as e:
                print("ERR", e)
        asyncio.run(main())
    """)
    assert "ERR Configuration not initialized. Call configure first." in proc.stdout, proc.stderr


async def test_cancelled_future_never_receives_a_result(configured):
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
    fut = configured.process_sha256(iter([BIG_CHUNK] * 40_000))  # ~320 MiB of hashing
    await asyncio.sleep(0.01)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asyncio.sleep(1.0)  # long enough for an uncancelled task to have reported
    assert fut.cancelled()
    assert errors == []


async def test_event_loop_stays_responsive_while_a_task_runs(configured):
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.005)
            ticks += 1

    t = asyncio.create_task(ticker())
    start = time.monotonic()
    await configured.process_sha256(iter([BIG_CHUNK] * 30_000))
    elapsed = time.monotonic() - start
    t.cancel()
    assert elapsed > 0.05
    assert ticks >= elapsed / 0.005 * 0.3


async def test_many_calls_leave_resident_memory_flat(configured):
    def rss_kib():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    for _ in range(1000):  # warm up allocator pools
        await configured.process_sha256(iter([b"x"]))
    before = rss_kib()
    for _ in range(10_000):
        await configured.process_sha256(iter([b"x"]))
    grown = rss_kib() - before
    assert grown < 4 * 1024, f"resident memory grew by {grown} KiB"


@pytest.mark.parametrize("where", ["after asyncio.run", "inside the running loop"])
def test_process_exits_cleanly_with_tasks_in_flight(where):
    code = """
        import asyncio, os, sys, pyzarvo
        pyzarvo.configure()
        chunk = bytes(8192)
        async def main():
            futs = [pyzarvo.process_sha256(iter([chunk] * 20000)) for _ in range(4)]
            await asyncio.sleep(0.05)
            if EXIT_INSIDE:
                print("exiting", flush=True)
                sys.exit(3)
        asyncio.run(main())
        print("exiting", flush=True)
        sys.exit(3)
    """.replace("EXIT_INSIDE", "True" if where == "inside the running loop" else "False")
    start = time.monotonic()
    proc = run_python(code, timeout=20)
    assert time.monotonic() - start < 5
    assert proc.returncode == 3, proc.stderr
    assert "exiting" in proc.stdout
