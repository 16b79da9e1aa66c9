"""OBO against a real PostgreSQL server and the local fake service: the three Python entry points,
the pipeline's OBO stage and graph lookup, and configure with OBO enabled."""
import asyncio
import json
import os
import random
import socket
import uuid

import pytest

import pyzarvo
from conftest import OBO_ON, run_python

KEY = "test-key"
NOT_INITIALIZED = "OBO processor not initialized. Call configure first."
DATA = random.Random(7).randbytes(6000)
CHUNKS = [DATA[:3000], DATA[3000:]]


def unique(prefix):
    # The original-call memory is process-wide: every test uses API ids of its own.
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def own(db, nmer, user, api, priority=0):
    """Seeds a decision: content with this nmer belongs to (user, api)."""
    db.sql(f"INSERT INTO obo_nmer_owner VALUES ({nmer}, '{user}', '{api}', {priority})")


def identity(user, api, redact=None):
    d = {"obo.user.name": user, "obo.api.id": api}
    if redact is not None:
        d["obo.redact.nmers"] = redact
    return d


@pytest.fixture
def service(fake_service):
    fake_service.reset()
    yield fake_service
    fake_service.reset()


@pytest.fixture
def obo(obo_env, service, capfd):
    """OBO enabled against the test database, with the service client on the fake service."""
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[service.url], config_override=OBO_ON) is True
    capfd.readouterr()
    yield obo_env


async def reference_fingerprints():
    """The stream's fingerprints in gathering order, from a run without OBO."""
    r = await pyzarvo.stream_process(iter(CHUNKS))
    assert r.obo is None
    return list(r.fingerprints)


# ---------------------------------------------------------------------------------------------
# Entry points


def test_entry_points_need_configure_and_a_published_handle():
    # OBO enabled but the database unreachable: configure succeeds and publishes no handle.
    proc = run_python("""
        import asyncio, pyzarvo
        calls = [lambda: pyzarvo.request_obo(b"c", {1: b"c"}),
                 lambda: pyzarvo.response_obo(b"c", {}),
                 lambda: pyzarvo.original_call_terminated()]
        async def outcomes():
            for call in calls:
                try:
                    print("RESOLVED", await call())
                except RuntimeError as e:
                    print("RAISED", e)
        asyncio.run(outcomes())
        print("CONFIGURED", pyzarvo.configure(config_override={"dqz_genai_lib": {"processPipeline": {"enableOBO": True}}}))
        asyncio.run(outcomes())
    """, env={"POSTGRES_HOST": "127.0.0.1", "POSTGRES_PORT": closed_port(), "POSTGRES_USER": "u",
              "POSTGRES_PASSWORD": "p"})
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    results = [line for line in out if line.startswith(("RAISED", "RESOLVED", "CONFIGURED"))]
    assert results == ["RAISED Configuration not initialized. Call configure first."] * 3 + \
        ["CONFIGURED True"] + [f"RAISED {NOT_INITIALIZED}"] * 3
    assert any(line.startswith("Warning: Failed to initialize OBO processor: ") for line in out)


@pytest.mark.parametrize("call, expected, message", [
    (lambda: pyzarvo.request_obo(b"c", {1: b"c"}, api_user="ann", api_id="api-1"),
     identity("ann", "api-1"), "[ERROR] request_obo: Failed to initialize OBO database"),
    (lambda: pyzarvo.request_obo(b"c", {}), identity("anonymous", "default"),
     "[ERROR] request_obo: Failed to initialize OBO database"),
    (lambda: pyzarvo.response_obo(b"c", {1: b"c"}, api_user="ann", api_id="api-1", obo_user="bob",
                                  obo_api="api-2"),
     identity("bob", "api-2"), "[WARNING] response_obo: OBO database not initialized. Call request_obo() first."),
    (lambda: pyzarvo.response_obo(b"c", {}), identity("anonymous", "default"),
     "[WARNING] response_obo: OBO database not initialized. Call request_obo() first."),
    (lambda: pyzarvo.original_call_terminated("ann", "api-1"), 0,
     "[WARNING] original_call_terminated: OBO database not initialized"),
])
async def test_obo_disabled_handle_has_no_pool(configured, capfd, call, expected, message):
    capfd.readouterr()
    result = await call()
    assert result == expected and type(result) is type(expected)
    assert capfd.readouterr().out.splitlines() == [message]


