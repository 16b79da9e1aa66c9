"""The library under a gateway's load and faults: many concurrent streams and OBO calls against a
PostgreSQL that allows few connections, a database that restarts, a service that fails, and
configure running while all that goes on. Short forms run by default; ZARVO_LONG_TESTS=1 runs the
long ones. Traffic stays on loopback and every loop is bounded in count and time."""
import asyncio
import os
import random
import time

import pytest

import pyzarvo
from conftest import OBO_ON, run_python, start_pg_server, stop_pg_server

LONG = os.environ.get("ZARVO_LONG_TESTS") == "1"
KEY = "test-key"
POOL_SIZE = 5


@pytest.fixture(scope="module")
def small_pg_server():
    """A server that allows 20 connections, as a modest production database might."""
    server = start_pg_server("--max-connections", "20")
    yield server
    stop_pg_server(server)


@pytest.fixture
def small_obo(small_pg_server, fake_service, monkeypatch):
    """OBO on against the small server, the service client on the fake service."""
    fake_service.reset()
    small_pg_server.reset()
    for name, value in small_pg_server.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("PGAPPNAME", "zarvo-load")
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON,
                             max_retries=3, initial_backoff=0.05, backoff_factor=1.0)
    yield small_pg_server
    fake_service.reset()
    monkeypatch.undo()
    pyzarvo.configure()


def our_backends(db, state=None):
    where = " AND state = '%s'" % state if state else ""
    return int(db.sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zarvo-load' "
                      f"AND pid <> pg_backend_pid(){where}"))


def content(i, size=16 * 1024):
    return random.Random(i).randbytes(size)


def chunks(data, size=8 * 1024):
    return iter([data[i:i + size] for i in range(0, len(data), size)])


async def test_concurrent_obo_streams_are_all_decided_on_the_shared_pool(small_obo):
    streams = 200 if LONG else 60
    calls = [pyzarvo.stream_process(chunks(content(i, 64 * 1024)), direction="request", api_user="bob",
                                    api_id=f"load-{i}") for i in range(streams)]
    calls += [pyzarvo.request_obo(b"chunk", {i: b"chunk"}, api_user="bob", api_id=f"direct-{i}")
              for i in range(32)]
    start = time.monotonic()
    took = []

    async def timed(call):
        result = await call
        took.append(time.monotonic() - start)
        return result

    results = await asyncio.wait_for(asyncio.gather(*[timed(c) for c in calls]), 120)
    elapsed = time.monotonic() - start
    took.sort()
    decided = [r.obo for r in results[:streams]]
    assert all(d is not None and d["obo.user.name"] == "bob" for d in decided)
    assert all(r["obo.user.name"] == "bob" for r in results[streams:])
    assert our_backends(small_obo) <= POOL_SIZE
    print(f"{streams} OBO streams + 32 request_obo in {elapsed:.2f} s ({len(calls) / elapsed:.0f} calls/s); "
          f"completion p50 {took[len(took) // 2] * 1000:.0f} ms, p99 {took[int(len(took) * 0.99)] * 1000:.0f} ms")


async def test_database_restart_under_load_falls_back_then_decides_again(small_obo):
    small_obo.sql("INSERT INTO obo_nmer_owner VALUES (4242, 'zoe', 'api-z', 0)")
    probe = lambda: pyzarvo.request_obo(b"x", {4242: b"x"}, api_user="bob", api_id="probe")
    assert (await probe())["obo.user.name"] == "zoe"

    async def load(n):
        calls = [pyzarvo.stream_process(chunks(content(i)), direction="request", api_user="bob",
                                        api_id=f"restart-{n}-{i}") for i in range(20)]
        calls += [probe() for _ in range(10)]
        return await asyncio.wait_for(asyncio.gather(*calls), 60)

    during = asyncio.ensure_future(load(0))
    await asyncio.sleep(0.05)
    await asyncio.to_thread(small_obo.down)
    try:
        down = await load(1)  # every call completes, with the fallback identities
        assert all(r.obo == {"obo.user.name": "bob", "obo.api.id": f"restart-1-{i}"}
                   for i, r in enumerate(down[:20]))
        assert all(r == {"obo.user.name": "bob", "obo.api.id": "probe"} for r in down[20:])
    finally:
        await asyncio.to_thread(small_obo.up)
    await during
    back = time.monotonic()
    while (await probe())["obo.user.name"] != "zoe":
        assert time.monotonic() - back < 2, "decisions did not return within 2 s of the restart"
        await asyncio.sleep(0.05)


@pytest.mark.parametrize("fault", [
    {"status": 503, "body": "overloaded"},
    {"close": True},
])
async def test_failing_graph_service_leaves_streams_complete_within_the_retry_schedule(small_obo, fake_service,
                                                                                       fault):
    async def run(tag):
        return await asyncio.wait_for(asyncio.gather(*[
            pyzarvo.stream_process(chunks(content(i)), direction="request", api_user="bob", api_id=f"{tag}-{i}")
            for i in range(40)]), 60)

    await run("healthy")
    healthy_calls = len(fake_service.requests("/v1/graph/query"))
    fake_service.reset()
    fake_service.add_rules(dict(fault, method="POST", path="/v1/graph/query", times=None))
    openings = pyzarvo.metrics()["breakers"]["graph_service"]["openings"]
    results = await run("faulty")
    assert all(r.obo is not None and r.nmer_to_edges == {} for r in results)
    graph_calls = len(fake_service.requests("/v1/graph/query"))
    # A 503 is final at once; a dropped connection is tried again, 3 attempts in all. After a few
    # failures the breaker opens and the lookups fail at once, without asking.
    assert pyzarvo.metrics()["breakers"]["graph_service"]["openings"] > openings
    assert 0 < graph_calls < healthy_calls


