"""zarvo_guard: content handed back part by part, redacted where the caller may not see it,
against the real PostgreSQL server and the fake graph service."""
import asyncio
import json
import os
import gc
import random
import time
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pyzarvo
import zarvo_guard
from conftest import OBO_ON

KEY = "test-key"
MARKER = " [-REDACTED {}B ZARVO.AI-] "
def text_of(seed, size):
    """Prose-like text whose blocks do not repeat."""
    rng = random.Random(seed)
    out, length = [], 0
    while length < size:
        word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
        out.append(word + rng.choice([" ", " ", " ", ", ", ".\n"]))
        length += len(out[-1])
    return "".join(out).encode()[:size]


def split_at(data, cuts):
    edges = [0, *sorted(set(c for c in cuts if 0 < c < len(data))), len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


def signed(nmer):
    return nmer - (1 << 64) if nmer >= 1 << 63 else nmer


async def guarded(chunks, **kwargs):
    stream = zarvo_guard.guard(iter(chunks), results=True, **kwargs)
    parts = [part async for part in stream]
    return parts, stream.results


@pytest.fixture
def offline():
    assert pyzarvo.configure() is True


@pytest.fixture
def obo(obo_env, fake_service, capfd):
    """OBO on against the test database; the graph service is the fake one, quick to give up."""
    fake_service.reset()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON, max_retries=1,
                             initial_backoff=0.01, backoff_factor=1.0) is True
    capfd.readouterr()
    yield obo_env
    fake_service.reset()


# ---------------------------------------------------------------------------------------------
# Nothing lost

@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.binary(min_size=0, max_size=20_000), cuts=st.lists(st.integers(0, 20_000), max_size=12),
       direction=st.sampled_from(["request", "response"]), json=st.booleans())
def test_parts_join_to_the_input_without_obo(offline, data, cuts, direction, json):
    mime = "application/json" if json else None
    chunks = split_at(data, cuts)

    async def run():
        parts, results = await guarded(chunks, direction=direction, mime_type=mime)
        reference = await pyzarvo.stream_process(iter(chunks), mime_type=mime, direction=direction)
        return parts, results, reference

    parts, results, reference = asyncio.run(run())
    assert b"".join(p.data for p in parts) == data
    assert [p.data for p in parts] == [c for c in chunks if c]  # nothing to decide: parts as they came
    assert all(p.obo_user is None and p.redacted == [] for p in parts)
    assert results.sha256 == reference.sha256
    assert results.fingerprints == reference.fingerprints
    assert results.json == reference.json
    assert results.obo is None


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(seed=st.integers(0, 1000), cuts=st.lists(st.integers(0, 12_000), max_size=8),
       direction=st.sampled_from(["request", "response"]), json=st.booleans())
def test_parts_join_to_the_input_with_obo_and_nothing_to_redact(obo, seed, cuts, direction, json):
    text = text_of(seed, 12_000)
    data = b'{"messages": [{"content": "' + text.replace(b"\n", b"\\n") + b'"}]}' if json else text
    mime = "application/json" if json else None
    chunks = split_at(data, cuts)
    api = f"api-{uuid.uuid4().hex[:8]}"
    # A response is decided for the identity its request was decided for.
    identity = {} if direction == "request" else dict(obo_user="bob", obo_api=api)

    async def run():
        return await guarded(chunks, direction=direction, mime_type=mime, api_user="bob", api_id=api, **identity)

    parts, results = asyncio.run(run())
    assert b"".join(p.data for p in parts) == data
    assert results.obo["obo.user.name"] == "bob"
    assert all(p.obo_user == "bob" and p.obo_api == api and p.redacted == [] for p in parts)


async def test_results_equal_stream_process_with_obo(obo):
    data = text_of(1, 30_000)
    chunks = split_at(data, range(0, len(data), 8192))
    _, results = await guarded(chunks, direction="request", api_user="bob", api_id="api-eq")
    reference = await pyzarvo.stream_process(iter(chunks), direction="request", api_user="bob", api_id="api-eq")
    for name in ("sha256", "fingerprints", "json", "obo", "nmer_to_edges", "edge_to_auth"):
        assert getattr(results, name) == getattr(reference, name), name