@pytest.mark.parametrize("call, error", [
    (lambda: pyzarvo.request_obo(b"c", {"12": b"x"}), TypeError),
    (lambda: pyzarvo.response_obo(b"c", {1.0: b"x"}), TypeError),
    (lambda: pyzarvo.request_obo(b"c", {2 ** 63: b"x"}), OverflowError),
    (lambda: pyzarvo.response_obo(b"c", {-2 ** 63 - 1: b"x"}), OverflowError),
    (lambda: pyzarvo.request_obo(b"c", {1: "x"}), TypeError),
    (lambda: pyzarvo.request_obo(b"c", {1: bytearray(b"x")}), TypeError),
    (lambda: pyzarvo.request_obo("c", {}), TypeError),
    (lambda: pyzarvo.response_obo(bytearray(b"c"), {}), TypeError),
    (lambda: pyzarvo.request_obo(b"c", [(1, b"c")]), TypeError),
    (lambda: pyzarvo.request_obo(b"c", {}, None, 5), TypeError),
    (lambda: pyzarvo.response_obo(b"c", {}, obo_api=b"a"), TypeError),
    (lambda: pyzarvo.original_call_terminated(api_id=1), TypeError),
])
async def test_argument_errors_raise_at_call_time(configured, call, error):
    with pytest.raises(error):
        call()


N1, N2 = 4242, 777
N_MIN, N_MAX = -2 ** 63, 2 ** 63 - 1


@pytest.mark.parametrize("direction, chunk_dict, owners, expected", [
    ("request", {N1: b"one"}, [], ("bob", "{api}")),
    ("request", {N1: b"one", N2: b"two"}, [(N1, "alice", "api-x", 0), (N2, "carol", "api-c", 5)],
     ("carol", "api-c")),
    ("request", {N_MIN: b"lo", N_MAX: b"hi"}, [(N_MIN, "neg", "api-n", 0)], ("neg", "api-n")),
    ("request", {N_MAX: b"hi"}, [(N_MAX, "top", "api-t", 0)], ("top", "api-t")),
    ("request", {}, [(N1, "alice", "api-x", 0)], ("bob", "{api}")),
    ("response", {N1: b"one"}, [], ("dave", "api-d")),
    ("response", {N1: b"one"}, [(N1, "alice", "api-x", 0)], ("alice", "api-x")),
    ("response", {}, [(N1, "alice", "api-x", 0)], ("dave", "api-d")),
])
async def test_database_decides_the_identity(obo, direction, chunk_dict, owners, expected):
    api = unique("api-b")
    for nmer, user, owner_api, priority in owners:
        own(obo, nmer, user, owner_api, priority)
    if direction == "request":
        result = await pyzarvo.request_obo(b"chunk", chunk_dict, "text/plain", "bob", api)
    else:
        result = await pyzarvo.response_obo(b"chunk", chunk_dict, None, "bob", api, "dave", "api-d")
    assert result == identity(expected[0], expected[1].format(api=api))


async def test_original_call_terminated_is_the_database_count(obo):
    api = unique("api")
    obo.sql("INSERT INTO obo_original_call (api_user, api_id) "
            f"SELECT 'ann', '{api}' FROM generate_series(1, 3)")
    first = await pyzarvo.original_call_terminated("ann", api)
    assert first == 3 and type(first) is int
    assert await pyzarvo.original_call_terminated("ann", api) == 0


async def test_request_and_response_bracket_an_original_call(obo):
    # Both entry points work on the final chunk: a request the database attributes to the calling
    # API records an original call, and the response for that API ends it in the database.
    api, other = unique("api"), unique("api")
    own(obo, N1, "ann", api)
    obo.sql(f"INSERT INTO obo_original_call (api_user, api_id) VALUES ('ann', '{other}')")
    open_calls = f"SELECT count(*) FROM obo_original_call WHERE api_id = '{api}' AND closed_at IS NULL"
    assert await pyzarvo.request_obo(b"x", {N1: b"x"}, api_user="ann", api_id=api) == identity("ann", api)
    assert obo.sql(open_calls) == "1"
    assert await pyzarvo.response_obo(b"x", {N1: b"x"}, api_user="ann", api_id=api) == identity("ann", api)
    assert obo.sql(open_calls) == "0"
    # A response for an API that never made an original call here does not ask the database.
    own(obo, N2, "ann", other)
    await pyzarvo.response_obo(b"y", {N2: b"y"}, api_user="ann", api_id=other)
    assert obo.sql(f"SELECT count(*) FROM obo_original_call WHERE api_id = '{other}' AND closed_at IS NULL") == "1"


