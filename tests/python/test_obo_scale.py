"""OBO at scale: prefork worker processes (forked after configure) share one PostgreSQL through
PgBouncer in transaction mode, which hands each transaction whatever server connection is free,
so nothing may live on a server session between statements."""
import asyncio
import contextlib
import multiprocessing
import os
import random
import socket
import tempfile
import threading
import time

import pytest

import pyzarvo
from conftest import OBO_ON, start_pg_server, stop_pg_server

KEY = "test-key"
WORKERS = 4
STREAMS = 100
CALLS = 20
POOL_SIZE = 8  # PgBouncer's default_pool_size: the server connections it opens at most


@pytest.fixture(scope="module")
def bounced():
    """A server that allows 20 connections, with PgBouncer in transaction mode in front of it."""
    server = start_pg_server("--max-connections", "20", "--pgbouncer", "transaction", "--pool-size", str(POOL_SIZE))
    with open(os.path.join(server.directory, "conn.env")) as f:
        server.bouncer_port = dict(line.rstrip("\n").split("=", 1) for line in f)["PGTEST_BOUNCER_PORT"]
    yield server
    stop_pg_server(server)


def signed(nmer):
    return nmer - (1 << 64) if nmer >= 1 << 63 else nmer


def server_backends(server):
    return int(server.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user "
                          "AND backend_type = 'client backend' AND pid <> pg_backend_pid()"))


def worker(index, data):
    """One prefork worker: its OBO streams and request_obo calls at once. Returns the identities
    decided and the library's lines, read back from its standard output."""
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)

        async def work():
            streams = [pyzarvo.stream_process(iter([data[i:i + 8192] for i in range(0, len(data), 8192)]),
                                              direction="request", api_user="bob", api_id=f"w{index}-s{n}")
                       for n in range(STREAMS)]
            calls = [pyzarvo.request_obo(b"x", {4242: b"x"}, api_user="bob", api_id=f"w{index}-c{n}")
                     for n in range(CALLS)]
            results = await asyncio.gather(*streams, *calls)
            return ([r.obo["obo.user.name"] for r in results[:STREAMS]] +
                    [r["obo.user.name"] for r in results[STREAMS:]])

        decided = asyncio.run(work())
        os.fsync(1)
        out.seek(0)
        return decided, out.read().decode(errors="replace")


def test_prefork_workers_share_pgbouncer_in_transaction_mode(bounced, fake_service, monkeypatch):
    assert pyzarvo.configure() is True
    data = random.Random(7).randbytes(32 * 1024)
    async def fingerprints():
        return (await pyzarvo.stream_process(iter([data]))).fingerprints
    first_nmer = next(iter(asyncio.run(fingerprints())))
    bounced.reset()
    bounced.sql(f"INSERT INTO obo_nmer_owner VALUES (4242, 'zoe', 'api-z', 0), ({signed(first_nmer)}, 'zoe', 'api-z', 0)")
    for name, value in bounced.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("POSTGRES_PORT", bounced.bouncer_port)
    fake_service.reset()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON) is True

    most = 0
    running = True

    def watch():
        nonlocal most
        while running:
            most = max(most, server_backends(bounced))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
            outcomes = pool.starmap(worker, [(i, data) for i in range(WORKERS)], chunksize=1)
    finally:
        running = False
        watcher.join()
        pyzarvo.configure()

    for decided, lines in outcomes:
        # Every call decided by the database (a fallback gives bob), and no statement failed.
        assert decided == ["zoe"] * (STREAMS + CALLS)
        assert "[ERROR]" not in lines and "42P05" not in lines and "26000" not in lines, lines[-2000:]
    assert 0 < most <= POOL_SIZE


@pytest.fixture
def obo_with_service(obo_env, fake_service):
    fake_service.reset()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON, max_retries=1,
                             initial_backoff=0.01, backoff_factor=1.0) is True
    yield fake_service
    fake_service.reset()