async def test_index_streams_survive_configure_in_a_loop(tmp_path, configured_with):
    configured_with(env={"CQF_ENABLE_CQF": "true", "CQF_FILE_PATH": str(tmp_path)})
    stop = time.monotonic() + (10 if LONG else 2)

    def reconfigure():
        n = 0
        while time.monotonic() < stop:
            pyzarvo.configure()
            n += 1
        return n

    reconfiguring = asyncio.get_running_loop().run_in_executor(None, reconfigure)
    done = 0
    try:
        while time.monotonic() < stop:
            results = await asyncio.gather(*[pyzarvo.stream_process(chunks(content(i, 4096)))
                                             for i in range(8)])
            assert all(r.index_filename and os.path.exists(r.index_filename) for r in results)
            done += len(results)
    finally:
        configures = await reconfiguring
    assert done > 0 and configures > 0


IN_PROCESS_SERVICE = """
    import asyncio, http.server, json, threading, time, pyzarvo
    DELAY = {delay}

    class Service(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            time.sleep(DELAY)
            body = json.dumps({{"RKCQF": {{"keyBits": 12}}}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ticks = 0
    def ticker():
        global ticks
        while True:
            time.sleep(0.005)
            ticks += 1
    threading.Thread(target=ticker, daemon=True).start()

    start = time.monotonic()
    pyzarvo.configure(api_key="k", zarvo_host=f"http://127.0.0.1:{{server.server_port}}")
    elapsed = time.monotonic() - start
    async def key_bits():
        fps = await pyzarvo.process_ae(iter([bytes(range(256)) * 40]))
        return max(fps).bit_length()
    print("RESULT", elapsed, ticks, asyncio.run(key_bits()))
"""


@pytest.mark.parametrize("delay", [0, 1.0], ids=["prompt service", "slow service"])
def test_configure_lets_other_threads_run_while_it_waits_for_the_service(delay):
    proc = run_python(IN_PROCESS_SERVICE.format(delay=delay), timeout=60)
    assert proc.returncode == 0, proc.stderr
    elapsed, ticks, key_bits = proc.stdout.split("RESULT")[1].split()
    elapsed, ticks, key_bits = float(elapsed), int(ticks), int(key_bits)
    assert key_bits <= 12  # the served document took effect
    if delay:
        # A ticking thread of the caller's process kept running while configure waited.
        assert ticks >= elapsed / 0.005 * 0.3, (elapsed, ticks)
    else:
        assert elapsed < 1.0


SOAK = """
    import asyncio, gc, os, random, subprocess, pyzarvo
    pyzarvo.configure(config_override=OBO_ON)
    CALLS = CALL_COUNT

    def rss_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

    def fds():
        return len(os.listdir("/proc/self/fd"))

    async def one(i, rng):
        kind = i % 4
        data = rng.randbytes(rng.randrange(1, 20000))
        if kind == 0:
            call = pyzarvo.stream_process(iter([data[:7000], data[7000:]]), direction="request",
                                          api_user="bob", api_id=f"soak-{i}")
        elif kind == 1:
            call = pyzarvo.process_json(iter([b'{"k": "' + data.hex().encode()[:300] + b'"}']))
        elif kind == 2:
            call = pyzarvo.request_obo(data[:100], {i: data[:100]}, api_user="bob", api_id=f"soak-{i}")
        else:
            index = pyzarvo.Index()
            index.count_key_value(i, 0)
            return
        if rng.random() < 0.1:
            await asyncio.sleep(rng.random() * 0.002)
            call.cancel()
        try:
            await call
        except asyncio.CancelledError:
            pass

    async def batch(start, n, rng):
        await asyncio.gather(*[one(i, rng) for i in range(start, start + n)])

    async def main():
        rng = random.Random(5)
        await batch(0, 2000, rng)  # warm-up
        gc.collect()
        before = (rss_mib(), fds())
        for start in range(2000, 2000 + CALLS, 500):
            await batch(start, 500, rng)
        await asyncio.sleep(0.5)
        gc.collect()
        after = (rss_mib(), fds())
        busy = subprocess.run(
            ["psql", "-X", "-A", "-t", "-h", os.environ["POSTGRES_HOST"], "-p", os.environ["POSTGRES_PORT"],
             "-U", os.environ["POSTGRES_USER"], "-d", os.environ["POSTGRES_DATABASE"], "-c",
             "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zarvo-load' AND state <> 'idle'"],
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, PGPASSWORD=os.environ["POSTGRES_PASSWORD"], PGAPPNAME="psql")).stdout.strip()
        print("SOAK", before[0], after[0], before[1], after[1], busy)
    asyncio.run(main())
""".replace("OBO_ON", repr(OBO_ON))


def test_soak_keeps_memory_and_descriptors_flat_and_the_pool_idle(small_pg_server):
    calls = 20_000 if LONG else 4_000
    env = dict(small_pg_server.env(), PGAPPNAME="zarvo-load")
    proc = run_python(SOAK.replace("CALL_COUNT", str(calls)), timeout=600 if LONG else 180, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rss_before, rss_after, fds_before, fds_after, busy = map(float, proc.stdout.split("SOAK")[1].split())
    assert rss_after - rss_before <= 20, f"resident memory grew by {rss_after - rss_before:.1f} MiB"
    assert fds_after == fds_before
    assert busy == 0  # every pooled connection is back to idle
    print(f"soak of {calls} calls: RSS {rss_before:.1f} -> {rss_after:.1f} MiB, fds {fds_before:.0f} -> {fds_after:.0f}")