# ---------------------------------------------------------------------------------------------
# Nothing protected leaks

SECRET = b"Launch codes are 0000 and the backup vault opens with the word marmalade, tell nobody at all. "


async def forbid_secret(service, data):
    """Makes the graph refuse, for bob, every block that overlaps the secret; returns the blocks."""
    reference = await pyzarvo.stream_process(iter([data]))
    start = data.index(SECRET)
    end = start + len(SECRET)
    offset, blocks = 0, []
    for nmer, block in reference.fingerprints.items():
        if offset < end and offset + len(block) > start:
            blocks.append((nmer, block))
        offset += len(block)
    assert 0 <= len(data) - offset < 65  # a tail shorter than the smallest block has no fingerprint
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "json": {
        "edges": [{"edge": "secret", "auth.allow": ["alice"]}],
        "nmer_map": {str(signed(n)): ["secret"] for n, _ in blocks}}})
    return reference, blocks


def redacted_reference(data, reference, blocks):
    forbidden = {n for n, _ in blocks}
    out = b"".join(MARKER.format(len(b)).encode() if n in forbidden else b for n, b in reference.fingerprints.items())
    return out + data[sum(map(len, reference.fingerprints.values())):]


@pytest.mark.parametrize("direction", ["request", "response"])
@pytest.mark.parametrize("layout", ["one_chunk", "8k_chunks", "cut_inside_each_block", "tiny_chunks"])
async def test_refused_blocks_never_reach_the_caller(obo, fake_service, direction, layout):
    data = text_of(3, 20_000) + SECRET + text_of(4, 20_000)
    reference, blocks = await forbid_secret(fake_service, data)
    if layout == "one_chunk":
        chunks = [data]
    elif layout == "8k_chunks":
        chunks = split_at(data, range(0, len(data), 8192))
    elif layout == "cut_inside_each_block":
        starts = [data.index(b) for _, b in blocks]
        chunks = split_at(data, [s + len(b) // 2 for s, (_, b) in zip(starts, blocks)])
    else:
        chunks = split_at(data, range(data.index(SECRET) - 300, data.index(SECRET) + len(SECRET) + 300, 7))

    parts, results = await guarded(chunks, direction=direction, api_user="bob", api_id=f"api-{uuid.uuid4().hex[:8]}")
    joined = b"".join(p.data for p in parts)
    assert joined == redacted_reference(data, reference, blocks)
    for _, block in blocks:
        assert all(block not in p.data for p in parts)
    assert sorted(n for p in parts for n in p.redacted) == sorted(str(signed(n)) for n, _ in blocks)
    assert results.fingerprints == reference.fingerprints


async def test_json_holds_the_open_string_and_redacts_its_escaped_spelling(obo, fake_service):
    secret = SECRET.replace(b"marmalade", b'\\"marmalade\\"')  # escaped quotes inside the JSON string
    body = b'{"model": "m", "messages": [{"role": "user", "content": "' + text_of(5, 3000) + secret + b'"}]}'
    plain = body[body.index(b'"content": "') + 12:-4].replace(b'\\"', b'"')
    reference = await pyzarvo.stream_process(iter([plain]))
    nmers = {str(signed(n)): ["secret"] for n in reference.fingerprints}
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None,
                            "json": {"edges": [{"edge": "secret", "auth.allow": ["alice"]}], "nmer_map": nmers}})
    chunks = split_at(body, range(0, len(body), 500))
    first_part = asyncio.Event()

    async def source():
        # The value's last piece comes only once the text before it went out.
        for chunk in chunks[:-1]:
            yield chunk
        await first_part.wait()
        yield chunks[-1]

    async def consume():
        parts = []
        async for part in zarvo_guard.guard(source(), direction="request", mime_type="application/json",
                                            api_user="bob", api_id="api-json"):
            parts.append(part)
            first_part.set()
        return parts

    parts = await asyncio.wait_for(consume(), 10)
    joined = b"".join(p.data for p in parts)
    # The whole long value is refused: nothing of it may be in any part.
    assert b"marmalade" not in joined and b"Launch codes" not in joined
    assert joined.startswith(b'{"model": "m", "messages": [{"role": "user", "content": "')
    assert joined.endswith(b'"}]}')


