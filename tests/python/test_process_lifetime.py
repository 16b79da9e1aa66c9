"""Process exit and fork with work in flight: the process exits cleanly and quickly, and a forked
child works on its own runtime and connections while the parent's keep working."""
import os
import time

import pytest

from conftest import OBO_ON, run_python

LONG = os.environ.get("ZARVO_LONG_TESTS") == "1"
EXIT_RUNS = int(os.environ.get("ZARVO_EXIT_RUNS", 100 if LONG else 20))
# A sanitizer build (scripts/asan-exit-check.sh) starts and stops more slowly.
EXIT_SECONDS = float(os.environ.get("ZARVO_EXIT_SECONDS", 2.0))

# Streams of an endless generator, plain and guarded: the interpreter exits while every worker is
# busy with them.
STREAMS_IN_FLIGHT = """
    import asyncio, os, pyzarvo, zarvo_guard
    pyzarvo.configure()
    data = os.urandom(1 << 16)
    def gen():
        while True:
            yield data
    async def drain(stream):
        async for _ in stream:
            pass
    async def main():
        fs = [asyncio.ensure_future(pyzarvo.stream_process(gen())) for _ in range(180)]
        fs += [asyncio.ensure_future(drain(zarvo_guard.guard(gen(), direction="response"))) for _ in range(20)]
        await asyncio.sleep(0.5)
    asyncio.run(main())
"""

# The same with OBO calls against the database and requests to the service in flight.
OBO_AND_SERVICE_IN_FLIGHT = """
    import asyncio, os, pyzarvo
    pyzarvo.configure(api_key="test-key", zarvo_host=[os.environ["SERVICE_URL"]],
                      config_override=OBO_ON)
    data = os.urandom(1 << 14)
    def gen():
        for _ in range(64):
            yield data
    async def main():
        fs = []
        for i in range(200):
            kind = i % 4
            if kind == 0:
                fs.append(pyzarvo.stream_process(gen(), direction="request", api_user="bob", api_id=f"exit-{i}"))
            elif kind == 1:
                fs.append(pyzarvo.request_obo(data[:4096], {i: b"x"}, api_user="bob", api_id=f"exit-{i}"))
            elif kind == 2:
                fs.append(pyzarvo.post_object(f"exit-{i}.bin", "owner", data=data[:1000]))
            else:
                fs.append(pyzarvo.stream_process(gen()))
        await asyncio.sleep(0.3)
    asyncio.run(main())
""".replace("OBO_ON", repr(OBO_ON))


def exit_runs(code, runs, env=None):
    """Runs `code` `runs` times; returns the failures as (run, return code, seconds, stderr)."""
    failures = []
    for run in range(runs):
        start = time.monotonic()
        proc = run_python(code, timeout=30, env=env)
        seconds = time.monotonic() - start
        if proc.returncode != 0 or seconds > EXIT_SECONDS:
            failures.append((run, proc.returncode, round(seconds, 2), proc.stderr[-300:]))
    return failures


def test_exit_with_streams_in_flight_is_clean_and_quick():
    assert exit_runs(STREAMS_IN_FLIGHT, EXIT_RUNS) == []


@pytest.fixture
def slow_service(fake_service):
    """The fake service answering graph queries and uploads late, so that requests are in flight."""
    fake_service.reset()
    fake_service.add_rules({"path": "/v1/graph/query", "delay": 2, "json": {}, "times": None},
                           {"path_prefix": "/v1/storage", "delay": 2, "times": None})
    yield fake_service
    fake_service.reset()


def test_exit_with_obo_and_service_calls_in_flight_is_clean_and_quick(pg_server, slow_service):
    env = dict(pg_server.env(), SERVICE_URL=slow_service.url)
    assert exit_runs(OBO_AND_SERVICE_IN_FLIGHT, EXIT_RUNS, env) == []


# ---------------------------------------------------------------------------------------------
# Fork

