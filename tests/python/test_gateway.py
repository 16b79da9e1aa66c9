"""The reference gateway (examples/gateway) end to end: a client, the gateway process, a fake
upstream that streams server-sent events, the throwaway PostgreSQL and the fake graph service
refusing one sentence's blocks to the caller."""
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import time
import uuid

import aiohttp
import pytest
from aiohttp import web

import pyzarvo

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
KEY = "test-key"
CALLER = "bob"
TOKEN = "token-of-bob"
SECRET = "The vault on Ellery Street opens with the code 4417-XK-9 every second Tuesday at dawn."
PIECES = ["Here is a short story about a quiet town. ", "People there walk slowly and greet each other by name, ",
          "and the baker opens before the sun is up. ", "Nobody remembers when the old bridge was built. ",
          "Children race paper boats under it in spring. ", "That is all there is to tell about the town."]
REQUEST_TEXT = ("Please write a short story about a quiet town, with a bridge, a baker and some children, "
                "in six short sentences and without any dialogue at all, thank you very much.")


def marker(size):
    return f" [-REDACTED {size}B ZARVO.AI-] ".encode()


def sse_event(content, index):
    chunk = {"id": "chatcmpl-42", "object": "chat.completion.chunk", "created": 1700000000 + index,
             "model": "gpt-test", "choices": [{"index": 0, "delta": {"content": content}, "finish_reason": None}]}
    return b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n"


def story(layout):
    """The upstream's answer with the secret sentence in the middle of the story: whole in one
    event, cut in two at a word boundary and spread over two events, or a plain JSON answer."""
    contents = PIECES[:3]
    if layout == "two-events":
        cut = SECRET.index(" 4417")
        contents += [SECRET[:cut], SECRET[cut:]]
    else:
        contents += [SECRET]
    contents += PIECES[3:]
    if layout == "json":
        answer = {"id": "chatcmpl-42", "object": "chat.completion", "model": "gpt-test",
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": "".join(contents)},
                               "finish_reason": "stop"}]}
        return "application/json", [json.dumps(answer).encode()]
    return "text/event-stream", [sse_event(c, i) for i, c in enumerate(contents)] + [b"data: [DONE]\n\n"]


def chat_request(text):
    return json.dumps({"model": "gpt-test", "stream": True,
                       "messages": [{"role": "user", "content": text}]}).encode()


async def blocks_in_order(data, mime_type=None):
    """The chunker's blocks as (start, end, nmer), from the fingerprints of a run without OBO:
    the longest run of adjacent known blocks in `data` (all of it, or its one long JSON value)."""
    fps = (await pyzarvo.stream_process(iter([data]), mime_type=mime_type)).fingerprints
    by_start = {}
    for nmer, block in fps.items():
        for m in re.finditer(re.escape(block), data):
            by_start.setdefault(m.start(), []).append((m.end(), nmer))
    # Longest chain of adjacent blocks from each start, searched from the end of the data.
    best = {}
    for start in sorted(by_start, reverse=True):
        for end, nmer in by_start[start]:
            chain = [(start, end, nmer)] + best.get(end, [])
            if len(chain) > len(best.get(start, [])):
                best[start] = chain
    return max(best.values(), key=lambda chain: chain[-1][1] - chain[0][0])


async def forbidden_blocks(data, fragments, mime_type=None):
    """{nmer: block} of the blocks of `data` that overlap any of the fragments."""
    spans = []
    for fragment in fragments:
        at = data.index(fragment)
        spans.append((at, at + len(fragment)))
    blocks = await blocks_in_order(data, mime_type)
    if mime_type != "application/json":
        # From the start on; a tail shorter than the chunker's smallest block gets no fingerprint.
        assert blocks[0][0] == 0 and len(data) - blocks[-1][1] < 64
    chosen = {}
    for start, end, nmer in blocks:
        if any(start < b and a < end for a, b in spans):
            chosen[nmer] = data[start:end]
    # Adjacent blocks: those overlapping a fragment cover it when the run spans it.
    assert all(blocks[0][0] <= a and b <= blocks[-1][1] for a, b in spans), "the blocks do not cover the sentence"
    return chosen


def redacted(data, blocks):
    """`data` with each block replaced by its marker, longest first, as the library redacts."""
    for block in sorted(blocks.values(), key=len, reverse=True):
        assert data.count(block) == 1, "a refused block also occurs elsewhere: pick other content"
        data = data.replace(block, marker(len(block)))
    return data


def signed(nmer):
    """An nmer as the graph service and the OBO calls write it: the same 64 bits, signed."""
    return nmer - (1 << 64) if nmer >= 1 << 63 else nmer


def refuse(service, nmers):
    """The fake graph service puts `nmers` on an edge only alice may see."""
    service.reset()
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None,
                       "json": {"edges": [{"edge": "e-vault", "auth.allow": ["alice"]}],
                                "nmer_map": {str(signed(n)): ["e-vault"] for n in nmers}}})


