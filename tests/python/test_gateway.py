"""The reference gateway (examples/gateway) end to end: a client, the gateway process, a fake
upstream speaking each API the gateway serves, the throwaway PostgreSQL and the fake graph
service refusing a protected document's blocks to the caller."""
import asyncio
import contextlib
import gzip
import json
import os
import random
import re
import signal
import socket
import string
import subprocess
import sys
import time
import uuid
import zlib
from dataclasses import dataclass
from unittest import mock
from typing import Callable, Optional

import aiohttp
import pytest
from aiohttp import web

import pyzarvo

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
KEY = "test-key"
UPSTREAM_KEY = "sk-upstream-of-the-gateway"
CALLER = "bob"
TOKEN = "token-of-bob"
# The protected document: prose with quotes, a line break, an accented letter and an emoji.
DOC = ("The harbour office keeps a \"blue ledger\" that nobody outside the board may read. "
       "It lists every ship that entered after midnight, the name of the pilot who brought it in, "
       "and the fee that was paid in cash, always in old notes and never in coins.\n"
       "Marguerite, the clerk from Orléans, signs each page with a small drawing of a gull 🕊 and "
       "writes the total twice: once in figures and once in words, so that \"nobody can say later "
       "that a seven was a one\". On the last Friday of the month the ledger goes into the iron box "
       "behind the stove, and the key stays with the harbour master until the auditors come from "
       "the capital in their grey coats, asking the same questions they asked the year before. "
       "This year they also asked about the \"night fund\", which pays the lamp keepers, and the "
       "clerk showed them the second ledger, the green one, that lists the lamps by pier number.")
PIECES = ["Here is a short story about a quiet town. ", "People there walk slowly and greet each other by name, ",
          "and the baker opens before the sun is up. ", "Nobody remembers when the old bridge was built. ",
          "Children race paper boats under it in spring. ", "That is all there is to tell about the town."]
REQUEST_TEXT = ("Please write a short story about a quiet town, with a bridge, a baker and some children, "
                "in six short sentences and without any dialogue at all, thank you very much.")
SYSTEM = "You are a careful assistant."


def marker(size):
    return f" [-REDACTED {size}B ZARVO.AI-] "


# ---------------------------------------------------------------------------------------------
# The APIs the gateway serves, as their clients and the fake upstream speak them

def tokens(text, seed=7):
    """`text` in token-sized deltas of 1 to 12 characters, as model APIs stream it."""
    rng, out, at = random.Random(seed), [], 0
    while at < len(text):
        size = rng.randint(1, 12)
        out.append(text[at:at + size])
        at += size
    return out


def chat_stream(pieces):
    head = {"id": "chatcmpl-42", "object": "chat.completion.chunk", "created": 1700000000, "model": "gpt-test"}

    def chunk(delta, finish=None):
        return None, dict(head, choices=[{"index": 0, "delta": delta, "finish_reason": finish}])
    return ([chunk({"role": "assistant", "content": ""})] + [chunk({"content": p}) for p in pieces]
            + [chunk({}, "stop"), (None, "[DONE]")])


def completions_stream(pieces):
    def chunk(text, finish=None):
        return None, {"id": "cmpl-42", "object": "text_completion", "created": 1700000000, "model": "gpt-test",
                      "choices": [{"index": 0, "text": text, "logprobs": None, "finish_reason": finish}]}
    return [chunk(p) for p in pieces] + [chunk("", "stop"), (None, "[DONE]")]


def responses_answer(text):
    return {"id": "resp_42", "object": "response", "status": "completed", "model": "gpt-test",
            "output": [{"id": "msg_42", "type": "message", "role": "assistant", "status": "completed",
                        "content": [{"type": "output_text", "text": text, "annotations": []}]}]}


def responses_stream(pieces):
    # As the real API does, the done events and the completed response repeat the whole text.
    text, where = "".join(pieces), {"item_id": "msg_42", "output_index": 0, "content_index": 0}
    item = {"id": "msg_42", "type": "message", "role": "assistant", "status": "in_progress", "content": []}
    events = [{"type": "response.created", "response": dict(responses_answer(""), status="in_progress", output=[])},
              {"type": "response.output_item.added", "output_index": 0, "item": item},
              dict(where, type="response.content_part.added",
                   part={"type": "output_text", "text": "", "annotations": []})]
    events += [dict(where, type="response.output_text.delta", delta=p) for p in pieces]
    events += [dict(where, type="response.output_text.done", text=text),
               dict(where, type="response.content_part.done",
                    part={"type": "output_text", "text": text, "annotations": []}),
               {"type": "response.output_item.done", "output_index": 0, "item": responses_answer(text)["output"][0]},
               {"type": "response.completed", "response": responses_answer(text)}]
    return [(e["type"], dict(e, sequence_number=i)) for i, e in enumerate(events)]


def messages_answer(text):
    return {"id": "msg_42", "type": "message", "role": "assistant", "model": "claude-test",
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": 25, "output_tokens": 240}}


def messages_stream(pieces):
    events = [{"type": "message_start", "message": dict(messages_answer(""), content=[], stop_reason=None)},
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "ping"}]
    events += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}} for p in pieces]
    events += [{"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": 240}},
               {"type": "message_stop"}]
    return [(e["type"], e) for e in events]


def text_parts(parts, kind="text"):
    return [{"type": kind, "text": p} for p in parts]


@dataclass(frozen=True)
class Dialect:
    path: str
    request: Callable[[list], dict]          # a streaming request whose user text is the parts joined
    request_text: Callable[[dict], str]      # the user text a request carries
    answer: Callable[[str], dict]            # a whole (non-streamed) answer with the text
    answer_text: Callable[[dict], str]
    stream: Callable[[list], list]           # the events, (name, data), streaming the pieces
    delta: Callable[[dict], Optional[str]]   # the text an event adds to the answer
    end: str                                 # what the last event is: [DONE] or its type

    def __str__(self):
        return self.path


CHAT = Dialect(
    "/v1/chat/completions",
    lambda parts: {"model": "gpt-test", "stream": True,
                   "messages": [{"role": "system", "content": SYSTEM},
                                {"role": "user", "content": text_parts(parts)}]},
    lambda body: "".join(p["text"] for p in body["messages"][1]["content"]),
    lambda text: {"id": "chatcmpl-42", "object": "chat.completion", "model": "gpt-test",
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                               "finish_reason": "stop"}]},
    lambda body: body["choices"][0]["message"]["content"],
    chat_stream,
    lambda data: data["choices"][0]["delta"].get("content"),
    "[DONE]")
COMPLETIONS = Dialect(
    "/v1/completions",
    lambda parts: {"model": "gpt-test", "stream": True, "max_tokens": 400, "prompt": "".join(parts)},
    lambda body: body["prompt"],
    lambda text: {"id": "cmpl-42", "object": "text_completion", "model": "gpt-test",
                  "choices": [{"index": 0, "text": text, "logprobs": None, "finish_reason": "stop"}]},
    lambda body: body["choices"][0]["text"],
    completions_stream,
    lambda data: data["choices"][0]["text"],
    "[DONE]")