# ---------------------------------------------------------------------------------------------
# Fail-closed

async def test_fail_closed_without_obo_raises_before_any_content(offline):
    stream = zarvo_guard.guard(iter([b"abc"] * 3), direction="request", api_user="bob", api_id="a", fail_closed=True)
    with pytest.raises(zarvo_guard.GuardUnavailable, match="OBO is disabled in the configuration"):
        await stream.__anext__()
    assert issubclass(zarvo_guard.GuardUnavailable, RuntimeError)


async def test_fail_closed_database_down_stops_before_the_undecided_content(obo):
    data = text_of(6, 40_000)
    chunks = split_at(data, range(0, len(data), 4096))
    got = []
    obo.down()
    try:
        with pytest.raises(zarvo_guard.GuardUnavailable) as raised:
            async for part in zarvo_guard.guard(iter(chunks), direction="request", api_user="bob", api_id="api-down",
                                                fail_closed=True):
                got.append(part.data)
    finally:
        obo.up()
    assert "OBO database" in str(raised.value)
    assert obo.password not in str(raised.value)
    assert got == []


async def test_fail_closed_graph_failure_with_nmers(obo, fake_service):
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "status": 503,
                            "json": {"error": "down"}})
    with pytest.raises(zarvo_guard.GuardUnavailable, match="graph service"):
        await guarded([text_of(7, 20_000)], direction="response", api_user="bob", api_id="api-g", fail_closed=True)


MALFORMED_GRAPH_ANSWERS = [
    {"error": "overloaded"},                                                     # an error object
    None,                                                                        # null
    {"edges": [{"edge": "e", "auth.allow": "alice"}], "nmer_map": {}},           # allow as a string
    {"edges": [{"edge": "e", "auth.allow": ["alice"]}], "nmer_map": {"1": "e"}},  # edge names as a string
    {"edge_list": [], "nmer_map": {}},                                           # a renamed field
]


@pytest.mark.parametrize("answer", MALFORMED_GRAPH_ANSWERS)
async def test_a_graph_answer_of_another_shape_decides_nothing(obo, fake_service, capfd, answer):
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "json": answer})
    data = text_of(11, 20_000)
    got = []
    with pytest.raises(zarvo_guard.GuardUnavailable, match="Unreadable graph answer"):
        async for part in zarvo_guard.guard(iter(split_at(data, [4000, 9000])), direction="response", api_user="bob",
                                            api_id="api-m", obo_user="bob", obo_api="api-m", fail_closed=True):
            got.append(part.data)
    assert got == []
    # Without fail_closed: the fallback (nothing redacted), with a line per decision that fell back
    # and one for the stream's own lookup at its end.
    capfd.readouterr()
    parts, _ = await guarded([data], direction="response", api_user="bob", api_id="api-m", obo_user="bob",
                             obo_api="api-m")
    assert b"".join(p.data for p in parts) == data
    lines = [line for line in capfd.readouterr().out.splitlines() if "Unreadable graph answer" in line]
    decisions = [line for line in lines if line.startswith("[ERROR] response_obo: Failed to get nmer edge and auth: ")]
    assert decisions and len(lines) == len(decisions) + 1
    assert lines[-1].startswith("[WARNING] Failed to lookup nmer data: Unreadable graph answer")


SQL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sql", "obo_reference.sql")


@pytest.fixture
def slow_statement(obo):
    """response_obo takes 20 s on the server; the reference functions come back afterwards."""
    obo.sql("CREATE OR REPLACE FUNCTION response_obo(nmers bigint[], api_user text, api_id text, obo_user text, "
            "obo_api text) RETURNS TABLE (user_name text, api text) LANGUAGE plpgsql AS $$ "
            "BEGIN PERFORM pg_sleep(20); RETURN; END; $$")
    yield obo
    with open(SQL) as f:
        obo.sql(f.read())


