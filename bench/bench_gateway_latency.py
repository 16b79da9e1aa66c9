"""Added latency per server-sent event: the reference gateway (examples/gateway, OBO on against a
throwaway local PostgreSQL) against a plain aiohttp pass-through proxy of the same upstream, side
by side in one run. Target: p50 added reaction <= 1 ms.

An upstream streams OpenAI-style chunk events with token-sized deltas (1 to 12 characters, about
150 bytes an event) at a fixed pace; a client posts a chat request through each proxy and notes
when every byte arrives. Per event, from the moment the upstream wrote it:
- reaction: until the bytes it let go reached the client, i.e. what passing one event through
  costs (for the gateway: reading the event, cutting, one database statement, one graph query,
  redaction, the writes). The guard decides on the answer's text, so most events only add a few
  characters to a block still being cut and let nothing go: reaction is taken over the events
  after which bytes reached the client before the next event was written, and the share of those
  is reported;
- first byte and whole event: until the event's first byte, and all of it, reached the client.
  These include holding back: an event waits until the block its text falls in is cut and
  decided (a block is 64 to 192 bytes of text, some 10 to 40 events here), by design.

Three set-ups, one after the other: requests that name no caller (OBO off: the guard's own
reading and hand-off), the database alone (no Zarvo service configured, so each decision's graph
query fails at once and the fallback applies), then the database and a local fake graph service
(tests/support/fake_service.py, itself a Python aiohttp server).

With the database, every reaction holds one statement's round trip, taken after the database
sat idle since the previous decision (a block, some 10 to 40 events). psycopg's round trip of the
same statement after the same idle time is printed beside it (needs psycopg, pip install .[bench]):
what any gateway asking this database pays on this machine.

    python bench/bench_gateway_latency.py [--events 300] [--interval-ms 5] [--rounds 3]
"""
import os

os.environ.setdefault("ZARVO_DIAGNOSTICS", "off")  # one line per decision otherwise

import argparse  # noqa: E402
import asyncio  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import aiohttp  # noqa: E402
from aiohttp import web  # noqa: E402

import pyzarvo  # noqa: E402
from bench_common import (ROOT, chat_events, passthrough_app, percentile, psycopg_connect,  # noqa: E402
                          response_obo_round_trips, run, start_fake_service, start_pg_server, stop_pg_server,
                          use_pg_server)

sys.path.insert(0, os.path.join(ROOT, "examples"))
from gateway.app import make_app  # noqa: E402
from gateway.settings import Settings, token_digest  # noqa: E402

TOKEN = "bench-token"  # the client's token for the gateway

REQUEST = json.dumps({"model": "bench", "stream": True, "messages": [
    {"role": "user", "content": "Tell me a long story about a town by the river, its bridge and its people."}]}).encode()


class Upstream:
    def __init__(self, events, interval):
        self.events, self.interval, self.sent = events, interval, []

    async def handle(self, request):
        await request.read()
        reply = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await reply.prepare(request)
        self.sent = []
        for event in self.events:
            self.sent.append(time.perf_counter())
            await reply.write(event)
            await asyncio.sleep(self.interval)
        await reply.write_eof()
        return reply


async def serve(app):
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", 0).start()
    return runner, "http://127.0.0.1:%d" % runner.addresses[0][1]


