"""OBO throughput: pyzarvo.request_obo against psycopg's async pool calling the same stored
function, side by side on one throwaway local PostgreSQL; and where the time of a 1 MiB raw
stream with OBO on goes.

Needs psycopg[binary] and psycopg-pool from PyPI. Starts its own server with
scripts/pg-test-server.sh and stops it at the end.
"""
import asyncio
import os
import subprocess
import sys
import time

import pyzarvo
from bench_common import chunks_of, text_like

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CONCURRENCY = 32
CALLS = 3200


def start_server():
    out = subprocess.run([os.path.join(ROOT, "scripts", "pg-test-server.sh"), "start", "--load-sql",
                          os.path.join(ROOT, "sql", "obo_reference.sql")],
                         capture_output=True, text=True, check=True).stdout
    env_file = next(line.split("=", 1)[1].strip("'\"") for line in out.splitlines()
                    if line.startswith("export PGTEST_DIR="))
    values = dict(line.split("=", 1) for line in open(os.path.join(env_file, "conn.env")).read().splitlines()
                  if "=" in line)
    return values


def main():
    try:
        import psycopg  # noqa: F401
        import psycopg_pool
    except ImportError:
        sys.exit("bench_obo needs psycopg[binary] and psycopg-pool")
    pg = start_server()
    try:
        os.environ.update({"POSTGRES_HOST": pg["PGTEST_HOST"], "POSTGRES_PORT": pg["PGTEST_PORT"],
                           "POSTGRES_USER": pg["PGTEST_USER"], "POSTGRES_PASSWORD": pg["PGTEST_PASSWORD"],
                           "POSTGRES_DATABASE": pg["PGTEST_DATABASE"], "ENABLE_OBO": "1"})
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
        subprocess.run(["bash", "-c", f"{os.path.join(ROOT, 'scripts', 'pg-test-server.sh')} stop {pg['PGTEST_DIR']}"],
                       capture_output=True)


if __name__ == "__main__":
    main()