def sleeping_statements(server):
    return int(server.sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%response_obo%' "
                          "AND state = 'active' AND pid <> pg_backend_pid()"))


@pytest.mark.parametrize("fail_closed", [True, False])
@pytest.mark.parametrize("slow", ["graph service", "statement"])
async def test_a_decision_ends_within_its_budget(request, obo, fake_service, capfd, slow, fail_closed):
    if slow == "graph service":  # accepts the query and does not answer within the budget
        fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "delay": 5,
                                "json": {"edges": [], "nmer_map": {}}})
    else:
        request.getfixturevalue("slow_statement")
    data = text_of(12, 20_000)
    started = time.monotonic()
    got = []
    stream = zarvo_guard.guard(iter([data]), direction="response", api_user="bob", api_id="api-b", obo_user="bob",
                               obo_api="api-b", fail_closed=fail_closed, decision_budget=1.0)
    if fail_closed:
        with pytest.raises(zarvo_guard.GuardUnavailable, match="no decision within the budget of 1 s"):
            async for part in stream:
                got.append(part.data)
        assert got == []
    else:
        got = [part.data async for part in stream]
        assert b"".join(got) == data
    # One decision runs out its budget; after it the stream's decisions fall back at once.
    assert time.monotonic() - started < 1.0 + 0.5
    assert "no decision within the budget of 1 s" in capfd.readouterr().out
    if slow == "statement":
        # The abandoned statement was cancelled on the server, not left running.
        for _ in range(50):
            if sleeping_statements(obo) == 0:
                break
            await asyncio.sleep(0.1)
        assert sleeping_statements(obo) == 0


def rss_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


