"""OBO throughput: pyzarvo.request_obo against psycopg's async pool calling the same stored
function, side by side on one throwaway local PostgreSQL; one decision at a time after the
database sat idle, against psycopg's round trip of the same statement; and where the time of a
1 MiB raw stream with OBO on goes.

Needs psycopg[binary] and psycopg-pool from PyPI (pip install .[bench]). Starts its own server with
scripts/pg-test-server.sh and stops it at the end.
"""
import asyncio
import sys
import time

import pyzarvo
from bench_common import (chunks_of, percentile, psycopg_connect, response_obo_round_trips, start_pg_server,
                          stop_pg_server, text_like, use_pg_server)

CONCURRENCY = 32
CALLS = 3200


GAPS_MS = (0, 5, 60)   # back to back; token pacing; a guarded answer's releases
IDLE_CALLS = 200


def p50_p90(times):
    return percentile(times, 50) * 1e3, percentile(times, 90) * 1e3


def print_idle_latency(pg, nmers):
    """One decision at a time after the database sat idle for a gap: what a gateway pays on a
    release. psycopg's synchronous round trip of the same statement is the floor the machine sets."""
    async def ours(gap):
        times = []
        for _ in range(IDLE_CALLS):
            start = time.perf_counter()
            await pyzarvo.response_obo(b"chunk", nmers, api_user="u", api_id="api", obo_user="u", obo_api="api")
            times.append(time.perf_counter() - start)
            await asyncio.sleep(gap / 1e3)
        return p50_p90(times)

    print(f"one decision at a time (response_obo), after the database sat idle; p50 / p90 ms")
    with psycopg_connect(pg) as conn:
        for gap in GAPS_MS:
            a, b = asyncio.run(ours(gap)), p50_p90(response_obo_round_trips(conn, nmers, gap / 1e3, IDLE_CALLS))
            print(f"  gap {gap:3d} ms   psycopg round trip {b[0]:6.3f} / {b[1]:6.3f}   "
                  f"pyzarvo.response_obo {a[0]:6.3f} / {a[1]:6.3f}   added {a[0] - b[0]:+.3f} ms p50")


def main():
    try:
        import psycopg  # noqa: F401
        import psycopg_pool
    except ImportError:
        sys.exit("bench_obo needs psycopg[binary] and psycopg-pool")
    pg = start_pg_server()
    try:
        use_pg_server(pg)
        pyzarvo.configure()
        nmers = {i * 7919: b"block" for i in range(16)}

        async def ours():
            sem = asyncio.Semaphore(CONCURRENCY)

            async def one():
                async with sem:
                    await pyzarvo.request_obo(b"chunk", nmers, api_user="u", api_id="api")
            start = time.perf_counter()
            await asyncio.gather(*[one() for _ in range(CALLS)])
            return CALLS / (time.perf_counter() - start)

        async def theirs():
            conninfo = (f"host={pg['PGTEST_HOST']} port={pg['PGTEST_PORT']} user={pg['PGTEST_USER']} "
                        f"password={pg['PGTEST_PASSWORD']} dbname={pg['PGTEST_DATABASE']}")
            async with psycopg_pool.AsyncConnectionPool(conninfo, min_size=5, max_size=5, open=False) as pool:
                await pool.open(wait=True)
                sem = asyncio.Semaphore(CONCURRENCY)
                keys = list(nmers)

                async def one():
                    async with sem, pool.connection() as conn:
                        cur = await conn.execute("SELECT * FROM request_obo(%s, %s, %s)", (keys, "u", "api"))
                        await cur.fetchone()
                start = time.perf_counter()
                await asyncio.gather(*[one() for _ in range(CALLS)])
                return CALLS / (time.perf_counter() - start)

        asyncio.run(ours())  # warm up the pool
        ours_rate = max(asyncio.run(ours()) for _ in range(2))
        theirs_rate = max(asyncio.run(theirs()) for _ in range(2))
        print(f"request_obo, {CALLS} calls with {CONCURRENCY} in flight, pool of 5 connections")
        print(f"  psycopg async pool   {theirs_rate:8.0f} calls/s")
        print(f"  pyzarvo.request_obo  {ours_rate:8.0f} calls/s   ratio {ours_rate / theirs_rate:.2f}x")

        print_idle_latency(pg, nmers)

        data = text_like(1 << 20, seed=5)
        chunks = chunks_of(data)

        async def stream(**kw):
            start = time.perf_counter()
            r = await pyzarvo.stream_process(iter(chunks), **kw)
            return time.perf_counter() - start, r

        off, r_off = asyncio.run(stream())
        on, r_on = asyncio.run(stream(api_user="u", api_id="api"))
        calls = len(chunks)
        print(f"1 MiB raw stream ({calls} chunks, {len(r_on.fingerprints)} fingerprints)")
        print(f"  stages only (OBO off)        {off * 1e3:8.1f} ms")
        print(f"  with OBO on                  {on * 1e3:8.1f} ms")
        print(f"  database/service share       {(on - off) * 1e3:8.1f} ms "
              f"({(on - off) / on * 100:.0f} %, about {(on - off) / calls * 1e3:.2f} ms per chunk's OBO call)")
    finally:
        stop_pg_server(pg)


if __name__ == "__main__":
    main()
