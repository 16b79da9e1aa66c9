"""Events per second, and added latency per event, under load: the gateway (`python -m gateway`,
one process, OBO on against a throwaway local PostgreSQL, failing closed, the fake graph service
in a process of its own) side by side with a plain aiohttp pass-through proxy of the same fake
upstream, in one run. Each proxy, the upstream and the graph service run in their own processes;
this process is the clients.

The upstream streams OpenAI-style chunk events with token-sized deltas (1 to 12 characters, about
150 bytes an event); each event carries the time it was written (CLOCK_MONOTONIC, the same in
every process) in its id.

1. Saturation: `--streams` (64) concurrent streamed chats of `--events` (300) events, the upstream
   writing each event as soon as the last one is written, each client starting a new chat as
   soon as its last one ends, for `--seconds`; the events per second that reach the clients.
2. Half load: the same number of concurrent streams, paced so that together they offer half of
   the plain proxy's saturation rate; from the upstream's write:
   - release: for every read that reaches a client, from the write of the newest event with bytes
     in it. What passing an event through costs: for the gateway, the read that releases a
     block's held-back text comes right after the event that completed the block;
   - whole event: for every event, until its last byte reached the client. For the gateway this
     includes holding back: an event's text waits until the block it falls in is cut and
     decided (some 10 to 40 token-sized events), by design.
   Also measured at half of the gateway's own saturation rate, where it is not queueing.

With each saturation run comes where the machine's CPU went, per process (this one being the
clients), in microseconds of CPU per event that reached a client: the two proxies share the
machine with the upstream, the clients, the graph service and PostgreSQL, so what the gateway's
decisions cost in those processes counts against its rate as much as its own work does.

    python bench/bench_gateway_events.py [--streams 64] [--events 300] [--seconds 6]
                                         [--saturation-only] [--perf perf.data]
"""
import argparse
import asyncio
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

import aiohttp
from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (CHAT_WORDS, ROOT, passthrough_app, percentile, run, start_fake_service,  # noqa: E402
                          start_pg_server, stop_pg_server)

TOKEN = "bench-token"
QUESTION = "Tell me a long story about a town by the river, its bridge and its people."
REQUEST = json.dumps({"model": "bench", "stream": True, "messages": [{"role": "user", "content": QUESTION}]}).encode()
EVENT_ID = re.compile(rb'"id":"e(\d+)"')


# ---------------------------------------------------------------------------------------------
# The processes: upstream and plain proxy (this file, run with --role), the gateway

def deltas(count, seed):
    rng = random.Random(seed)
    text = " ".join(rng.choice(CHAT_WORDS) for _ in range(count * 2))
    out, at = [], 0
    for _ in range(count):
        n = rng.randint(1, 12)
        out.append(text[at:at + n])
        at += n
    return out


def event(delta, index):
    # The id is written last, when the event goes out: "e" and the monotonic clock in nanoseconds.
    chunk = {"object": "chat.completion.chunk", "created": 1700000000 + index, "model": "bench",
             "choices": [{"index": 0, "delta": {"content": delta}, "finish_reason": None}]}
    body = json.dumps(chunk, separators=(",", ":"))
    return lambda: f'data: {{"id":"e{time.monotonic_ns()}",{body[1:]}\n\n'.encode()


def upstream_app():
    """Streams ?events=N events, one write each, every ?interval_us microseconds (0: at once)."""
    makers = [event(d, i) for i, d in enumerate(deltas(4000, 3))]

    async def handle(request):
        await request.read()
        count, interval = int(request.query["events"]), int(request.query.get("interval_us", 0)) / 1e6
        reply = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await reply.prepare(request)
        start = time.monotonic() + random.random() * interval   # streams out of step with each other
        for i in range(count):
            if interval:
                await asyncio.sleep(max(0.0, start + i * interval - time.monotonic()))
            else:
                await asyncio.sleep(0)
            await reply.write(makers[i % len(makers)]())
        await reply.write(b"data: [DONE]\n\n")
        await reply.write_eof()
        return reply

    app = web.Application()
    app.router.add_post("/v1/chat/completions", handle)
    return app