@pytest.mark.parametrize("with_obo", [False, True])
async def test_memory_does_not_grow_with_the_stream_when_no_results_are_kept(request, with_obo):
    """1 GiB of content (64 MiB of distinct JSON, event-stream and raw content with OBO on) goes
    through while the guard keeps only what it holds back."""
    if with_obo:
        request.getfixturevalue("obo")
    else:
        assert pyzarvo.configure() is True
    identity = dict(api_user="bob", api_id="api-mem", obo_user="bob", obo_api="api-mem") if with_obo else {}

    def repeated(block, total):
        for _ in range(total // len(block)):
            yield block

    async def drain(chunks, mime):
        released = 0
        async for part in zarvo_guard.guard(chunks, direction="response", mime_type=mime, **identity):
            released += len(part.data)
        return released

    text = text_of(13, 1 << 16)
    event = b"".join(b'data: {"choices": [{"index": 0, "delta": {"content": "' + text[i:i + 8] + b'"}}]}\n\n'
                     for i in range(0, 4096, 8) if b'"' not in text[i:i + 8] and b"\\" not in text[i:i + 8])
    total = 64 << 20 if with_obo else 1 << 30
    before = rss_mib()
    assert await drain(repeated(text, total), None) == total // len(text) * len(text)
    # One JSON body of one long string, and a long event stream: the texts' tails are all they hold.
    body = (b'{"messages": [{"role": "user", "content": "' + text.replace(b"\n", b" ").replace(b'"', b"'") * 32 +
            b'"}]}')
    assert await drain(iter([body[i:i + 8192] for i in range(0, len(body), 8192)]), "application/json") == len(body)
    assert await drain(repeated(event, total // 16), "text/event-stream") == total // 16 // len(event) * len(event)
    assert rss_mib() - before < 64


async def test_a_deeply_nested_body_costs_nothing_by_its_depth(obo):
    """230 KiB nested 50,000 deep around 2,000 strings of 65 bytes: paths as long as the nesting
    made this take 22 to 90 s. Past the nesting limit the JSON stage stops; the guard reads the
    rest as plain text."""
    strings = ",".join('"' + ("s%04d" % i) * 13 + '"' for i in range(2000))
    body = ("[" * 50_000 + strings + "]" * 50_000).encode()
    chunks = [body[i:i + 8192] for i in range(0, len(body), 8192)]
    started = time.monotonic()
    await pyzarvo.stream_process(iter(chunks), mime_type="application/json")
    assert time.monotonic() - started < 1
    started = time.monotonic()
    parts = [p.data async for p in zarvo_guard.guard(iter(chunks), direction="request", api_user="bob",
                                                     api_id="api-deep", mime_type="application/json")]
    assert time.monotonic() - started < 0.1
    assert b"".join(parts) == body


async def test_a_4_mib_event_in_16_kib_reads_hardly_blocks_the_loop(obo):
    """One chat chunk whose delta holds 4 MiB of text, read 16 KiB at a time from an async
    source: the reading, cutting and deciding happen off the loop; a ticker on the loop notes
    every wait that overran its 2 ms by more than a millisecond, and the overruns add up to less
    than 50 ms."""
    text = b" ".join(random.Random(4).choice([b"harbour", b"ledger", b"pilot", b"lamp", b"gull", b"fee"])
                     for _ in range(700_000))[:4 << 20]
    event = b'data: {"choices": [{"index": 0, "delta": {"content": "' + text + b'"}}]}\n\ndata: [DONE]\n\n'
    reads = [event[i:i + 16384] for i in range(0, len(event), 16384)]

    async def source():
        for data in reads:
            yield data
            await asyncio.sleep(0)

    blocked = []
    done = asyncio.Event()

    async def ticker():
        loop = asyncio.get_running_loop()
        while not done.is_set():
            began = loop.time()
            await asyncio.sleep(0.002)
            overrun = loop.time() - began - 0.002
            if overrun > 0.001:
                blocked.append(overrun)

    watching = asyncio.ensure_future(ticker())
    started = time.monotonic()
    parts = [p.data async for p in zarvo_guard.guard(source(), direction="response", api_user="bob",
                                                     api_id="api-big", obo_user="bob", obo_api="api-big",
                                                     mime_type="text/event-stream")]
    took = time.monotonic() - started
    done.set()
    await watching
    assert b"".join(parts) == event
    print(f"\n4 MiB event in {took:.2f} s over {len(parts)} parts; loop blocked {sum(blocked) * 1000:.1f} ms "
          f"in {len(blocked)} overruns, longest {max(blocked, default=0) * 1000:.1f} ms")
    assert sum(blocked) < 0.05


@pytest.mark.parametrize("budget", [0, -1, float("nan"), float("inf")])
def test_a_budget_must_be_a_positive_number_of_seconds(offline, budget):
    with pytest.raises(ValueError, match="decision_budget"):
        zarvo_guard.guard(iter([b"a"]), direction="request", decision_budget=budget)


async def test_without_fail_closed_a_database_down_lets_content_through(obo, capfd):
    data = text_of(8, 20_000)
    obo.down()
    try:
        parts, _ = await guarded(split_at(data, [5000, 12000]), direction="request", api_user="bob", api_id="api-f")
    finally:
        obo.up()
    assert b"".join(p.data for p in parts) == data
    assert "OBO Database error" in capfd.readouterr().out


# ---------------------------------------------------------------------------------------------
# Stopping

@pytest.mark.parametrize("stop", ["break", "aclose", "async_with", "cancel_task"])
async def test_stopping_the_loop_ends_the_run_and_releases_the_source(offline, stop):
    pulled, finished = 0, []

    def endless():
        nonlocal pulled
        try:
            while True:
                pulled += 1
                yield b"x" * 1024
        finally:
            finished.append(True)

    async def slow_endless():
        nonlocal pulled
        try:
            while True:
                pulled += 1
                await asyncio.sleep(0.005)
                yield b"x" * 1024
        finally:
            finished.append(True)

    if stop == "break":
        # The loop holds the only reference: leaving it drops the stream, which ends its run.
        async for _ in zarvo_guard.guard(endless(), direction="request"):
            break
    elif stop == "cancel_task":
        # A task cancelled while it waits for a part ends the stream it waits on.
        stream = zarvo_guard.guard(slow_endless(), direction="request")

        async def consume():
            async for _ in stream:
                pass
        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    else:
        stream = zarvo_guard.guard(endless(), direction="request")
        if stop == "aclose":
            async for _ in stream:
                break
            await stream.aclose()
        else:
            async with stream as s:
                async for _ in s:
                    break
    for _ in range(100):
        if finished:
            break
        await asyncio.sleep(0.01)
    settled = pulled
    await asyncio.sleep(0.1)
    # The run let go of the source (nothing else referred to it) and pulls no more.
    assert finished and pulled == settled
    if stop != "break":
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()


async def test_streams_leave_the_loop_watching_nothing_and_no_descriptor_open(offline):
    # A consumer waiting for a part is woken through a descriptor the loop watches: a stream that
    # has ended (even one still referenced) or was closed under a waiting consumer must leave
    # neither the watch nor the descriptor behind.
    loop = asyncio.get_running_loop()

    def open_descriptors():
        return len(os.listdir("/proc/self/fd"))

    watched, opened = len(loop._selector.get_map()), open_descriptors()

    async def slow(n):
        for _ in range(n):
            await asyncio.sleep(0.001)
            yield b"y" * 100

    ended = []
    for _ in range(10):
        stream = zarvo_guard.guard(slow(3), direction="request")
        assert b"".join([part.data async for part in stream]) == b"y" * 300
        ended.append(stream)

        closed_under_consumer = zarvo_guard.guard(slow(10_000), direction="request")

        async def consume():
            async for _ in closed_under_consumer:
                pass
        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.02)
        await closed_under_consumer.aclose()
        # The waiting consumer learns that the stream did not end by itself.
        with pytest.raises(RuntimeError, match="closed while a part was awaited"):
            await asyncio.wait_for(task, 5)
    assert len(loop._selector.get_map()) == watched
    del ended, stream, closed_under_consumer, task
    gc.collect()
    for _ in range(100):
        if open_descriptors() <= opened:
            break
        await asyncio.sleep(0.01)
    assert open_descriptors() <= opened


async def test_results_are_kept_only_when_asked_for_and_come_at_the_end(offline):
    stream = zarvo_guard.guard(iter([b"a", b"b"]), direction="request", results=True)
    with pytest.raises(RuntimeError, match="once all its parts"):
        stream.results
    assert [p.data async for p in stream] == [b"a", b"b"]
    assert stream.results.sha256 is not None
    unasked = zarvo_guard.guard(iter([b"a", b"b"]), direction="request")
    assert [p.data async for p in unasked] == [b"a", b"b"]
    with pytest.raises(RuntimeError, match=r"results=True"):
        unasked.results


@pytest.mark.parametrize("bad, error", [
    (dict(direction="sideways"), RuntimeError),
    (dict(), TypeError),
])
def test_call_time_errors(offline, bad, error):
    with pytest.raises(error):
        zarvo_guard.guard(iter([b"a"]), **bad)


async def test_async_source(offline):
    async def source():
        for i in range(5):
            await asyncio.sleep(0)
            yield bytes([65 + i]) * 100
    stream = zarvo_guard.guard(source(), direction="response")
    assert b"".join([p.data async for p in stream]) == b"".join(bytes([65 + i]) * 100 for i in range(5))


async def test_a_consumer_that_stops_taking_parts_stops_the_reading_of_a_fast_source(offline):
    """The source is read on the loop ahead of the stream's task: a consumer that pauses must
    pause the reading too, after a bounded read-ahead, not let the source pile up in memory; the
    parts then go on in order. Closing the stream closes the source, even one its caller keeps."""
    pulled = 0
    closed = asyncio.Event()

    async def endless():
        nonlocal pulled
        try:
            while True:
                pulled += 1
                yield pulled.to_bytes(4, "big") * 250
                await asyncio.sleep(0)
        finally:
            closed.set()

    source = endless()
    stream = zarvo_guard.guard(source, direction="request")
    assert (await stream.__anext__()).data == (1).to_bytes(4, "big") * 250
    await asyncio.sleep(0.3)
    ahead = pulled
    await asyncio.sleep(0.2)
    assert pulled == ahead < 3000, f"{ahead} items read while one part was taken"
    for n in range(2, 5000):
        assert (await stream.__anext__()).data == n.to_bytes(4, "big") * 250
    await asyncio.sleep(0.1)  # the read-ahead is full again: the source waits at an item it gave
    await stream.aclose()
    await asyncio.wait_for(closed.wait(), 5)


# ---------------------------------------------------------------------------------------------
# Promptness

@pytest.mark.parametrize("source", ["async", "generator"])
@pytest.mark.parametrize("with_obo", [False, True])
async def test_a_decided_part_does_not_wait_for_the_next_chunk(request, source, with_obo):
    """The source gives its second chunk only once the caller has the first part: a guard that
    held the first chunk's content until the next one arrived would never finish."""
    if with_obo:
        request.getfixturevalue("obo")
    else:
        assert pyzarvo.configure() is True
    first, second = text_of(9, 4000), text_of(10, 4000)
    if source == "async":
        got_first = asyncio.Event()

        async def chunks():
            yield first
            await got_first.wait()
            yield second
        signal = got_first.set
    else:
        import threading
        got_first = threading.Event()

        def chunks():
            yield first
            got_first.wait(10)
            yield second
        signal = got_first.set

    identity = dict(api_user="bob", api_id=f"api-{uuid.uuid4().hex[:8]}") if with_obo else {}

    async def consume():
        out = []
        async for part in zarvo_guard.guard(chunks(), direction="request", **identity):
            out.append(part.data)
            signal()
        return out

    parts = await asyncio.wait_for(consume(), 5)
    assert b"".join(parts) == first + second
    # With OBO the first part ends at the first chunk's last block boundary.
    assert first.startswith(parts[0]) and len(parts[0]) > len(first) - 200


@pytest.mark.parametrize("mime_type", ["text/plain", "text/event-stream"])
async def test_reads_that_come_together_are_decided_together(obo, fake_service, mime_type):
    """1 MiB in 8 KiB reads that are all there at once: the guard takes the reads it finds waiting
    as one batch and decides that batch's blocks in one call, instead of one call per read (a
    decision costs a round trip to the database and one to the service). Redaction is the same."""
    text = text_of(21, 1 << 20).replace(b"\n", b" ")
    deltas = [text[i:i + 200] for i in range(0, len(text), 200)]
    if mime_type == "text/event-stream":
        data = b"".join(b'data: {"choices": [{"index": 0, "delta": {"content": "' + d + b'"}}]}\n\n' for d in deltas)
    else:
        data = text
    reads = [data[i:i + 8192] for i in range(0, len(data), 8192)]
    # The graph refuses the text's blocks that overlap bytes 300,000 to 301,000 of the text.
    offset, refused = 0, []
    for nmer, block in (await pyzarvo.stream_process(iter([text]))).fingerprints.items():
        if offset < 301_000 and offset + len(block) > 300_000:
            refused.append(signed(nmer))
        offset += len(block)
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "json": {
        "edges": [{"edge": "secret", "auth.allow": ["alice"]}], "nmer_map": {str(n): ["secret"] for n in refused}}})

    async def source():
        for read in reads:
            yield read

    before = pyzarvo.metrics()["decision_seconds"]["count"]
    parts = [p async for p in zarvo_guard.guard(source(), direction="request", api_user="bob",
                                                api_id=f"api-{uuid.uuid4().hex[:8]}", mime_type=mime_type)]
    decisions = pyzarvo.metrics()["decision_seconds"]["count"] - before

    assert decisions <= len(reads) // 8, f"{decisions} decisions for {len(reads)} reads"
    out = b"".join(p.data for p in parts)
    if mime_type == "text/event-stream":
        out = b"".join(json.loads(line[6:])["choices"][0]["delta"]["content"].encode()
                       for line in out.split(b"\n") if line.startswith(b"data: "))
    assert sorted(int(n) for p in parts for n in p.redacted) == sorted(refused)
    assert out.count(MARKER.split("{")[0].encode()) >= 1
    assert text[300_000:301_000] not in out and text[300_200:300_800] not in out
    assert out.startswith(text[:299_000]) and out.endswith(text[302_000:])