RESPONSES = Dialect(
    "/v1/responses",
    lambda parts: {"model": "gpt-test", "stream": True, "instructions": SYSTEM,
                   "input": [{"role": "user", "content": text_parts(parts, "input_text")}]},
    lambda body: "".join(p["text"] for p in body["input"][0]["content"]),
    responses_answer,
    lambda body: body["output"][0]["content"][0]["text"],
    responses_stream,
    lambda data: data["delta"] if data["type"] == "response.output_text.delta" else None,
    "response.completed")
MESSAGES = Dialect(
    "/v1/messages",
    lambda parts: {"model": "claude-test", "stream": True, "max_tokens": 1024, "system": SYSTEM,
                   "messages": [{"role": "user", "content": text_parts(parts)}]},
    lambda body: "".join(p["text"] for p in body["messages"][0]["content"]),
    messages_answer,
    lambda body: body["content"][0]["text"],
    messages_stream,
    lambda data: data["delta"]["text"] if data["type"] == "content_block_delta" else None,
    "message_stop")
DIALECTS = [CHAT, COMPLETIONS, RESPONSES, MESSAGES]
EMBEDDINGS = "/v1/embeddings"


def encode_events(events):
    """Event bytes as the upstream writes them: UTF-8 as is, no escapes."""
    out = []
    for name, data in events:
        text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False, separators=(",", ":"))
        out.append((f"event: {name}\n" if name else "").encode() + f"data: {text}\n\n".encode())
    return out


def read_events(received):
    """The events a client reads; each one's data must be JSON (or [DONE]) and the stream must end
    with a whole event."""
    *events, rest = received.decode().split("\n\n")
    assert rest == "", f"the stream ends inside an event: {rest!r}"
    out = []
    for event in events:
        fields = dict(line.split(": ", 1) for line in event.split("\n"))
        data = fields["data"]
        out.append((fields.get("event"), data if data == "[DONE]" else json.loads(data)))
    return out


def last_kind(events):
    data = events[-1][1]
    return data if data == "[DONE]" else data["type"]


TEXT_KEYS = {"content", "text", "delta", "prompt"}


def skeleton(value):
    """`value` with the texts it carries blanked: what redaction must leave as it was."""
    if isinstance(value, dict):
        return {k: "" if k in TEXT_KEYS and isinstance(v, str) else skeleton(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [skeleton(v) for v in value]
    return value


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from strings(v)


# ---------------------------------------------------------------------------------------------
# The protected document

async def document_blocks(doc):
    """The blocks plain content is cut into, in order, as {nmer: block}. They cover the document
    from its start but for a tail shorter than the smallest block."""
    blocks = (await pyzarvo.stream_process(iter([doc]))).fingerprints
    covered = b"".join(blocks.values())
    assert doc.startswith(covered) and len(doc) - len(covered) < 64
    assert len(blocks) >= 5, "pick a document that is cut into more blocks"
    return blocks


def what_a_reader_gets(doc, blocks):
    """The document as it reads with every block hidden: the markers, then the tail without a block."""
    covered = sum(len(b) for b in blocks.values())
    return "".join(marker(len(b)) for b in blocks.values()) + doc[covered:].decode()


def assert_nothing_readable(texts, doc, blocks):
    region = doc[:sum(len(b) for b in blocks.values())]
    for text in texts:
        data = text.encode()
        leaked = [region[i:i + 40] for i in range(len(region) - 39) if region[i:i + 40] in data]
        assert not leaked, f"protected text readable: {leaked[0]!r}"


def signed(nmer):
    """An nmer as the graph service and the OBO calls write it: the same 64 bits, signed."""
    return nmer - (1 << 64) if nmer >= 1 << 63 else nmer


def refuse(service, nmers):
    """The fake graph service puts `nmers` on an edge only alice may see."""
    service.reset()
    service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None,
                       "json": {"edges": [{"edge": "e-vault", "auth.allow": ["alice"]}],
                                "nmer_map": {str(signed(n)): ["e-vault"] for n in nmers}}})


# ---------------------------------------------------------------------------------------------
# The fake upstream, the gateway process, the client

class Upstream:
    """The upstream API: answers a request on any of the gateway's paths with `events`, one write
    each, or writes of `write_size` bytes cut anywhere in the answer; `answers` may give a path an
    answer of its own, (content type, writes). With `encode`, the answer goes out as encode(answer)
    under Content-Encoding `coding`. `delay` holds the answer back, `stall` = (n, seconds) pauses
    after the n-th write. `headers` go with every answer; `script` holds answers, (status,
    headers, content type, writes), given in turn before the usual one."""

    PATHS = [d.path for d in DIALECTS] + [EMBEDDINGS, "/v1/moderations"]
    READS = ["/v1/models", "/v1/models/{model}"]

    def __init__(self):
        self.content_type, self.events = "text/event-stream", encode_events(chat_stream(PIECES))
        self.status = 200
        self.headers = {}
        self.script = []
        self.write_size = None
        self.interval = 0.005
        self.coding, self.encode = None, None
        self.answers = {}
        self.delay = 0
        self.stall = None
        self.done = asyncio.Event()   # set at the end of the test: nothing waits any longer
        self.requests = []   # (path with query, headers, body) of every request whose body arrived complete
        self.times = []      # when each of them arrived
        self.broken = []     # (time, bytes received) of every request body that broke off
        self.written = []    # per answer, the number of writes made before it ended
        self.runner = None
        self.url = None

    async def handle(self, request):
        body = bytearray()
        try:
            async for data in request.content.iter_any():
                body += data
        except BaseException:
            self.broken.append((time.monotonic(), bytes(body)))
            raise
        self.requests.append((request.path_qs, request.headers.copy(), bytes(body)))
        self.times.append(time.monotonic())
        await self.pause(self.delay)
        status, headers = self.status, dict(self.headers)
        content_type, writes = self.answers.get(request.path, (self.content_type, self.events))
        if self.script:
            status, scripted, content_type, writes = self.script.pop(0)
            headers.update(scripted)
        headers["Content-Type"] = content_type
        if self.encode:
            writes, headers["Content-Encoding"] = [self.encode(b"".join(writes))], self.coding
        reply = web.StreamResponse(status=status, headers=headers)
        await reply.prepare(request)
        if self.write_size:
            answer = b"".join(writes)
            writes = [answer[i:i + self.write_size] for i in range(0, len(answer), self.write_size)]
        written = 0
        try:
            for data in writes:
                await reply.write(data)
                written += 1
                await self.pause(self.stall[1] if self.stall and self.stall[0] == written else self.interval)
            await reply.write_eof()
        finally:
            self.written.append(written)
        return reply

    async def pause(self, seconds):
        if seconds <= 0:
            return
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self.done.wait(), seconds)

    async def start(self):
        # Request bodies are kept as they arrive, whatever their coding.
        app = web.Application(handler_args={"auto_decompress": False})
        for path in self.PATHS:
            app.router.add_post(path, self.handle)
        for path in self.READS:
            app.router.add_get(path, self.handle)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = "http://127.0.0.1:%d" % self.runner.addresses[0][1]