GRAPH = {"edges": [{"edge": "e-private", "auth.allow": ["alice"]}, {"edge": "e-open", "auth.allow": ["all"]}],
         "nmer_map": {"-5": ["e-open", "e-private"], str(N2): ["e-open"]}}


@pytest.mark.parametrize("call, owners, redacted", [
    (lambda api: pyzarvo.request_obo(b"xx-secret-yy", {-5: b"secret", N2: b"yy"}, api_user="bob", api_id=api),
     [], True),
    (lambda api: pyzarvo.request_obo(b"xx-secret-yy", {-5: b"secret", N2: b"yy"}, api_user="alice", api_id=api),
     [], False),
    # The decided user counts, not the caller.
    (lambda api: pyzarvo.request_obo(b"xx-secret-yy", {-5: b"secret", N2: b"yy"}, api_user="bob", api_id=api),
     [(N2, "alice", "api-a")], False),
    (lambda api: pyzarvo.response_obo(b"xx-secret-yy", {-5: b"secret", N2: b"yy"}, api_user="alice", api_id=api,
                                      obo_user="bob", obo_api="api-b"),
     [], True),
])
async def test_graph_refusal_redacts(obo, service, call, owners, redacted):
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "json": GRAPH})
    for nmer, user, api in owners:
        own(obo, nmer, user, api)
    result = await call(unique("api"))
    assert ("obo.redact.nmers" in result) == redacted
    if redacted:
        assert result["obo.redact.nmers"] == ["-5"]
    (query,) = service.requests("/v1/graph/query")
    assert sorted(json.loads(query["body"])["qlist"]) == [-5, N2]
    assert query["headers"].get("Authorization") == f"Bearer {KEY}"


# ---------------------------------------------------------------------------------------------
# The pipeline's OBO stage


def stream_backends(db, since):
    """Connections of the test role opened after `since` (server time), other than psql's own."""
    return int(db.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user "
                      f"AND pid <> pg_backend_pid() AND backend_start > '{since}'"))


@pytest.mark.parametrize("identity_args, has_obo", [
    ({}, False),
    ({"api_user": "bob", "api_id": "api-s"}, True),
])
async def test_stream_uses_the_published_pool_and_opens_no_connection_of_its_own(obo, capfd, identity_args,
                                                                                 has_obo):
    since = obo.sql("SELECT clock_timestamp()")
    r = await pyzarvo.stream_process(iter(CHUNKS), **identity_args)
    assert (r.obo is not None) == has_obo
    # configure's pool has an idle connection, which the stream's calls use.
    assert stream_backends(obo, since) == 0
    assert "obo_processor: Testing initial pool connection..." not in capfd.readouterr().out


@pytest.mark.parametrize("owners, expected", [
    ("none", "caller"),
    ("all", "caller"),     # every answer names the caller itself
    ("first", "other"),
])
async def test_request_stream_identity(obo, owners, expected):
    fps = await reference_fingerprints()
    api = unique("api")
    if owners == "all":
        obo.sql("INSERT INTO obo_nmer_owner VALUES " + ", ".join(f"({n}, 'bob', '{api}', 0)" for n in fps))
    elif owners == "first":
        own(obo, fps[0], "zoe", "api-z")
    r = await pyzarvo.stream_process(iter(CHUNKS), direction="request", api_user="bob", api_id=api)
    assert r.obo == (identity("bob", api) if expected == "caller" else identity("zoe", "api-z"))
    assert list(r.fingerprints) == fps