class Upstream:
    """An OpenAI-style API that answers every chat completion with `events`: one write each, or
    writes of `write_size` bytes cut anywhere in the answer."""

    def __init__(self):
        self.content_type, self.events = story("one-event")
        self.status = 200
        self.write_size = None
        self.interval = 0.005
        self.requests = []   # (headers, body) of every request whose body arrived complete
        self.answers = []    # per answer, the number of events written before it ended
        self.runner = None
        self.url = None

    async def handle(self, request):
        body = await request.read()
        self.requests.append((dict(request.headers), body))
        reply = web.StreamResponse(status=self.status, headers={"Content-Type": self.content_type})
        await reply.prepare(request)
        writes = self.events
        if self.write_size:
            answer = b"".join(self.events)
            writes = [answer[i:i + self.write_size] for i in range(0, len(answer), self.write_size)]
        written = 0
        try:
            for event in writes:
                await reply.write(event)
                written += 1
                await asyncio.sleep(self.interval)
            await reply.write_eof()
        finally:
            self.answers.append(written)
        return reply

    async def start(self):
        app = web.Application()
        app.router.add_post("/v1/chat/completions", self.handle)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = "http://127.0.0.1:%d" % self.runner.addresses[0][1]


class Gateway:
    """`python -m gateway` in a process of its own, logging to a file."""

    def __init__(self, log_path, env):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-m", "gateway"], cwd=EXAMPLES, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.url = None

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    async def wait_listening(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(r"listening on (http://\S+)", self.output())
            if found:
                self.url = found[1]
                return
            assert self.proc.poll() is None, f"gateway exited:\n{self.output()}"
            await asyncio.sleep(0.05)
        raise AssertionError(f"gateway did not start:\n{self.output()}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture
async def upstream():
    server = Upstream()
    await server.start()
    yield server
    await server.runner.cleanup()


@pytest.fixture
async def start_gateway(configured, pg_server, fake_service, upstream, tmp_path):
    """start_gateway(fail_closed) -> a running Gateway with OBO on against the test database."""
    pg_server.reset()
    fake_service.reset()
    gateways = []

    async def start(fail_closed, upstream_url=None):
        # The one caller the gateway knows: bob, through his token, for an API of this test's own.
        callers = tmp_path / f"callers-{len(gateways)}.json"
        callers.write_text(json.dumps({TOKEN: {"api_user": CALLER, "api_id": unique_api()}}))
        env = {name: value for name, value in os.environ.items() if not name.startswith(("GATEWAY_", "POSTGRES_"))}
        env.update(pg_server.env())
        env.update({"ENABLE_OBO": "true", "DQZ_API_KEY": KEY, "DQZ_ZARVO_HOST": fake_service.url,
                    "GATEWAY_UPSTREAM_URL": upstream_url or upstream.url, "GATEWAY_PORT": "0",
                    "GATEWAY_FAIL_CLOSED": "1" if fail_closed else "0", "GATEWAY_CALLERS_FILE": str(callers)})
        env.pop("ZARVO_DIAGNOSTICS", None)
        gateway = Gateway(tmp_path / f"gateway-{len(gateways)}.log", env)
        gateways.append(gateway)
        await gateway.wait_listening()
        return gateway

    yield start
    for gateway in gateways:
        gateway.stop()


async def post_chat(gateway, body, token=None):
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {token or TOKEN}"}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + "/v1/chat/completions", data=body, headers=headers,
                                timeout=aiohttp.ClientTimeout(total=60)) as resp:
            return resp.status, resp.headers.get("Content-Type", ""), await resp.read()


def unique_api():
    return f"api-{uuid.uuid4().hex[:8]}"


@pytest.mark.parametrize("layout, write_size", [
    ("one-event", None),
    ("two-events", None),
    ("two-events", 37),   # the upstream's writes cut events anywhere: the gateway puts them together
    ("json", None),
    ("json", 50),
])
async def test_the_refused_sentence_is_redacted_and_all_else_arrives_unchanged(start_gateway, upstream, fake_service,
                                                                            layout, write_size):
    upstream.content_type, upstream.events = story(layout)
    upstream.write_size = write_size
    answer = b"".join(upstream.events)
    fragments = [f.encode() for f in SECRET.split(" 4417", 1)] if layout == "two-events" else [SECRET.encode()]
    refused = await forbidden_blocks(answer, fragments, mime_type=upstream.content_type)
    refuse(fake_service, refused)
    gateway = await start_gateway(fail_closed=True)
    request = chat_request(REQUEST_TEXT)

    status, content_type, received = await post_chat(gateway, request)

    assert status == 200 and content_type.startswith(upstream.content_type)
    assert received == redacted(answer, refused)
    assert not any(fragment in received for fragment in fragments)
    # The request held nothing refused: it reached the upstream as the client sent it.
    ((headers, body),) = upstream.requests
    assert body == request


async def test_a_refused_sentence_in_the_request_is_redacted_before_it_goes_upstream(start_gateway, upstream,
                                                                                    fake_service):
    request = chat_request(REQUEST_TEXT + " " + SECRET + " " + REQUEST_TEXT[::-1])
    refused = await forbidden_blocks(request, [SECRET.encode()], mime_type="application/json")
    refuse(fake_service, refused)
    gateway = await start_gateway(fail_closed=True)

    status, _, received = await post_chat(gateway, request)

    assert status == 200 and received == b"".join(upstream.events)
    ((_, body),) = upstream.requests
    assert body == redacted(request, refused)


async def test_fail_closed_answers_503_and_forwards_nothing_while_the_database_is_down(start_gateway, upstream,
                                                                                      fake_service, pg_server):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    pg_server.down()
    try:
        status, content_type, received = await post_chat(gateway, chat_request(REQUEST_TEXT))
    finally:
        pg_server.up()

    assert status == 503 and content_type.startswith("application/json")
    assert json.loads(received)["error"]["type"] == "guard_unavailable"
    assert upstream.requests == []
    # The cause is logged, without the database password.
    log = gateway.output()
    assert re.search(r"ERROR gateway: guard unavailable, answered 503: .*OBO database", log), log
    assert pg_server.password not in log


async def test_without_fail_closed_the_content_flows_and_the_fallback_is_logged(start_gateway, upstream, fake_service,
                                                                               pg_server):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=False)
    request = chat_request(REQUEST_TEXT)
    pg_server.down()
    try:
        status, _, received = await post_chat(gateway, request)
    finally:
        pg_server.up()

    assert status == 200 and received == b"".join(upstream.events)
    ((_, body),) = upstream.requests
    assert body == request
    log = gateway.output()
    assert re.search(r"ERROR pyzarvo: \[ERROR\] request_obo: OBO Database error: ", log), log
    assert re.search(r"ERROR pyzarvo: \[ERROR\] response_obo: OBO Database error: ", log), log
    assert pg_server.password not in log