class Gateway:
    """`python -m gateway` in a process of its own, logging to a file."""

    def __init__(self, log_path, env, args=()):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-m", "gateway", *args], cwd=EXAMPLES, env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.url = None

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    async def logged(self, pattern, timeout=5):
        """The first match of `pattern` (multi-line) in the log, waiting for it a while: a call's line
        is written once its handler has returned, just after the client got the answer's end."""
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.output(), re.M)
            if found or time.monotonic() > deadline:
                return found
            await asyncio.sleep(0.02)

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
    server.done.set()
    await server.runner.cleanup()


@pytest.fixture
async def start_gateway(configured, pg_server, fake_service, upstream, tmp_path):
    """start_gateway(fail_closed, args=(), **{"GATEWAY_...": value}) -> a running Gateway with OBO on
    against the test database; `args` go on its command line."""
    pg_server.reset()
    fake_service.reset()
    gateways = []

    async def start(fail_closed, upstream_url=None, args=(), **settings):
        # The one caller the gateway knows: bob, through his token, for an API of this test's own.
        callers = tmp_path / f"callers-{len(gateways)}.json"
        callers.write_text(json.dumps({TOKEN: {"api_user": CALLER, "api_id": unique_api()}}))
        env = {name: value for name, value in os.environ.items() if not name.startswith(("GATEWAY_", "POSTGRES_"))}
        env.update(pg_server.env())
        env.update({"ENABLE_OBO": "true", "DQZ_API_KEY": KEY, "DQZ_ZARVO_HOST": fake_service.url,
                    "GATEWAY_UPSTREAM_URL": upstream_url or upstream.url, "GATEWAY_UPSTREAM_API_KEY": UPSTREAM_KEY,
                    "GATEWAY_PORT": "0", "GATEWAY_FAIL_CLOSED": "1" if fail_closed else "0",
                    "GATEWAY_CALLERS_FILE": str(callers), **settings})
        env.pop("ZARVO_DIAGNOSTICS", None)
        gateway = Gateway(tmp_path / f"gateway-{len(gateways)}.log", env, args)
        gateways.append(gateway)
        await gateway.wait_listening()
        return gateway

    yield start
    for gateway in gateways:
        gateway.stop()


async def call(gateway, path, body, headers=None):
    """(status, headers, body) of a call as the gateway answers it, bytes as they came (nothing is
    decoded on the client's side)."""
    headers = {"Content-Type": "application/json", **(headers or {"Authorization": f"Bearer {TOKEN}"})}
    async with aiohttp.ClientSession(auto_decompress=False) as session:
        async with session.post(gateway.url + path, data=body, headers=headers,
                                timeout=aiohttp.ClientTimeout(total=60)) as resp:
            return resp.status, resp.headers, await resp.read()


async def post(gateway, path, body, headers=None):
    status, headers, received = await call(gateway, path, body, headers)
    return status, headers.get("Content-Type", ""), received


def chat_request(text):
    return json.dumps(CHAT.request([text])).encode()


def unique_api():
    return f"api-{uuid.uuid4().hex[:8]}"


# ---------------------------------------------------------------------------------------------
# A protected document is redacted in both directions; everything else passes unchanged

@pytest.mark.parametrize("dialect", DIALECTS, ids=str)
@pytest.mark.parametrize("layout, write_size", [
    ("stream", None),   # an event per write
    ("stream", 37),     # writes cut anywhere, inside events and characters
    ("json", 50),
])
async def test_a_protected_answer_reads_redacted_and_keeps_its_form(start_gateway, upstream, fake_service,
                                                                    dialect, layout, write_size):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    events = dialect.stream(tokens(DOC))
    if layout == "stream":
        upstream.events = encode_events(events)
    else:
        upstream.content_type, upstream.events = "application/json", [json.dumps(dialect.answer(DOC)).encode()]
    upstream.write_size = write_size
    gateway = await start_gateway(fail_closed=True)
    request = json.dumps(dialect.request([REQUEST_TEXT])).encode()

    status, content_type, received = await post(gateway, dialect.path, request)

    assert status == 200 and content_type.startswith(upstream.content_type)
    expected = what_a_reader_gets(doc, blocks)
    if layout == "stream":
        got = read_events(received)
        assert [skeleton(e) for e in got] == [skeleton(e) for e in events]
        assert "".join(dialect.delta(data) or "" for _, data in got if data != "[DONE]") == expected
        assert last_kind(got) == dialect.end
        readable = [s for _, data in got for s in strings(data)]
    else:
        body = json.loads(received)
        assert skeleton(body) == skeleton(dialect.answer(DOC))
        assert dialect.answer_text(body) == expected
        readable = list(strings(body))
    assert_nothing_readable(readable + [expected], doc, blocks)
    # The request held nothing protected: it reached the upstream as the client sent it.
    ((path, _, body),) = upstream.requests
    assert (path, body) == (dialect.path, request)
    # The call's line: who called, the decision in force, the blocks redacted each way (in each
    # place the answer spells the document: the Responses API's events repeat the whole text).
    line = await gateway.logged(rf"gateway.access: POST {dialect.path} 200 complete .* user={CALLER} api=(api-\w+) "
                                rf"obo={CALLER}/\1 redacted=0/(\d+) fallback=-$")
    assert line and int(line[2]) % len(blocks) == 0 and int(line[2]) >= len(blocks), gateway.output()


@pytest.mark.parametrize("dialect", DIALECTS, ids=str)
async def test_a_protected_request_reaches_the_upstream_redacted(start_gateway, upstream, fake_service, dialect):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    upstream.events = encode_events(dialect.stream(PIECES))
    gateway = await start_gateway(fail_closed=True)
    # The document in two parts of one message (a single prompt string where the API has no parts),
    # sent with JSON escapes for the quotes, the line break, the é and the emoji.
    cut = DOC.index("Marguerite")
    sent = dialect.request([DOC[:cut], DOC[cut:]])
    request = json.dumps(sent).encode()

    status, _, received = await post(gateway, dialect.path, request)

    assert status == 200 and received == b"".join(upstream.events)
    ((_, _, body),) = upstream.requests
    forwarded = json.loads(body)
    assert skeleton(forwarded) == skeleton(sent)
    assert dialect.request_text(forwarded) == what_a_reader_gets(doc, blocks)
    assert_nothing_readable(strings(forwarded), doc, blocks)


# ---------------------------------------------------------------------------------------------
# Failing closed, the fallback, the client and the upstream going away

@pytest.mark.parametrize("answer", [{"error": "overloaded"}, None,
                                    {"edges": [{"edge": "e", "auth.allow": "bob"}], "nmer_map": {}}])
async def test_fail_closed_answers_503_when_the_graph_answer_decides_nothing(start_gateway, upstream, fake_service,
                                                                            answer):
    gateway = await start_gateway(fail_closed=True)
    fake_service.reset()
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "json": answer})

    status, _, received = await post(gateway, CHAT.path, chat_request(DOC))

    assert status == 503 and json.loads(received)["error"]["type"] == "guard_unavailable"
    assert upstream.requests == []
    assert "Unreadable graph answer" in gateway.output()