@pytest.mark.parametrize("first_owner, last_owner, expected", [
    (None, None, ("u", "a")),
    (("x", "api-x"), ("y", "api-y"), ("x", "api-x")),   # later answers do not change it
    (("u", "a"), ("y", "api-y"), ("y", "api-y")),       # an answer equal to the start is no override
    (None, ("y", "api-y"), ("y", "api-y")),
])
async def test_response_stream_keeps_the_first_different_answer(obo, first_owner, last_owner, expected):
    fps = await reference_fingerprints()
    # The first block is cut while the first chunk is consumed, the last one at the end.
    if first_owner:
        own(obo, fps[0], *first_owner)
    if last_owner:
        own(obo, fps[-1], *last_owner)
    r = await pyzarvo.stream_process(iter(CHUNKS), direction="response", api_user="bob",
                                     api_id=unique("api"), obo_user="u", obo_api="a")
    assert r.obo == identity(*expected)


async def test_json_stream_asks_per_long_value(obo):
    text = random.Random(3).randbytes(900).hex()
    doc = json.dumps({"short": "x", "long": text}).encode()
    ref = await pyzarvo.stream_process(iter([doc]), mime_type="application/json")
    fps = list(ref.fingerprints)
    assert fps
    own(obo, fps[-1], "zoe", "api-z")
    r = await pyzarvo.stream_process(iter([doc]), mime_type="application/json", api_user="bob",
                                     api_id=unique("api"))
    assert r.obo == identity("zoe", "api-z")


async def test_stream_redacts_what_the_graph_refuses(obo, service):
    fps = await reference_fingerprints()
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None,
                       "json": {"edges": [{"edge": "e", "auth.allow": ["alice"]}],
                                "nmer_map": {str(fps[0]): ["e"]}}})
    r = await pyzarvo.stream_process(iter(CHUNKS), api_user="bob", api_id=unique("api"))
    assert r.obo["obo.redact.nmers"] == [str(fps[0])]
    assert r.nmer_to_edges == {str(fps[0]): ["e"]} and r.edge_to_auth == {"e": ["alice"]}


async def test_unreachable_database_disables_obo_for_the_stream(obo_env, capfd):
    fps = await reference_fingerprints()
    os.environ["POSTGRES_PORT"] = closed_port()
    assert pyzarvo.configure(config_override=OBO_ON) is True
    capfd.readouterr()
    r = await pyzarvo.stream_process(iter(CHUNKS), api_user="bob", api_id="api-s")
    assert r.obo is None
    assert list(r.fingerprints) == fps
    warnings = [line for line in capfd.readouterr().out.splitlines() if "Disabling OBO" in line]
    assert len(warnings) == 1
    assert warnings[0].startswith("[WARNING] Failed to initialize OBO processor: ")
    assert warnings[0].endswith(". Disabling OBO functionality for this pipeline.")


async def test_graph_lookup_fills_the_maps(service, capfd):
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[service.url]) is True
    fps = await reference_fingerprints()
    a, b = str(fps[0]), str(fps[1])
    service.reset()
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "json": {
        "edges": [{"edge": "e1", "auth.allow": ["ann", "all"]}, {"edge": "e2", "auth.allow": []},
                  {"edge": "e3", "auth.allow": None}],
        "nmer_map": {a: ["e1", "e2"], b: ["e2"], "999": []}}})
    capfd.readouterr()
    r = await pyzarvo.stream_process(iter(CHUNKS))
    assert r.nmer_to_edges == {a: ["e1", "e2"], b: ["e2"]}
    assert r.edge_to_auth == {"e1": ["ann", "all"], "e2": []}
    (query,) = service.requests("/v1/graph/query")
    assert sorted(json.loads(query["body"])["qlist"]) == sorted(fps)
    assert f"[INFO] Querying Zarvo API for {len(fps)} nmers" in capfd.readouterr().out


@pytest.mark.parametrize("answer, error", [
    ({"status": 500, "body": "graph down"}, "Server returned error 500: graph down"),
    ({"json": {"edges": "none"}}, "Invalid edges format in response"),
    ({"json": {"edges": [{"edge": "e", "auth.allow": []}]}}, "Missing nmer_map in response"),
    # Answers of another shape decide nothing: the lookup fails.
    ({"json": {"error": "overloaded"}}, 'Unreadable graph answer: no "edges"'),
    ({"json": None}, "Unreadable graph answer: not an object"),
    ({"json": {"edges": [{"edge": "e", "auth.allow": "ann"}], "nmer_map": {}}},
     'Unreadable graph answer: an "auth.allow" is not a list of user names'),
])
async def test_failing_graph_lookup_leaves_the_maps_empty(service, capfd, answer, error):
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[service.url]) is True
    service.add_rules({"method": "POST", "path": "/v1/graph/query", **answer})
    capfd.readouterr()
    r = await pyzarvo.stream_process(iter(CHUNKS))
    assert r.nmer_to_edges == {} and r.edge_to_auth == {}
    assert r.fingerprints
    warnings = [line for line in capfd.readouterr().out.splitlines() if "Failed to lookup nmer data" in line]
    assert warnings == [f"[WARNING] Failed to lookup nmer data: {error}. Continuing without edge/auth data."]