def serve_role(role, upstream_url):
    app = upstream_app() if role == "upstream" else passthrough_app(upstream_url)

    async def main():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, backlog=1024)
        await site.start()
        print("READY", runner.addresses[0][1], flush=True)
        await asyncio.Event().wait()
    asyncio.run(main())


def start_role(role, upstream_url=""):
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role", role, "--upstream", upstream_url],
                            stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split()
    assert ready and ready[0] == "READY", ready
    return proc, f"http://127.0.0.1:{ready[1]}"


def start_gateway(upstream_url, pg, service_url, directory, cprofile=None, workers=1, obo=True):
    callers = os.path.join(directory, "callers.json")
    with open(callers, "w") as f:
        json.dump({TOKEN: {"api_user": "bench-user", "api_id": "bench-api"}}, f)
    env = {name: value for name, value in os.environ.items() if not name.startswith(("GATEWAY_", "POSTGRES_"))}
    env.update({"POSTGRES_HOST": pg["PGTEST_HOST"], "POSTGRES_PORT": pg["PGTEST_PORT"],
                "POSTGRES_USER": pg["PGTEST_USER"], "POSTGRES_PASSWORD": pg["PGTEST_PASSWORD"],
                "POSTGRES_DATABASE": pg["PGTEST_DATABASE"], "ENABLE_OBO": "1" if obo else "0",
                **({"DQZ_API_KEY": "bench-key", "DQZ_ZARVO_HOST": service_url} if service_url else {}),
                "GATEWAY_UPSTREAM_URL": upstream_url, "GATEWAY_PORT": "0",
                "GATEWAY_FAIL_CLOSED": "1" if service_url and obo else "0",
                "GATEWAY_CALLERS_FILE": callers, "GATEWAY_LOG_LEVEL": "WARNING", "GATEWAY_WORKERS": str(workers)})
    log = open(os.path.join(directory, "gateway.log"), "w+")
    profiled = ["-m", "cProfile", "-o", os.path.abspath(cprofile)] if cprofile else []
    proc = subprocess.Popen([sys.executable, *profiled, "-m", "gateway"], cwd=os.path.join(ROOT, "examples"), env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    # At WARNING the gateway does not say where it listens: find its port.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        # Its port: a socket this process listens on, or (with workers) its children do.
        children = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
        pids = "|".join([str(proc.pid), *children])
        found = re.search(rf"127\.0\.0\.1:(\d+) .*pid=({pids}),", out)
        if found:
            return proc, f"http://127.0.0.1:{found[1]}", log
        assert proc.poll() is None, "the gateway exited"
        time.sleep(0.1)
    raise RuntimeError("the gateway did not start")


# ---------------------------------------------------------------------------------------------
# Where the CPU went

TICK = os.sysconf("SC_CLK_TCK")


def process_stat(pid):
    """(command name, user and system CPU seconds of all its threads) of a process; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            head, _, rest = f.read().rpartition(")")
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = rest.split()
    return head.partition("(")[2], (int(fields[11]) + int(fields[12])) / TICK


def cpu_seconds(pid, children=False):
    """User and system CPU of a process (all its threads), with `children` and theirs."""
    stat = process_stat(pid)
    if stat is None:
        return 0.0
    if not children:
        return stat[1]
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return stat[1] + sum(cpu_seconds(int(child), True) for child in found)


def postgres_seconds():
    stats = (process_stat(entry) for entry in os.listdir("/proc") if entry.isdigit())
    return sum(seconds for name, seconds in filter(None, stats) if name == "postgres")


def cpu_by_process(groups):
    """{name: CPU seconds so far} for {name: pid} (a proxy with its worker processes), PostgreSQL's
    processes together."""
    return {**{name: cpu_seconds(pid, name.endswith(("proxy", "gateway"))) for name, pid in groups.items()},
            "PostgreSQL": postgres_seconds()}


def print_cpu(before, after, events, seconds):
    used = {name: after[name] - before[name] for name in after}
    print(f"    CPU per event (µs), {sum(used.values()) / seconds:.2f} cores in all: " +
          ", ".join(f"{name} {used[name] / events * 1e6:.1f}" for name in used))


# ---------------------------------------------------------------------------------------------
# The clients

HEADERS = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}


async def saturate(url, streams, events, seconds):
    """Events per second reaching `streams` clients that each stream chat after chat."""
    counted, stop = [0], time.monotonic() + seconds

    async def client(session):
        while time.monotonic() < stop:
            async with session.post(f"{url}/v1/chat/completions?events={events}", data=REQUEST,
                                    headers=HEADERS) as resp:
                assert resp.status == 200, await resp.text()
                async for chunk in resp.content.iter_any():
                    if time.monotonic() < stop:
                        counted[0] += chunk.count(b"\n\n")
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
        began = time.monotonic()
        await asyncio.gather(*(client(session) for _ in range(streams)))
    return counted[0] / min(seconds, time.monotonic() - began)


async def paced(url, streams, rate, seconds):
    """(release, whole event) latencies in ms of `streams` streams offering `rate` events/s."""
    interval = streams / rate
    count = max(50, int(seconds / interval))
    release, whole = [], []

    async def client(session):
        pending, newest = b"", 0   # the event being received, and the time its id says it was written
        async with session.post(f"{url}/v1/chat/completions?events={count}&interval_us={int(interval * 1e6)}",
                                data=REQUEST, headers=HEADERS) as resp:
            assert resp.status == 200, await resp.text()
            async for chunk in resp.content.iter_any():
                now = time.monotonic_ns()
                *ended, rest = (pending + chunk).split(b"\n\n")
                sent = [int(found[1]) if found else 0 for found in map(EVENT_ID.search, ended + [rest])]
                sent[0] = sent[0] or newest   # the event under way may have shown its id in an earlier read
                whole.extend(now - t for t in sent[:len(ended)] if t)
                touched = [t for t in sent[:len(ended) + (1 if rest else 0)] if t]
                if touched:
                    release.append(now - max(touched))
                pending, newest = rest, sent[-1] if rest else 0

    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
        await asyncio.gather(*(client(session) for _ in range(streams)))
    return [v / 1e6 for v in release], [v / 1e6 for v in whole]


def decisions_so_far(url):
    """(decisions, seconds they took, decisions that fell back) so far, from the gateway's /metrics."""
    from prometheus_client.parser import text_string_to_metric_families

    async def scrape():
        async with aiohttp.ClientSession() as session:
            async with session.get(url + "/metrics") as resp:
                return await resp.text()
    samples = {s.name + str(sorted(s.labels.items())): s.value
               for family in text_string_to_metric_families(run(scrape())) for s in family.samples}
    fell_back = sum(v for k, v in samples.items() if k.startswith("zarvo_obo_decisions_total") and "fell_back" in k)
    return samples["zarvo_obo_decision_seconds_count[]"], samples["zarvo_obo_decision_seconds_sum[]"], fell_back


def print_decisions(before, after, indent="  "):
    """What the gateway's decisions took between two decisions_so_far(): where a stream waits."""
    count, total, fell_back = (a - b for a, b in zip(after, before))
    print(f"{indent}gateway decisions: {count:.0f}, {fell_back:.0f} fell back, mean {total / max(count, 1) * 1e3:.2f} ms")


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--events", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--perf", metavar="FILE", help="record the gateway's saturation run with perf into FILE")
    parser.add_argument("--cprofile", metavar="FILE", help="run the gateway under cProfile, its profile into FILE")
    parser.add_argument("--saturation-only", action="store_true")
    parser.add_argument("--gateway-workers", type=int, default=1, help="the gateway's worker processes")
    parser.add_argument("--no-graph", action="store_true",
                        help="no graph service: decisions fall back at once (failing open), to see what it costs")
    parser.add_argument("--no-obo", action="store_true",
                        help="OBO off: the guard hands the reads back as they came, to see what deciding costs")
    parser.add_argument("--role", choices=["upstream", "plain"])
    parser.add_argument("--upstream", default="")
    args = parser.parse_args()
    if args.role:
        serve_role(args.role, args.upstream)
        return

    pg = start_pg_server()
    procs = []
    try:
        service, service_url = start_fake_service()
        procs.append(service)
        upstream, upstream_url = start_role("upstream")
        procs.append(upstream)
        plain, plain_url = start_role("plain", upstream_url)
        procs.append(plain)
        directory = tempfile.mkdtemp(prefix="bench-gateway-")
        gateway, gateway_url, log = start_gateway(upstream_url, pg, None if args.no_graph else service_url,
                                                  directory, args.cprofile,
                                                  args.gateway_workers, obo=not args.no_obo)
        procs.append(gateway)
        proxies = {"plain proxy": plain_url, "gateway": gateway_url}

        for url in proxies.values():   # warm-up: connections, pools, first statements
            run(saturate(url, args.streams, args.events, 1.5))
        shared = {"upstream": upstream.pid, "clients": os.getpid(), "graph service": service.pid}
        cpu = {}
        before = cpu_by_process({"plain proxy": plain.pid, **shared})
        sat = {"plain proxy": run(saturate(plain_url, args.streams, args.events, args.seconds))}
        cpu["plain proxy"] = (before, cpu_by_process({"plain proxy": plain.pid, **shared}))
        # With --perf, the gateway's saturation run is recorded by perf (call graphs, 999 Hz).
        # BENCH_PERF_HZ and BENCH_PERF_CALLGRAPH ("--call-graph dwarf") change how it records.
        recorder = subprocess.Popen(["perf", "record", "-F", os.environ.get("BENCH_PERF_HZ", "999"),
                                     *os.environ.get("BENCH_PERF_CALLGRAPH", "-g").split(),
                                     "-o", args.perf, "-p", str(gateway.pid)],
                                    stderr=subprocess.DEVNULL) if args.perf else None
        before = cpu_by_process({"gateway": gateway.pid, **shared})
        decided = decisions_so_far(gateway_url)
        sat["gateway"] = run(saturate(gateway_url, args.streams, args.events, args.seconds))
        cpu["gateway"] = (before, cpu_by_process({"gateway": gateway.pid, **shared}))
        decided = (decided, decisions_so_far(gateway_url))
        if recorder is not None:
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
        print(f"saturation: {args.streams} concurrent streams of {args.events} token-sized events, "
              f"{args.seconds:g} s each")
        for name, rate in sat.items():
            print(f"  {name:12} {rate:10.0f} events/s")
            print_cpu(*cpu[name], rate * args.seconds, args.seconds)
        print_decisions(*decided)
        ratio = sat["gateway"] / sat["plain proxy"]
        print(f"  ratio gateway / plain proxy: {ratio:.3f} (target >= 0.75: {'met' if ratio >= 0.75 else 'MISSED'})")

        loads = (("half of the plain proxy's saturation", sat["plain proxy"] / 2),
                 ("half of the gateway's saturation", sat["gateway"] / 2))
        for title, rate in () if args.saturation_only else loads:
            print(f"\n{title}: {rate:.0f} events/s over {args.streams} streams "
                  f"(an event every {args.streams / rate * 1e3:.2f} ms on each); ms")
            stats = {}
            for name, url in proxies.items():
                decided = decisions_so_far(gateway_url) if name == "gateway" else None
                began = time.monotonic()
                release, whole = run(paced(url, args.streams, rate, args.seconds))
                took = time.monotonic() - began
                stats[name] = [percentile(v, p) for v in (release, whole) for p in (50, 99)]
                print(f"  {name:12} release  p50 {stats[name][0]:8.3f} p99 {stats[name][1]:8.3f}   whole event "
                      f"p50 {stats[name][2]:8.3f} p99 {stats[name][3]:8.3f}   ({len(whole)} events in {took:.1f} s, "
                      f"{len(whole) / took:.0f}/s)")
                if decided is not None:
                    print_decisions(decided, decisions_so_far(gateway_url), indent="    ")
            added = [g - p for g, p in zip(stats["gateway"], stats["plain proxy"])]
            print(f"  {'added':12} release  p50 {added[0]:8.3f} p99 {added[1]:8.3f}   whole event "
                  f"p50 {added[2]:8.3f} p99 {added[3]:8.3f}")
            print(f"  release added p50 <= 1 ms and p99 <= 5 ms: "
                  f"{'met' if added[0] <= 1 and added[1] <= 5 else 'MISSED'}")
        log.seek(0)
        problems = [line for line in log.read().splitlines() if "ERROR" in line or "Traceback" in line]
        if problems:
            print("\ngateway log:", *problems[:10], sep="\n  ")
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        stop_pg_server(pg)


if __name__ == "__main__":
    main()