async def one_call(session, url, upstream):
    """(reaction, first-byte, whole-event latencies) of one streamed answer, in seconds."""
    arrivals = []   # (bytes received so far, time)
    received = 0
    async with session.post(url + "/v1/chat/completions", data=REQUEST,
                            headers={"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}) as resp:
        assert resp.status == 200, await resp.text()
        async for chunk in resp.content.iter_any():
            received += len(chunk)
            arrivals.append((received, time.perf_counter()))
    assert received == sum(map(len, upstream.events)), "the answer changed on the way"

    def arrival_of(offset):
        return next(t for upto, t in arrivals if upto > offset)

    reaction, first, whole = [], [], []
    start = 0
    written = upstream.sent + [float("inf")]
    for event, sent, following in zip(upstream.events, written, written[1:]):
        # Only events after which bytes reached the client before the next one was written.
        came = next((t for _, t in arrivals if sent <= t), None)
        if came is not None and came < following:
            reaction.append(came - sent)
        first.append(arrival_of(start) - sent)
        whole.append(arrival_of(start + len(event) - 1) - sent)
        start += len(event)
    return reaction, first, whole


async def compare(title, events, interval, rounds, caller=("bench-user", "bench-api")):
    upstream = Upstream(events, interval)
    up_app = web.Application()
    up_app.router.add_post("/v1/chat/completions", upstream.handle)
    up_runner, up_url = await serve(up_app)
    plain_runner, plain_url = await serve(passthrough_app(up_url))
    known = {token_digest(TOKEN): caller} if caller[0] else {}
    gw_runner, gw_url = await serve(make_app(Settings(upstream_url=up_url, callers=known, anonymous=not known)))
    samples = {"plain proxy": ([], [], []), "gateway": ([], [], [])}
    try:
        async with aiohttp.ClientSession() as session:
            for url in (plain_url, gw_url):   # warm-up: connections, pools, first statements
                await one_call(session, url, upstream)
            for _ in range(rounds):
                for name, url in (("plain proxy", plain_url), ("gateway", gw_url)):
                    for kept, new in zip(samples[name], await one_call(session, url, upstream)):
                        kept.extend(new)
    finally:
        for runner in (gw_runner, plain_runner, up_runner):
            await runner.cleanup()

    print(f"{title}: {len(events)} events every {interval * 1e3:.0f} ms, {rounds} rounds each; ms")
    for name, kinds in samples.items():
        print(f"  {name}: {len(kinds[0])} of {len(kinds[1])} events let bytes go before the next one came")
    print(f"  {'':22}{'reaction p50':>13}{'p99':>8}{'first byte p50':>16}{'p99':>8}{'whole event p50':>17}{'p99':>8}")
    stats = {name: [percentile(v, p) * 1e3 for v in kinds for p in (50, 99)] for name, kinds in samples.items()}
    added = [g - p for g, p in zip(stats["gateway"], stats["plain proxy"])]
    ratio = [g / p for g, p in zip(stats["gateway"], stats["plain proxy"])]
    widths = (13, 8, 16, 8, 17, 8)
    for label, row, form in (("plain proxy", stats["plain proxy"], "{:.3f}"), ("gateway", stats["gateway"], "{:.3f}"),
                             ("added by the gateway", added, "{:.3f}"), ("ratio gateway / plain", ratio, "{:.1f}x")):
        print(f"  {label:22}" + "".join(f"{form.format(v):>{w}}" for v, w in zip(row, widths)))
    print(f"  reaction p50 added {added[0]:.3f} ms: target <= 1 ms {'met' if added[0] <= 1 else 'MISSED'}")
    return len(events) * interval * (rounds + 1)   # seconds of answers the gateway passed


def decision_count():
    return pyzarvo.metrics()["decision_seconds"]["count"]


def print_database_floor(pg, gap):
    """psycopg's round trip of the gateway's statement (unnamed, as the gateway sends it by default)
    after the database sat idle for `gap` seconds."""
    try:
        conn = psycopg_connect(pg)
    except ImportError:
        print("  (psycopg is not installed: no round trip to compare with; pip install .[bench])")
        return
    with conn:
        times = response_obo_round_trips(conn, range(1, 9), gap, 60)
    print(f"  the database alone: psycopg's round trip of the same statement after {gap * 1e3:.0f} ms idle "
          f"(the mean time between this run's decisions): p50 {percentile(times, 50) * 1e3:.3f} ms, "
          f"p99 {percentile(times, 99) * 1e3:.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=300)
    parser.add_argument("--interval-ms", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    events = chat_events(args.events)
    interval = args.interval_ms / 1e3
    pg = start_pg_server()
    service = None
    try:
        use_pg_server(pg)
        assert pyzarvo.configure()
        # Requests that name no caller: OBO off, what the guard's reading and hand-off cost alone.
        run(compare("OBO off (no caller named)", events, interval, args.rounds, caller=(None, None)))
        before = decision_count()
        seconds = run(compare("OBO on, local database, no graph service", events, interval, args.rounds))
        print_database_floor(pg, seconds / max(1, decision_count() - before))
        service, url = start_fake_service()
        assert pyzarvo.configure(api_key="bench-key", zarvo_host=[url])
        run(compare("OBO on, local database and local fake graph service", events, interval, args.rounds))
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        stop_pg_server(pg)


if __name__ == "__main__":
    main()