async def test_fail_closed_answers_503_and_forwards_nothing_while_the_database_is_down(start_gateway, upstream,
                                                                                      fake_service, pg_server):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    pg_server.down()
    try:
        status, content_type, received = await post(gateway, CHAT.path, chat_request(REQUEST_TEXT))
    finally:
        pg_server.up()

    assert status == 503 and content_type.startswith("application/json")
    assert json.loads(received)["error"]["type"] == "guard_unavailable"
    assert upstream.requests == []
    # The cause is logged, without the database password.
    log = gateway.output()
    assert re.search(r"ERROR gateway: guard unavailable, answered 503: .*OBO database", log), log
    assert await gateway.logged(rf"gateway.access: POST {CHAT.path} 503 refused .* fallback=refused"), log
    assert pg_server.password not in log


async def test_without_fail_closed_the_content_flows_and_the_fallback_is_logged(start_gateway, upstream, fake_service,
                                                                               pg_server):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=False)
    request = chat_request(REQUEST_TEXT)
    pg_server.down()
    try:
        status, _, received = await post(gateway, CHAT.path, request)
    finally:
        pg_server.up()

    assert status == 200 and received == b"".join(upstream.events)
    ((_, _, body),) = upstream.requests
    assert body == request
    log = gateway.output()
    assert re.search(r"ERROR pyzarvo: request_obo: OBO Database error: ", log), log
    assert re.search(r"ERROR pyzarvo: response_obo: OBO Database error: ", log), log
    assert pg_server.password not in log
    # The call's line names the cause its decisions fell back for.
    assert await gateway.logged(rf"gateway.access: POST {CHAT.path} 200 complete .* fallback=database:\d+$"), log


async def test_a_client_that_leaves_stops_the_upstream_answer(start_gateway, upstream, fake_service):
    upstream.events = encode_events(chat_stream(PIECES * 40))
    upstream.interval = 0.02
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
            assert resp.status == 200
            assert (await resp.content.readany()).startswith(b"data: ")
    # The gateway notices at its next write and drops the upstream call, which then fails to write.
    deadline = time.monotonic() + 10
    while not upstream.written and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert upstream.written and upstream.written[0] < len(upstream.events) // 2
    assert "client left; upstream call dropped" in gateway.output()
    assert await gateway.logged(rf"gateway.access: POST {CHAT.path} 200 client left ")
    assert_clean(gateway.output())