def delta(before, after):
    d = after["decisions"]
    b = before["decisions"]
    return (d["decided"] - b["decided"],
            {cause: n - b["fell_back"][cause] for cause, n in d["fell_back"].items()},
            after["decision_seconds"]["count"] - before["decision_seconds"]["count"])


async def guarded_call(data, api):
    import zarvo_guard
    parts = [p.data async for p in zarvo_guard.guard(iter([data]), direction="response", api_user="bob", api_id=api,
                                                     obo_user="bob", obo_api=api)]
    assert b"".join(parts) == data


class Door:
    """A TCP forwarder to the fake service that can be shut: shut, nothing listens on its port, so
    connections to it are refused, and the connections through it are cut; opened again, it
    listens on the same port."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.port = None
        self.listener = None
        self.open_connections = []
        self.lock = threading.Lock()
        self.open()

    def open(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port or 0))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        self.listener = listener
        threading.Thread(target=self.accept, args=(listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return   # shut
            target = socket.create_connection(("127.0.0.1", self.target_port))
            with self.lock:
                self.open_connections += [client, target]
            for a, b in ((client, target), (target, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def shut(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            connections, self.open_connections = self.open_connections, []
        for s in connections:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()


@pytest.fixture
def service_door(obo_env, fake_service):
    """OBO on with the service reached through a Door; afterwards the library points at the
    fake service itself again."""
    fake_service.reset()
    door = Door(fake_service.port)
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[f"http://127.0.0.1:{door.port}"], config_override=OBO_ON,
                             max_retries=1, initial_backoff=0.01, backoff_factor=1.0) is True
    yield door
    door.shut()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON) is True


@pytest.mark.parametrize("fault", ["refusing connections", "dropping connections"])
async def test_an_outage_of_the_graph_service_costs_milliseconds(service_door, fake_service, fault, capfd):
    data = random.Random(9).randbytes(4096)
    await guarded_call(data, "api-before")
    if fault == "refusing connections":
        service_door.shut()
    else:
        fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "close": True})
    capfd.readouterr()
    # The first failures take their time, then the breaker opens.
    for n in range(20):
        await guarded_call(data, f"api-out-{n}")
        if pyzarvo.metrics()["breakers"]["graph_service"]["state"] == "open":
            break
    assert pyzarvo.metrics()["breakers"]["graph_service"]["state"] == "open"
    started = time.monotonic()
    await asyncio.gather(*[guarded_call(data, f"api-fast-{n}") for n in range(200)])
    assert time.monotonic() - started < 1
    # Back: within the cool-down and a second, decisions are made again.
    if fault == "refusing connections":
        service_door.open()
    else:
        fake_service.reset()
    back = time.monotonic()
    while pyzarvo.metrics()["breakers"]["graph_service"]["state"] != "closed":
        assert time.monotonic() - back < 1 + 1, "decisions did not resume within the cool-down and a second"
        await guarded_call(data, "api-back")
        await asyncio.sleep(0.05)
    lines = capfd.readouterr().out.splitlines()
    assert len([line for line in lines if "the graph service failed 5 times" in line]) == 1
    assert len([line for line in lines if "the graph service answers again" in line]) == 1
    # While it was open, no line per call.
    assert len([line for line in lines if "Failed to get nmer edge and auth" in line]) < 10


async def test_the_metrics_add_up_to_the_calls_made(obo_with_service, capfd):
    service = obo_with_service
    before = pyzarvo.metrics()
    for n in range(12):
        await pyzarvo.request_obo(b"x", {n: b"x"}, api_user="bob", api_id=f"m-{n}")
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": 3, "status": 503, "json": {}})
    for n in range(3):
        await pyzarvo.request_obo(b"x", {n: b"x"}, api_user="bob", api_id=f"f-{n}")
    after = pyzarvo.metrics()
    decided, fell_back, counted = delta(before, after)
    assert (decided, fell_back["graph_service"], counted) == (12, 3, 15)
    assert sum(fell_back.values()) == 3
    assert after["pool"]["max"] == 5 and after["pool"]["in_use"] == 0 and after["pool"]["idle"] >= 1