async def test_a_client_that_leaves_stops_the_upstream_answer(start_gateway, upstream, fake_service):
    _, events = story("one-event")
    upstream.events = events * 40
    upstream.interval = 0.02
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + "/v1/chat/completions", data=chat_request(REQUEST_TEXT),
                                headers=headers) as resp:
            assert resp.status == 200
            assert (await resp.content.readany()).startswith(b"data: ")
    # The gateway notices at its next write and drops the upstream call, which then fails to write.
    deadline = time.monotonic() + 10
    while not upstream.answers and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert upstream.answers and upstream.answers[0] < len(upstream.events) // 2
    assert "client left; upstream call dropped" in gateway.output()


async def test_an_upstream_error_passes_through_with_its_status(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    upstream.status, upstream.content_type = 429, "application/json"
    upstream.events = [json.dumps({"error": {"message": "Rate limit reached, try again in 20s"}}).encode()]
    gateway = await start_gateway(fail_closed=True)

    status, content_type, received = await post_chat(gateway, chat_request(REQUEST_TEXT))

    assert (status, received) == (429, upstream.events[0]) and content_type.startswith("application/json")


async def test_an_unreachable_upstream_is_a_bad_gateway(start_gateway, fake_service):
    refuse(fake_service, [])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = "http://127.0.0.1:%d" % s.getsockname()[1]
    gateway = await start_gateway(fail_closed=True, upstream_url=closed)

    status, _, received = await post_chat(gateway, chat_request(REQUEST_TEXT))

    assert status == 502 and json.loads(received)["error"]["type"] == "upstream_unreachable"
    assert "upstream call failed, answered 502: " in gateway.output()


@pytest.mark.parametrize("authorization", [None, "Bearer not-a-known-token", "Basic token-of-bob"])
async def test_a_caller_without_a_known_token_is_refused_and_nothing_goes_upstream(start_gateway, upstream,
                                                                                   authorization):
    _, upstream.events = story("one-event")
    gateway = await start_gateway(fail_closed=False)
    # Claims about who is calling name no one: only the token does.
    headers = {"Content-Type": "application/json", "X-Api-User": CALLER, "X-Api-Id": "api-claimed"}
    if authorization:
        headers["Authorization"] = authorization
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + "/v1/chat/completions", data=chat_request(REQUEST_TEXT),
                                headers=headers) as resp:
            assert resp.status == 401
            assert resp.headers["WWW-Authenticate"] == "Bearer"
    assert upstream.requests == []


async def test_the_callers_token_stays_at_the_gateway(start_gateway, upstream, fake_service):
    _, upstream.events = story("one-event")
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=False)
    status, _, _ = await post_chat(gateway, chat_request(REQUEST_TEXT))
    assert status == 200
    (headers, _), = upstream.requests
    assert TOKEN not in json.dumps(headers)
