"""Helpers shared by the benchmarks: timing, text-like content, streamed chat answers, peak
memory, a throwaway PostgreSQL server and the fake graph service."""
import json
import os
import random
import resource
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PG_SCRIPT = os.path.join(ROOT, "scripts", "pg-test-server.sh")


def best_of(runs, fn):
    """Fastest wall time of `runs` calls of fn()."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def percentile(values, p):
    """The p-th percentile of values (nearest rank); nan when there are none."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))] if ordered else float("nan")


def text_like(size, seed=1):
    """Deterministic text-like bytes: words from a small vocabulary with varying line lengths."""
    import random
    rng = random.Random(seed)
    words = [w.encode() for w in (
        "the of and to in is that for it as was with be by on not he this are or his from at which "
        "but have an they you were her she there been one all we their has would when if so no what "
        "request response model token stream content fingerprint index chunk block user api service "
        "database graph edge nmer redact policy message system assistant temperature latency").split()]
    out = bytearray()
    piece = bytearray()
    while len(out) < size:
        piece.clear()
        for _ in range(rng.randint(5, 20)):
            piece += rng.choice(words) + b" "
        piece[-1:] = b"\n"
        out += piece
        if len(out) > 1 << 20 and len(out) * 2 <= size:
            out += bytes(out)  # repeat what we have (cheap), with fresh text mixed in on the next rounds
    return bytes(out[:size])


def sha256_of_chunks(chunks):
    """The reference: hashlib's SHA-256 updated chunk by chunk."""
    import hashlib
    h = hashlib.sha256()
    for c in chunks:
        h.update(c)
    return h.digest()


def chunks_of(data, size=8096):
    return [data[i:i + size] for i in range(0, len(data), size)]


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


_LOOP = None


def run(coro):
    """Runs `coro` on one long-lived event loop. (asyncio.run's SIGINT handling formats the
    finished main task, result included, with reprlib, which sorts a large result dict's keys
    and would be charged to the code under test.)"""
    import asyncio
    global _LOOP
    if _LOOP is None:
        _LOOP = asyncio.new_event_loop()
    return _LOOP.run_until_complete(coro)


def start_pg_server():
    """A throwaway PostgreSQL server with the reference functions: its PGTEST_* values."""
    out = subprocess.run([PG_SCRIPT, "start", "--load-sql", os.path.join(ROOT, "sql", "obo_reference.sql")],
                         capture_output=True, text=True, check=True).stdout
    directory = next(line.split("=", 1)[1].strip("'\"") for line in out.splitlines()
                     if line.startswith("export PGTEST_DIR="))
    with open(os.path.join(directory, "conn.env")) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def stop_pg_server(pg):
    subprocess.run([PG_SCRIPT, "stop", pg["PGTEST_DIR"]], capture_output=True)


def psycopg_connect(pg):
    """A psycopg connection (autocommit) to the server of start_pg_server()."""
    import psycopg
    return psycopg.connect(host=pg["PGTEST_HOST"], port=pg["PGTEST_PORT"], user=pg["PGTEST_USER"],
                           password=pg["PGTEST_PASSWORD"], dbname=pg["PGTEST_DATABASE"], autocommit=True)


def response_obo_round_trips(conn, nmers, gap, calls):
    """psycopg's round trips (seconds) of the response_obo statement, one at a time, each after
    the database sat idle for `gap` seconds: the floor the machine sets for one decision."""
    times = []
    for _ in range(calls):
        time.sleep(gap)
        start = time.perf_counter()
        conn.execute("SELECT * FROM response_obo(%s, %s, %s, %s, %s)", (list(nmers), "u", "api", "u", "api")).fetchall()
        times.append(time.perf_counter() - start)
    return times


def use_pg_server(pg):
    """Points pyzarvo's OBO settings at the server and switches OBO on (for the next configure)."""
    os.environ.update({"POSTGRES_HOST": pg["PGTEST_HOST"], "POSTGRES_PORT": pg["PGTEST_PORT"],
                       "POSTGRES_USER": pg["PGTEST_USER"], "POSTGRES_PASSWORD": pg["PGTEST_PASSWORD"],
                       "POSTGRES_DATABASE": pg["PGTEST_DATABASE"], "ENABLE_OBO": "1"})


CHAT_WORDS = ("the of and to in is that for it as was with be by on not this are or from at which but have an they "
              "request response model token stream content index chunk block user service graph message system").split()


def chat_events(count, seed=3):
    """A streamed chat answer as an OpenAI-style API writes it: `count` chunk events of about 150
    bytes, each carrying a delta of 1 to 12 characters, then [DONE]. One bytes object per event."""
    rng = random.Random(seed)
    text = " ".join(rng.choice(CHAT_WORDS) for _ in range(count * 2))
    events, at = [], 0
    for i in range(count):
        n = rng.randint(1, 12)
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000 + i,
                 "model": "bench", "choices": [{"index": 0, "delta": {"content": text[at:at + n]},
                                                "finish_reason": None}]}
        at += n
        events.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    return events + [b"data: [DONE]\n\n"]


def start_fake_service(api_key="bench-key"):
    """tests/support/fake_service.py in a process of its own: (process, URL)."""
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "support", "fake_service.py"), "--port", "0",
                             "--api-key", api_key], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split()
    assert ready and ready[0] == "READY", ready
    return proc, f"http://127.0.0.1:{ready[1]}"


def passthrough_app(upstream_url, path="/v1/chat/completions"):
    """The reference for the gateway: a plain aiohttp proxy that streams both bodies of `path`
    through unchanged, query string included."""
    import aiohttp
    from aiohttp import web
    app = web.Application()
    session_key = web.AppKey("session", aiohttp.ClientSession)

    async def handle(request):
        async with request.app[session_key].post(upstream_url + path, params=request.rel_url.query,
                                                 data=request.content.iter_chunked(8192),
                                                 headers={"Content-Type": request.content_type}) as upstream:
            reply = web.StreamResponse(status=upstream.status,
                                       headers={"Content-Type": upstream.headers["Content-Type"]})
            await reply.prepare(request)
            async for chunk in upstream.content.iter_any():
                await reply.write(chunk)
            await reply.write_eof()
            return reply

    async def client_session(app):
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
            app[session_key] = session
            yield

    app.cleanup_ctx.append(client_session)
    app.router.add_post(path, handle)
    return app