FORKED_CHILD_WORKS = """
    import asyncio, json, os, subprocess, sys, pyzarvo
    TAG = os.environ["TAG"]

    def backends(app):
        out = subprocess.run(["psql", "-X", "-A", "-t", "-h", os.environ["POSTGRES_HOST"],
                              "-p", os.environ["POSTGRES_PORT"], "-U", os.environ["POSTGRES_USER"],
                              "-d", os.environ["POSTGRES_DATABASE"], "-c",
                              f"SELECT pid FROM pg_stat_activity WHERE application_name = '{app}'"],
                             capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, PGPASSWORD=os.environ["POSTGRES_PASSWORD"], PGAPPNAME="psql"))
        return sorted(int(line) for line in out.stdout.split())

    async def obo_calls(prefix):
        calls = [pyzarvo.request_obo(b"chunk", {7: b"chunk"}, api_user="bob", api_id=f"{prefix}-{i}")
                 for i in range(5)]
        return await asyncio.gather(*calls)

    async def everything():
        w = lambda f: asyncio.wait_for(f, 10)
        s = await w(pyzarvo.stream_process(iter([b"hello" * 1000])))
        j = await w(pyzarvo.process_json(iter([b'{"k": "' + b"v" * 100 + b'"}'])))
        o = await w(pyzarvo.request_obo(b"x", {1: b"x"}, api_user="bob", api_id=f"child-{TAG}"))
        p = await w(pyzarvo.post_object(f"child-{TAG}.bin", "owner", data=b"x"))
        return s.sha256.hex(), len(j), o, p

    os.environ["PGAPPNAME"] = "parent-" + TAG
    pyzarvo.configure(api_key="test-key", zarvo_host=[os.environ["SERVICE_URL"]], config_override=OBO_ON)
    asyncio.run(obo_calls("warm"))
    before = backends("parent-" + TAG)
    expected = asyncio.run(everything())
    pid = os.fork()
    if pid == 0:
        os.environ["PGAPPNAME"] = "child-" + TAG
        try:
            got = asyncio.run(everything())
            print("CHILD", got == expected, got, len(backends("child-" + TAG)), flush=True)
            os._exit(0)
        except BaseException as e:
            print("CHILD FAILED", repr(e), flush=True)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    after_child = backends("parent-" + TAG)
    decisions = asyncio.run(obo_calls("after"))
    # The parent's sessions are the same backends after the child (its calls may open more).
    print("PARENT", status, len(before) > 0, before == after_child and set(before) <= set(backends("parent-" + TAG)),
          all(d == {"obo.user.name": "bob", "obo.api.id": f"after-{i}"} for i, d in enumerate(decisions)),
          flush=True)
""".replace("OBO_ON", repr(OBO_ON))


def server_log_since(pg_server, offset):
    with open(pg_server.log_path, errors="replace") as f:
        f.seek(offset)
        return f.read()


def test_forked_child_works_on_its_own_connections_and_the_parent_keeps_its_own(pg_server, fake_service):
    fake_service.reset()
    log_start = os.path.getsize(pg_server.log_path) if pg_server.log_path else 0
    env = dict(pg_server.env(), SERVICE_URL=fake_service.url, TAG=str(os.getpid()))
    proc = run_python(FORKED_CHILD_WORKS, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    child = next(line for line in proc.stdout.splitlines() if line.startswith("CHILD"))
    assert child.startswith("CHILD True") and child.endswith(" 1"), child  # one connection of its own
    assert "PARENT 0 True True True" in proc.stdout, proc.stdout
    if pg_server.log_path:
        log = server_log_since(pg_server, log_start)
        assert not [line for line in log.splitlines()
                    if "invalid frontend message" in line or "unexpected message" in line
                    or "protocol" in line.lower()], log


FORK_POOL = """
    import asyncio, hashlib, multiprocessing, pyzarvo
    pyzarvo.configure()

    def inputs(i):
        return [bytes([i]) * 5000, hashlib.sha256(bytes([i])).digest() * 300]

    async def stream(i):
        return await asyncio.wait_for(pyzarvo.stream_process(iter(inputs(i))), 10)

    def run_one(i):
        r = asyncio.run(stream(i))
        return r.sha256.hex(), sorted(r.fingerprints.items())

    expected = [run_one(i) for i in range(20)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map(run_one, range(20))
    print("EQUAL", got == expected, flush=True)
"""


def test_fork_pool_maps_streams_with_the_parents_results():
    proc = run_python(FORK_POOL, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "EQUAL True" in proc.stdout, proc.stdout


FORK_WHILE_BUSY = """
    import asyncio, hashlib, os, random, threading, pyzarvo
    pyzarvo.configure()
    data = os.urandom(1 << 16)
    want = hashlib.sha256(data * 32).hexdigest()

    async def small_stream():
        return await asyncio.wait_for(pyzarvo.stream_process(iter([data] * 4)), 10)

    def child_then_exit():
        try:
            r = asyncio.run(small_stream())
            os._exit(0 if r.sha256.hex() == hashlib.sha256(data * 4).hexdigest() else 2)
        except BaseException:
            os._exit(1)

    def fork_from_a_thread(statuses):
        # The child keeps only the forking thread, which runs no event loop.
        pid = os.fork()
        if pid == 0:
            child_then_exit()
        statuses.append(os.waitpid(pid, 0)[1])

    async def round_(n):
        streams = [pyzarvo.stream_process(iter([data] * 32)) for _ in range(50)]
        await asyncio.sleep(random.uniform(0, 0.02))
        statuses = []
        forker = threading.Thread(target=fork_from_a_thread, args=(statuses,))
        forker.start()
        results = await asyncio.wait_for(asyncio.gather(*streams), 30)
        await asyncio.get_running_loop().run_in_executor(None, forker.join, 30)
        return statuses == [0] and all(r.sha256.hex() == want for r in results)

    async def main():
        return [await round_(n) for n in range(ROUND_COUNT)]

    print("ROUNDS", asyncio.run(main()), flush=True)
"""


def test_fork_while_streams_are_in_flight_leaves_both_processes_working():
    rounds = 100 if LONG else 20
    proc = run_python(FORK_WHILE_BUSY.replace("ROUND_COUNT", str(rounds)), timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert f"ROUNDS {[True] * rounds}" in proc.stdout, proc.stdout
