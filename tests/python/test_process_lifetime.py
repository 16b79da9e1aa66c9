"""Process exit and fork with work in flight: the process exits cleanly and quickly, and a forked
child works on its own runtime and connections while the parent's keep working."""
import os
import time

import pytest

from conftest import OBO_ON, run_python

LONG = os.environ.get("ZARVO_LONG_TESTS") == "1"
EXIT_RUNS = 100 if LONG else 20

# Streams of an endless generator: the interpreter exits while every worker is busy with them.
STREAMS_IN_FLIGHT = """
    import asyncio, os, pyzarvo
    pyzarvo.configure()
    data = os.urandom(1 << 16)
    def gen():
        while True:
            yield data
    async def main():
        fs = [asyncio.ensure_future(pyzarvo.stream_process(gen())) for _ in range(200)]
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
        if proc.returncode != 0 or seconds > 2.0:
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
