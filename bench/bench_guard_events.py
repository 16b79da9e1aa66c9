"""zarvo_guard on a streamed chat answer against stream_process of the same bytes, side by side:
OpenAI-style chunk events with deltas of 1 to 12 characters, an event a read, as a gateway hands
them over. With OBO on the guard reads the events, joins the deltas and decides on that text
(against a throwaway local PostgreSQL and the fake graph service in its own process);
stream_process cuts the raw bytes and asks about each read's blocks. With OBO off the guard hands
the reads back as they came. Reported: events per second and MB/s of each, and their ratio.

The events come from a list iterator, then (`--async-source`, as a gateway's socket gives them)
from an async generator that lets the loop run between two events.

    python bench/bench_guard_events.py [--events 20000] [--rounds 3] [--async-source]
"""
import os

os.environ.setdefault("ZARVO_DIAGNOSTICS", "off")  # one line per decision otherwise

import argparse  # noqa: E402
import asyncio  # noqa: E402
import time  # noqa: E402
import uuid  # noqa: E402

import pyzarvo  # noqa: E402
import zarvo_guard  # noqa: E402
from bench_common import chat_events, run, start_fake_service, start_pg_server, stop_pg_server, use_pg_server  # noqa: E402


def identity(obo):
    if not obo:
        return {}
    api = f"bench-{uuid.uuid4().hex[:8]}"
    return dict(api_user="bench-user", api_id=api, obo_user="bench-user", obo_api=api)


ASYNC_SOURCE = False  # --async-source


def source_of(events):
    if not ASYNC_SOURCE:
        return iter(events)

    async def reads():
        for event in events:
            yield event
            await asyncio.sleep(0)
    return reads()


async def reference(events, obo):
    return await pyzarvo.stream_process(source_of(events), direction="response", mime_type="text/event-stream",
                                        **identity(obo))


async def guarded(events, obo):
    released = 0
    async with zarvo_guard.guard(source_of(events), direction="response", mime_type="text/event-stream",
                                 **identity(obo)) as stream:
        async for part in stream:
            released += len(part.data)
    assert released == sum(map(len, events))


def compare(title, events, rounds, obo):
    size = sum(map(len, events))
    best = {"stream_process": float("inf"), "zarvo_guard": float("inf")}
    for _ in range(rounds):  # alternating, best of each: both see the same machine load
        for name, fn in (("stream_process", reference), ("zarvo_guard", guarded)):
            start = time.perf_counter()
            run(fn(events, obo))
            best[name] = min(best[name], time.perf_counter() - start)
    source = "an async generator" if ASYNC_SOURCE else "a list iterator"
    print(f"{title}: {len(events)} events, {size / 1e6:.1f} MB, an event a read from {source}, best of {rounds}")
    for name, seconds in best.items():
        print(f"  {name:16} {len(events) / seconds:10.0f} events/s {size / seconds / 1e6:8.1f} MB/s")
    print(f"  ratio zarvo_guard / stream_process: {best['stream_process'] / best['zarvo_guard']:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--async-source", action="store_true")
    args = parser.parse_args()
    global ASYNC_SOURCE
    ASYNC_SOURCE = args.async_source
    events = chat_events(args.events)
    assert pyzarvo.configure()
    compare("OBO off", events, args.rounds, obo=False)
    pg = start_pg_server()
    service = None
    try:
        use_pg_server(pg)
        service, url = start_fake_service()
        assert pyzarvo.configure(api_key="bench-key", zarvo_host=[url])
        compare("OBO on, local database and local fake graph service", events, args.rounds, obo=True)
    finally:
        if service is not None:
            service.terminate()
            service.wait()
        stop_pg_server(pg)


if __name__ == "__main__":
    main()