def test_offline_stream_has_empty_maps_and_prints_nothing():
    proc = run_python("""
        import asyncio, pyzarvo
        pyzarvo.configure()
        print("---", flush=True)
        async def stream():
            return await pyzarvo.stream_process(iter([bytes(range(256)) * 20]))
        r = asyncio.run(stream())
        print(bool(r.fingerprints), r.nmer_to_edges, r.edge_to_auth, r.obo)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("---\n", 1)[1] == "True {} {} None\n"


# ---------------------------------------------------------------------------------------------
# configure with OBO enabled


async def test_configure_publishes_a_handle_usable_after_it_returned(obo_env, capfd):
    assert set("@/:") <= set(obo_env.password) or "PGTEST_PASSWORD" in os.environ
    assert pyzarvo.configure(config_override=OBO_ON) is True
    out = capfd.readouterr().out
    assert "[INFO] Initializing OBO processor with configuration" in out
    assert "[INFO] OBO processor initialized successfully" in out
    assert out.count("obo_processor: Testing initial pool connection...") == 1  # one handle serves both slots
    assert "Failed" not in out and "Warning" not in out
    api = unique("api")
    for i in range(8):
        own(obo_env, 100 + i, f"user{i}", api)
    # More calls at once than the pool has connections, all on the worker runtime.
    calls = [pyzarvo.request_obo(b"x", {100 + i: b"x"}, api_user="bob", api_id="api-b") for i in range(8)]
    results = await asyncio.wait_for(asyncio.gather(*calls), 20)
    assert results == [identity(f"user{i}", api) for i in range(8)]
    assert obo_env.password not in capfd.readouterr().out


async def test_failed_configure_keeps_the_published_handle(obo_env, capfd):
    assert pyzarvo.configure(config_override=OBO_ON) is True
    own(obo_env, N1, "alice", "api-x")
    secret = "wr@ng/pa:ss-" + uuid.uuid4().hex[:6]
    os.environ["POSTGRES_PASSWORD"] = secret
    capfd.readouterr()
    assert pyzarvo.configure(config_override=OBO_ON) is True
    out = capfd.readouterr().out
    assert "[ERROR] Failed to initialize OBO processor: " in out
    assert "Warning: Failed to initialize OBO processor: " in out
    assert secret not in out and "pa:ss" not in out
    # The earlier handle still serves the entry points.
    assert await pyzarvo.request_obo(b"x", {N1: b"x"}, api_user="bob", api_id="api-b") == identity("alice", "api-x")


def test_configure_does_not_wait_for_busy_workers(obo_env):
    # Streams whose generators occupy every worker thread of the runtime must not stop configure,
    # which holds the interpreter lock throughout.
    proc = run_python("""
        import asyncio, os, threading, pyzarvo
        pyzarvo.configure()
        gate, waiting = threading.Event(), threading.Semaphore(0)
        def gen():
            yield b"x" * 1000
            waiting.release()
            gate.wait(2)
            yield b"y" * 1000
        async def main():
            count = 2 * (os.cpu_count() or 1)
            futs = [pyzarvo.stream_process(gen()) for _ in range(count)]
            # Every generator is inside its wait.
            assert await asyncio.to_thread(lambda: all(waiting.acquire(timeout=10) for _ in range(count)))
            print("CONFIGURED", pyzarvo.configure(config_override={"dqz_genai_lib": {"processPipeline": {"enableOBO": True}}}), flush=True)
            gate.set()
            await asyncio.gather(*futs)
            print(await pyzarvo.request_obo(b"x", {}, api_user="bob", api_id="api-b"))
        asyncio.run(main())
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "CONFIGURED True" in proc.stdout
    assert "{'obo.user.name': 'bob', 'obo.api.id': 'api-b'}" in proc.stdout