async def test_a_client_that_closes_right_after_the_end_is_logged_with_the_answer_it_got(start_gateway, upstream,
                                                                                       fake_service):
    # The upstream ends its body a while after [DONE]: the client has closed by then.
    upstream.stall = (len(upstream.events), 0.5)
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    host, port = gateway.url.removeprefix("http://").split(":")
    body = chat_request(REQUEST_TEXT)
    reader, writer = await asyncio.open_connection(host, int(port))
    writer.write(f"POST {CHAT.path} HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {TOKEN}\r\n"
                 f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    received = b""
    while b"[DONE]" not in received:
        data = await asyncio.wait_for(reader.read(65536), 10)
        assert data, received
        received += data
    writer.transport.abort()
    # The upstream ends, the gateway finds the client gone.
    assert await gateway.logged(rf"gateway.access: POST {CHAT.path} 200 complete "), gateway.output()
    log = gateway.output()
    assert "answered 502" not in log and "upstream failed" not in log
    assert_clean(log)


async def test_an_upstream_error_passes_through_with_its_status(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    upstream.status, upstream.content_type = 429, "application/json"
    upstream.events = [json.dumps({"error": {"message": "Rate limit reached, try again in 20s"}}).encode()]
    gateway = await start_gateway(fail_closed=True)

    status, content_type, received = await post(gateway, CHAT.path, chat_request(REQUEST_TEXT))

    assert (status, received) == (429, upstream.events[0]) and content_type.startswith("application/json")


async def test_an_unreachable_upstream_is_a_bad_gateway(start_gateway, fake_service):
    refuse(fake_service, [])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = "http://127.0.0.1:%d" % s.getsockname()[1]
    gateway = await start_gateway(fail_closed=True, upstream_url=closed)

    status, _, received = await post(gateway, CHAT.path, chat_request(REQUEST_TEXT))

    assert status == 502 and json.loads(received)["error"]["type"] == "upstream_unreachable"
    assert "upstream call failed, answered 502: " in gateway.output()


# ---------------------------------------------------------------------------------------------
# Who is calling, and which key goes upstream

@pytest.mark.parametrize("path, credentials", [
    (CHAT.path, {}),
    (CHAT.path, {"Authorization": "Bearer not-a-known-token"}),
    (CHAT.path, {"Authorization": "Basic token-of-bob"}),
    (CHAT.path, {"x-api-key": TOKEN}),              # a key header is taken on the Messages route only
    (MESSAGES.path, {"x-api-key": "not-a-known-token"}),
])
async def test_a_caller_without_a_known_token_is_refused_and_nothing_goes_upstream(start_gateway, upstream,
                                                                                   path, credentials):
    gateway = await start_gateway(fail_closed=False)
    # Claims about who is calling name no one: only the token does.
    headers = {"Content-Type": "application/json", "X-Api-User": CALLER, "X-Api-Id": "api-claimed", **credentials}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
            assert resp.status == 401
            assert resp.headers["WWW-Authenticate"] == "Bearer"
    assert upstream.requests == []


VERSION = {"anthropic-version": "2023-06-01"}
BETA = {"anthropic-beta": "prompt-caching-2024-07-31"}


@pytest.mark.parametrize("path, credentials, expected", [
    (CHAT.path, {"Authorization": f"Bearer {TOKEN}"}, {"Authorization": f"Bearer {UPSTREAM_KEY}"}),
    (COMPLETIONS.path, {"Authorization": f"Bearer {TOKEN}"}, {"Authorization": f"Bearer {UPSTREAM_KEY}"}),
    (RESPONSES.path, {"Authorization": f"Bearer {TOKEN}"}, {"Authorization": f"Bearer {UPSTREAM_KEY}"}),
    # The Messages client sends its key in x-api-key; the upstream gets the gateway's key the same way.
    (MESSAGES.path + "?beta=true", {"x-api-key": TOKEN, **VERSION, **BETA},
     {"x-api-key": UPSTREAM_KEY, **VERSION, **BETA}),
    (MESSAGES.path, {"Authorization": f"Bearer {TOKEN}", **VERSION}, {"x-api-key": UPSTREAM_KEY, **VERSION}),
])
async def test_the_callers_token_stays_at_the_gateway_and_the_upstream_gets_its_own_key(
        start_gateway, upstream, fake_service, path, credentials, expected):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=False)

    status, _, received = await post(gateway, path, chat_request(REQUEST_TEXT), credentials)

    assert status == 200 and received == b"".join(upstream.events)
    ((upstream_path, headers, _),) = upstream.requests
    assert upstream_path == path
    assert {name: headers.get(name) for name in expected} == expected
    # Only the key header of the API goes upstream, and the caller's token in none.
    assert all(name not in headers for name in {"Authorization", "x-api-key"} - set(expected))
    assert TOKEN not in json.dumps(dict(headers))


# ---------------------------------------------------------------------------------------------
# A transparent proxy: the upstream's headers, the request id, the reads, the routes not served

# What the official clients read off an answer: their back-off, their rate limits, the request id.
PASSED_BACK = {"Retry-After": "20", "x-request-id": "req_upstream42", "x-ratelimit-limit-requests": "500",
               "x-ratelimit-remaining-tokens": "149000", "x-ratelimit-reset-requests": "120ms",
               "openai-processing-ms": "41", "anthropic-ratelimit-requests-remaining": "49"}
# What does not describe the gateway's answer: the upstream's cookies, its other ports, a digest of
# the body as the upstream sent it.
NOT_PASSED_BACK = {"Set-Cookie": "__cf_bm=upstream-session; Path=/", "Alt-Svc": 'h3=":443"; ma=86400',
                   "Content-MD5": "Q2hlY2sgSW50ZWdyaXR5IQ=="}


@pytest.mark.parametrize("status, content_type", [(200, "text/event-stream"), (200, "application/json"),
                                                  (429, "application/json")])
async def test_the_upstreams_end_to_end_headers_reach_the_client_and_the_request_id_goes_both_ways(
        start_gateway, upstream, fake_service, status, content_type):
    refuse(fake_service, [])
    upstream.status, upstream.content_type = status, content_type
    if content_type == "application/json":
        upstream.events = [json.dumps(CHAT.answer("Fine.") if status == 200 else
                                      {"error": {"message": "Rate limit reached", "type": "requests"}}).encode()]
    upstream.headers = {**PASSED_BACK, **NOT_PASSED_BACK}
    upstream.coding, upstream.encode = "gzip", gzip.compress   # decoded on the way
    gateway = await start_gateway(fail_closed=True)
    sent = {"Authorization": f"Bearer {TOKEN}", "X-Request-Id": "client-call-7", "Idempotency-Key": "idem-1",
            "X-Stainless-Retry-Count": "0", "Cookie": "gateway-session=private", "OpenAI-Organization": "org-x"}

    got_status, headers, received = await call(gateway, CHAT.path, chat_request(REQUEST_TEXT), sent)

    assert got_status == status and received == b"".join(upstream.events)
    assert {name: headers.get(name) for name in PASSED_BACK} == PASSED_BACK
    assert not {"Content-Encoding", "Content-Length", *NOT_PASSED_BACK} & set(headers)
    ((_, upstream_saw, _),) = upstream.requests
    assert {name: upstream_saw.get(name) for name in ("X-Request-Id", "Idempotency-Key", "X-Stainless-Retry-Count")} \
        == {"X-Request-Id": "client-call-7", "Idempotency-Key": "idem-1", "X-Stainless-Retry-Count": "0"}
    assert "Cookie" not in upstream_saw and "OpenAI-Organization" not in upstream_saw
    # One line for the call, with the status the client got and both request ids.
    assert await gateway.logged(rf"POST {CHAT.path} {status} complete .* id=client-call-7 "
                                rf"upstream_id=req_upstream42 user={CALLER} api=api-")
    assert gateway.output().count("gateway.access:") == 1


@pytest.mark.parametrize("dialect, given, kept", [
    (CHAT, "client-call-8", True),
    (CHAT, "not a sane id\u00e9", False),
    (MESSAGES, None, False),
], ids=["kept", "replaced", "added"])
async def test_an_upstream_that_names_no_request_gets_and_returns_the_gateways_id(start_gateway, upstream,
                                                                                fake_service, dialect, given, kept):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    headers = {"Authorization": f"Bearer {TOKEN}", **({"X-Request-Id": given} if given else {})}

    status, answer_headers, _ = await call(gateway, dialect.path, chat_request(REQUEST_TEXT), headers)

    assert status == 200
    id_header = "request-id" if dialect is MESSAGES else "x-request-id"
    returned = answer_headers[id_header]
    assert returned == given if kept else re.fullmatch(r"gw-[0-9a-f]{32}", returned)
    ((_, upstream_saw, _),) = upstream.requests
    assert upstream_saw["X-Request-Id"] == returned
    assert await gateway.logged(f" id={re.escape(returned)} ")


ANTHROPIC_CLIENT = {"anthropic-version": "2023-06-01"}


@pytest.mark.parametrize("path, credentials, key", [
    ("/v1/models", {"Authorization": f"Bearer {TOKEN}"}, {"Authorization": f"Bearer {UPSTREAM_KEY}"}),
    ("/v1/models/claude-test?beta=true", {"x-api-key": TOKEN, **ANTHROPIC_CLIENT},
     {"x-api-key": UPSTREAM_KEY, **ANTHROPIC_CLIENT}),
])
async def test_a_read_without_content_passes_through_as_it_is(start_gateway, upstream, path, credentials, key):
    listing = json.dumps({"object": "list", "data": [{"id": "gpt-test", "object": "model"}]}).encode()
    upstream.content_type, upstream.events, upstream.headers = "application/json", [listing], {"x-request-id": "req_9"}
    upstream.coding, upstream.encode = "gzip", gzip.compress
    gateway = await start_gateway(fail_closed=True)

    async with aiohttp.ClientSession(auto_decompress=False) as session:
        async with session.get(gateway.url + path, headers={**credentials, "Accept-Encoding": "gzip"}) as resp:
            status, headers, received = resp.status, resp.headers, await resp.read()

    # Passed on as it came, in the coding the client accepted.
    assert (status, headers["Content-Encoding"], headers["x-request-id"]) == (200, "gzip", "req_9")
    assert gzip.decompress(received) == listing
    ((upstream_path, upstream_saw, _),) = upstream.requests
    assert upstream_path == path
    assert {name: upstream_saw.get(name) for name in key} == key
    assert TOKEN not in json.dumps(dict(upstream_saw))


def openai_error(kind):
    return {"error": {"message": mock.ANY, "type": kind, "param": None, "code": kind}}


def anthropic_error(kind):
    return {"type": "error", "error": {"type": kind, "message": mock.ANY}}


async def test_other_routes_are_refused_in_the_dialects_envelope_unless_listed_for_pass_through(start_gateway,
                                                                                              upstream):
    upstream.content_type, upstream.events = "application/json", [b'{"results": []}']
    gateway = await start_gateway(fail_closed=True, GATEWAY_PASSTHROUGH_ROUTES="POST /v1/moderations")
    bearer, key = {"Authorization": f"Bearer {TOKEN}"}, {"x-api-key": TOKEN, **ANTHROPIC_CLIENT}
    cases = [  # method, path, headers -> status, body, headers expected
        ("POST", "/v1/files", bearer, 404, openai_error("not_found"), {}),
        ("GET", CHAT.path, bearer, 405, openai_error("method_not_allowed"), {"Allow": "POST"}),
        ("DELETE", "/v1/models/gpt-test", bearer, 405, openai_error("method_not_allowed"), {"Allow": "GET"}),
        ("GET", "/v1/models/gpt-test/versions", bearer, 404, openai_error("not_found"), {}),
        ("POST", "/v1/messages/count_tokens", key, 404, anthropic_error("not_found"), {}),
        ("GET", "/v1/models", {}, 401, openai_error("unauthorized"), {"WWW-Authenticate": "Bearer"}),
        ("POST", MESSAGES.path, {"x-api-key": "unknown", **ANTHROPIC_CLIENT}, 401, anthropic_error("unauthorized"),
         {"WWW-Authenticate": "Bearer"}),
        ("POST", "/v1/moderations", bearer, 200, {"results": []}, {}),
    ]
    async with aiohttp.ClientSession() as session:
        for method, path, headers, status, body, expected_headers in cases:
            async with session.request(method, gateway.url + path, data=b'{"input": "hello"}',
                                       headers={"Content-Type": "application/json", **headers}) as resp:
                got = (resp.status, await resp.json(), {k: resp.headers.get(k) for k in expected_headers})
                assert got == (status, body, expected_headers), (method, path)
                id_header = "request-id" if "anthropic-version" in headers else "x-request-id"
                assert resp.headers.get(id_header), (method, path)
    ((path, _, body),) = upstream.requests
    assert (path, body) == ("/v1/moderations", b'{"input": "hello"}')
    assert "POST /v1/moderations passes through unchecked" in gateway.output()


async def test_an_embeddings_input_is_guarded_and_its_vectors_pass_on(start_gateway, upstream, fake_service):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    vectors = json.dumps({"object": "list", "model": "emb-test", "usage": {"prompt_tokens": 5, "total_tokens": 5},
                          "data": [{"object": "embedding", "index": 0, "embedding": "AAAAAAAAgD8AAABA"}]}).encode()
    upstream.content_type, upstream.events = "application/json", [vectors]
    gateway = await start_gateway(fail_closed=True)

    status, _, received = await post(gateway, EMBEDDINGS, json.dumps({"model": "emb-test", "input": DOC}).encode())

    assert (status, received) == (200, vectors)
    ((_, _, body),) = upstream.requests
    assert json.loads(body)["input"] == what_a_reader_gets(doc, blocks)


# ---------------------------------------------------------------------------------------------
# Content codings: the guard decides on the decoded content, which is what goes on

def raw_deflate(data):
    packer = zlib.compressobj(wbits=-15)
    return packer.compress(data) + packer.flush()


# Stands for content in a coding the gateway cannot read (br): opaque bytes, passed on or refused.
OPAQUE = bytes(range(256)) * 4


@pytest.mark.parametrize("coding, encode, layout", [
    ("x-gzip", gzip.compress, "stream"),
    ("gzip, gzip", lambda data: gzip.compress(gzip.compress(data)), "json"),
    ("deflate", zlib.compress, "stream"),
    ("deflate", raw_deflate, "json"),
], ids=["x-gzip", "gzip-twice", "deflate-zlib", "deflate-raw"])
async def test_a_compressed_protected_answer_reads_redacted_and_goes_on_uncompressed(start_gateway, upstream,
                                                                                     fake_service, coding, encode,
                                                                                     layout):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    if layout == "stream":
        upstream.events = encode_events(chat_stream(tokens(DOC)))
    else:
        upstream.content_type, upstream.events = "application/json", [json.dumps(CHAT.answer(DOC)).encode()]
    upstream.coding, upstream.encode, upstream.write_size = coding, encode, 37
    gateway = await start_gateway(fail_closed=True)

    status, headers, received = await call(gateway, CHAT.path, chat_request(REQUEST_TEXT),
                                           {"Authorization": f"Bearer {TOKEN}", "Accept-Encoding": "br, zstd"})

    assert status == 200 and "Content-Encoding" not in headers
    if layout == "stream":
        text = "".join(CHAT.delta(data) or "" for _, data in read_events(received) if data != "[DONE]")
    else:
        text = CHAT.answer_text(json.loads(received))
    assert text == what_a_reader_gets(doc, blocks)
    # The upstream is offered only the codings the gateway reads, whatever the client accepts.
    ((_, sent_headers, _),) = upstream.requests
    assert sent_headers["Accept-Encoding"] == "gzip, deflate"


@pytest.mark.parametrize("coding, encode", [
    ("x-gzip", gzip.compress),
    ("gzip, deflate", lambda data: zlib.compress(gzip.compress(data))),
], ids=["x-gzip", "gzip-then-deflate"])
async def test_a_compressed_protected_request_reaches_the_upstream_redacted_and_uncompressed(
        start_gateway, upstream, fake_service, coding, encode):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    gateway = await start_gateway(fail_closed=True)
    sent = CHAT.request([DOC])

    status, _, _ = await call(gateway, CHAT.path, encode(json.dumps(sent).encode()),
                              {"Authorization": f"Bearer {TOKEN}", "Content-Encoding": coding})

    assert status == 200
    ((_, headers, body),) = upstream.requests
    assert "Content-Encoding" not in headers
    forwarded = json.loads(body)
    assert skeleton(forwarded) == skeleton(sent)
    assert CHAT.request_text(forwarded) == what_a_reader_gets(doc, blocks)


@pytest.mark.parametrize("fail_closed", [True, False], ids=["fail_closed", "open"])
@pytest.mark.parametrize("direction", ["request", "answer"])
async def test_a_coding_the_gateway_cannot_read_is_refused_or_passed_on_untouched(start_gateway, upstream,
                                                                                 fake_service, direction,
                                                                                 fail_closed):
    refuse(fake_service, [])
    request, headers = chat_request(REQUEST_TEXT), {"Authorization": f"Bearer {TOKEN}"}
    if direction == "request":
        request, headers["Content-Encoding"] = OPAQUE, "br"
    else:
        upstream.coding, upstream.encode = "br", lambda data: OPAQUE
    gateway = await start_gateway(fail_closed=fail_closed)

    status, answer_headers, received = await call(gateway, CHAT.path, request, headers)

    if fail_closed:
        expected = (415, "unsupported_content_encoding") if direction == "request" else (502, "upstream_unreadable")
        assert (status, json.loads(received)["error"]["type"]) == expected
        assert upstream.requests == [] if direction == "request" else len(upstream.requests) == 1
    else:
        assert status == 200
        if direction == "request":
            ((_, sent_headers, body),) = upstream.requests
            assert (sent_headers["Content-Encoding"], body) == ("br", OPAQUE)
        else:
            assert (answer_headers["Content-Encoding"], received) == ("br", OPAQUE)
        warned = r"WARNING gateway: .*Content-Encoding br cannot be read, passed on unchecked"
        assert len(re.findall(warned, gateway.output())) == 1


# ---------------------------------------------------------------------------------------------
# Time-outs and the size limit

# What the gateway's log must never show: an error that escaped a handler or a task.
TROUBLE = ("Traceback", "Error handling request", "got itself in trouble", "already running", "never retrieved")


def assert_clean(log):
    assert not [line for line in log.splitlines() if any(t in line for t in TROUBLE)], log


async def test_an_upstream_that_does_not_answer_in_time_is_a_gateway_timeout(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    upstream.delay = 30
    gateway = await start_gateway(fail_closed=True, GATEWAY_UPSTREAM_TIMEOUT="1.5")

    began = time.monotonic()
    status, headers, received = await call(gateway, CHAT.path, chat_request(REQUEST_TEXT))
    took = time.monotonic() - began

    assert status == 504 and headers["Content-Type"].startswith("application/json")
    assert json.loads(received)["error"]["type"] == "upstream_timeout"
    assert 1.5 <= took < 4.5
    assert "WARNING gateway: upstream call timed out, answered 504" in gateway.output()
    assert_clean(gateway.output())


async def test_an_upload_that_outlasts_the_time_out_ends_cleanly(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True, GATEWAY_UPSTREAM_TIMEOUT="1.5")
    body = chat_request(REQUEST_TEXT * 20)

    async def slowly():
        # The start at once, so the call goes upstream; the rest over about five seconds.
        yield body[:1500]
        for at in range(1500, len(body), 100):
            await asyncio.sleep(0.25)
            yield body[at:at + 100]

    began = time.monotonic()
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + CHAT.path, data=slowly(), headers=headers,
                                timeout=aiohttp.ClientTimeout(total=30)) as resp:
            status, received = resp.status, await resp.read()
            took = time.monotonic() - began

    assert status == 504 and json.loads(received)["error"]["type"] == "upstream_timeout"
    assert took < 4
    # The upstream call was closed with its body incomplete, as soon as the time was up.
    deadline = time.monotonic() + 5
    while not upstream.broken and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    ((broke_at, got),) = upstream.broken
    assert upstream.requests == [] and broke_at - began < 3
    assert 0 < len(got) < len(body) and body.startswith(got)
    await asyncio.sleep(0.5)   # time for a late complaint to reach the log
    assert_clean(gateway.output())


@pytest.mark.parametrize("delay, stall, whole", [
    (0, None, True),        # 33 events 0.1 s apart: 3.3 s in all, three times the idle time-out
    (2.0, None, True),      # an answer slow to start (as a long non-streamed one is) is not silent within it
    (0, (3, 3.0), False),   # 3 s of silence after the third event
], ids=["steady", "late", "silent"])
async def test_only_an_answer_silent_for_longer_than_the_idle_time_out_is_cut_off(start_gateway, upstream,
                                                                                 fake_service, delay, stall, whole):
    refuse(fake_service, [])
    upstream.events = encode_events(chat_stream(PIECES * 5))
    upstream.interval, upstream.delay, upstream.stall = 0.1, delay, stall
    gateway = await start_gateway(fail_closed=True, GATEWAY_UPSTREAM_IDLE_TIMEOUT="1")

    received, error = b"", None
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    async with aiohttp.ClientSession() as session:
        async with session.post(gateway.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
            assert resp.status == 200
            try:
                async for data in resp.content.iter_any():
                    received += data
            except aiohttp.ClientPayloadError as e:
                error = e

    if whole:
        assert error is None and received == b"".join(upstream.events)
    else:
        # Cut off, so that the client cannot take it for whole.
        assert error is not None and b"[DONE]" not in received
        assert "upstream timed out during its answer, answer cut off: nothing read for 1 s" in gateway.output()
    assert_clean(gateway.output())


LIMIT = 64 * 1024


@pytest.mark.parametrize("sent", ["announced", "chunked", "inflated"])
async def test_a_request_body_over_the_limit_is_refused_and_never_reaches_the_upstream(start_gateway, upstream,
                                                                                      fake_service, sent):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True, GATEWAY_MAX_BODY_BYTES=str(LIMIT))
    body, headers = chat_request(REQUEST_TEXT * 1200), {"Authorization": f"Bearer {TOKEN}"}
    assert len(body) > 3 * LIMIT
    if sent == "announced":
        data = body                                   # with its Content-Length
    elif sent == "chunked":
        async def data():
            for at in range(0, len(body), 16384):
                yield body[at:at + 16384]
                await asyncio.sleep(0.01)
        data = data()
    else:
        data, headers["Content-Encoding"] = gzip.compress(body), "gzip"   # small as sent, over the limit decoded
        assert len(data) < LIMIT

    status, _, received = await call(gateway, CHAT.path, data, headers)

    assert (status, json.loads(received)["error"]["type"]) == (413, "request_too_large")
    assert upstream.requests == []
    if sent == "announced":
        assert upstream.broken == []   # not even a call
    assert_clean(gateway.output())


# ---------------------------------------------------------------------------------------------
# Large content

def prose(size, seed=11):
    """`size` bytes of distinct prose: words drawn at random, so that no stretch of it repeats."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choices(string.ascii_lowercase, k=rng.randint(1, 10))) for _ in range(5000)]
    return " ".join(rng.choices(vocabulary, k=size // 5))[:size]


async def test_a_4_mib_event_streams_through_while_small_calls_keep_being_answered(start_gateway, upstream,
                                                                                  fake_service):
    refuse(fake_service, [])
    text = prose(4 << 20)
    upstream.events = encode_events(chat_stream([text]))          # one chunk holds the whole text
    upstream.write_size, upstream.interval = 16384, 0.002
    small_answer = json.dumps(COMPLETIONS.answer("Fine.")).encode()
    upstream.answers[COMPLETIONS.path] = ("application/json", [small_answer])
    gateway = await start_gateway(fail_closed=True)
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    small_request = json.dumps({"model": "gpt-test", "prompt": "Hi"}).encode()
    timeout = aiohttp.ClientTimeout(total=60)

    async with aiohttp.ClientSession(timeout=timeout) as session:
        async def small_call():
            began = time.monotonic()
            async with session.post(gateway.url + COMPLETIONS.path, data=small_request, headers=headers) as resp:
                assert (resp.status, await resp.read()) == (200, small_answer)
            return time.monotonic() - began

        async def big_call():
            async with session.post(gateway.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
                assert resp.status == 200
                return await resp.read()

        await small_call()   # the gateway's connections are up
        began = time.monotonic()
        big = asyncio.ensure_future(big_call())
        small = []
        while not big.done():
            small.append(asyncio.ensure_future(small_call()))
            await asyncio.sleep(0.02)
        received = await big
        took = time.monotonic() - began
        waits = sorted(await asyncio.gather(*small))

    got = read_events(received)
    assert [skeleton(e) for e in got] == [skeleton(e) for e in chat_stream([text])]
    assert got[1][1]["choices"][0]["delta"]["content"] == text
    print(f"\n4 MiB event in {took:.2f} s; {len(waits)} small calls meanwhile, "
          f"p50 {waits[len(waits) // 2] * 1000:.1f} ms, max {waits[-1] * 1000:.1f} ms")
    assert waits[-1] < 0.1


async def test_a_1_mib_plain_text_body_passes_in_under_a_second(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    body = prose(1 << 20).encode()
    headers = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "text/plain"}
    assert (await post(gateway, CHAT.path, chat_request(REQUEST_TEXT)))[0] == 200   # the gateway's connections are up

    began = time.monotonic()
    status, _, received = await post(gateway, CHAT.path, body, headers)
    took = time.monotonic() - began

    assert status == 200 and received == b"".join(upstream.events)
    assert upstream.requests[-1][2] == body
    print(f"\n1 MiB text/plain request in {took * 1000:.0f} ms")
    assert took < 1.0


# ---------------------------------------------------------------------------------------------
# What an operator scrapes

async def scrape(gateway):
    from prometheus_client.parser import text_string_to_metric_families
    async with aiohttp.ClientSession() as session:
        async with session.get(gateway.url + "/metrics") as resp:
            assert resp.status == 200 and resp.headers["Content-Type"].startswith("text/plain")
            text = await resp.text()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


async def test_the_metrics_count_the_calls_answered_and_the_decisions_made(start_gateway, upstream, fake_service):
    doc = DOC.encode()
    refuse(fake_service, await document_blocks(doc))
    gateway = await start_gateway(fail_closed=True)
    for _ in range(3):
        assert (await post(gateway, CHAT.path, chat_request(REQUEST_TEXT)))[0] == 200
    assert (await post(gateway, MESSAGES.path, chat_request(REQUEST_TEXT), {"x-api-key": "unknown"}))[0] == 401

    samples = await scrape(gateway)

    calls = {labels: value for (name, labels), value in samples.items() if name == "gateway_calls_total"}
    assert calls == {(("route", CHAT.path), ("status", "200")): 3, (("route", MESSAGES.path), ("status", "401")): 1}
    decided = samples[("zarvo_obo_decisions_total", (("outcome", "decided"),))]
    fell_back = sum(v for (name, labels), v in samples.items()
                    if name == "zarvo_obo_decisions_total" and labels != (("outcome", "decided"),))
    assert decided >= 6 and fell_back == 0   # each call decides its request and its answer at least once
    assert samples[("zarvo_obo_decision_seconds_count", ())] == decided + fell_back
    assert samples[("zarvo_obo_pool_connections", (("state", "in_use"),))] == 0
    for service in ("database", "graph_service"):
        assert samples[("zarvo_obo_breaker_state", (("service", service), ("state", "closed")))] == 1

    async with aiohttp.ClientSession() as session:
        async with session.get(gateway.url + "/healthz") as resp:
            assert resp.status == 200
            assert await resp.json() == {"status": "ok", "breakers": {"database": "closed",
                                                                       "graph_service": "closed"}}
    # Scrapes and probes are neither calls answered nor decisions.
    again = await scrape(gateway)
    assert again[("zarvo_obo_decisions_total", (("outcome", "decided"),))] == decided
    assert {labels for (name, labels) in again if name == "gateway_calls_total"} == set(calls)


# ---------------------------------------------------------------------------------------------
# Several worker processes, and a graceful stop

async def test_forked_workers_share_the_port_and_each_decides_with_its_own_connections(start_gateway, upstream,
                                                                                     fake_service):
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    upstream.events = encode_events(chat_stream(tokens(DOC)))
    gateway = await start_gateway(fail_closed=True, args=("--workers", "2"))

    # A connection each, so that the kernel spreads them over both workers.
    async def one():
        async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
            headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
            async with session.post(gateway.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as r:
                return r.status, await r.read()
    answers = await asyncio.gather(*(one() for _ in range(16)))

    expected = what_a_reader_gets(doc, blocks)
    for status, received in answers:
        assert status == 200
        assert "".join(CHAT.delta(data) or "" for _, data in read_events(received) if data != "[DONE]") == expected
    assert await gateway.logged(r"(?s)(gateway.access: POST .*?){16}")
    served_by = set(re.findall(r"^\S+ \S+ (\d+) INFO gateway.access: POST .* 200 complete ", gateway.output(), re.M))
    assert len(served_by) == 2, gateway.output()


async def test_sigterm_lets_the_streams_in_flight_finish_and_accepts_no_new_connection(start_gateway, upstream,
                                                                                     fake_service):
    refuse(fake_service, [])
    upstream.events = encode_events(chat_stream(PIECES * 4))   # 26 events, 2 s apart in all
    upstream.interval = 0.08
    gateway = await start_gateway(fail_closed=True, args=("--workers", "2"), GATEWAY_GRACE_PERIOD="20")
    host, port = gateway.url.removeprefix("http://").split(":")
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    started = [asyncio.Event() for _ in range(20)]

    async def stream(session, i):
        received = b""
        async with session.post(gateway.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
            assert resp.status == 200
            async for data in resp.content.iter_any():
                received += data
                started[i].set()
        return received

    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)) as session:
        streams = [asyncio.ensure_future(stream(session, i)) for i in range(20)]
        await asyncio.wait_for(asyncio.gather(*(e.wait() for e in started)), 10)
        gateway.proc.send_signal(signal.SIGTERM)
        # Within moments no worker accepts; the streams are still going.
        deadline, refused = time.monotonic() + 2, False
        while not refused and time.monotonic() < deadline:
            try:
                _, writer = await asyncio.open_connection(host, int(port))
                writer.close()
                await asyncio.sleep(0.05)
            except ConnectionRefusedError:
                refused = True
        assert refused and not any(s.done() for s in streams)
        received = await asyncio.wait_for(asyncio.gather(*streams), 20)

    assert all(r == b"".join(upstream.events) for r in received)
    assert await asyncio.get_running_loop().run_in_executor(None, gateway.proc.wait, 20) == 0
    log = gateway.output()   # the workers have exited: their lines are all there
    assert len(re.findall(r"gateway.access: POST \S+ 200 complete ", log)) == 20
    assert_clean(log)


async def test_a_new_gateway_on_the_same_port_takes_over_while_the_old_one_finishes_its_streams(
        start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    upstream.events = encode_events(chat_stream(PIECES * 2))   # 14 events, 1.4 s in all
    upstream.interval = 0.1
    old = await start_gateway(fail_closed=True)
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"}
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True)) as session:
        async def stream():
            async with session.post(old.url + CHAT.path, data=chat_request(REQUEST_TEXT), headers=headers) as resp:
                return resp.status, await resp.read()
        in_flight = asyncio.ensure_future(stream())
        await asyncio.sleep(0.3)
        new = await start_gateway(fail_closed=True, GATEWAY_PORT=old.url.rsplit(":", 1)[1])
        assert new.url == old.url
        old.proc.send_signal(signal.SIGTERM)
        await asyncio.sleep(0.3)   # the old one has closed its listening socket
        later = await asyncio.gather(*(stream() for _ in range(4)))   # all served, by the new one

    assert await in_flight == (200, b"".join(upstream.events))
    assert later == [(200, b"".join(upstream.events))] * 4
    assert await asyncio.get_running_loop().run_in_executor(None, old.proc.wait, 20) == 0
    assert await new.logged(r"(?s)(gateway.access: POST \S+ 200 complete .*?){4}"), (new.output(), old.output())

async def test_a_client_that_leaves_during_its_upload_leaves_a_clean_log(start_gateway, upstream, fake_service):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    host, port = gateway.url.removeprefix("http://").split(":")
    body = chat_request(REQUEST_TEXT * 20)
    for abort_after in (0.0, 0.3):   # before the upstream call, and with its upload under way
        reader, writer = await asyncio.open_connection(host, int(port))
        writer.write(f"POST {CHAT.path} HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {TOKEN}\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                     + body[:1500])
        await writer.drain()
        await asyncio.sleep(abort_after)
        writer.transport.abort()
    # Logged as what it was, not as an answer nobody got.
    assert await gateway.logged(r"(?s)(gateway.access: POST \S+ 499 client left .*?){2}"), gateway.output()
    await asyncio.sleep(0.5)   # time for a late complaint to reach the log
    assert "answered 502" not in gateway.output()
    assert_clean(gateway.output())
