"""The reference gateway (examples/gateway) as the official openai and anthropic Python clients see
it: each client pointed at the gateway with base_url, the gateway in front of a fake upstream on
127.0.0.1, OBO on against the throwaway PostgreSQL and the fake graph service. The clients must
not tell the gateway from the upstream: answers parse, streams end, errors carry their request
ids, and a 429 is retried as the upstream asked."""
import json

import anthropic
import openai
import pytest

from test_gateway import (DOC, MESSAGES, PIECES, TOKEN, chat_stream, document_blocks, encode_events,  # noqa: F401
                          messages_answer, messages_stream, refuse, responses_stream, start_gateway, tokens, upstream,
                          what_a_reader_gets, CHAT, EMBEDDINGS)

QUESTION = "Tell me about the harbour office and its ledgers, please, in a few sentences."


@pytest.fixture
async def openai_client():
    """openai_client(gateway, **options): an AsyncOpenAI pointed at the gateway, closed after the test."""
    made = []

    def make(gateway, **options):
        made.append(openai.AsyncOpenAI(base_url=gateway.url + "/v1", **{"api_key": TOKEN, "max_retries": 0,
                                                                          **options}))
        return made[-1]
    yield make
    for client in made:
        await client.close()


@pytest.fixture
async def anthropic_client():
    """anthropic_client(gateway, **options): an AsyncAnthropic pointed at the gateway, closed after the test."""
    made = []

    def make(gateway, **options):
        made.append(anthropic.AsyncAnthropic(base_url=gateway.url, **{"api_key": TOKEN, "max_retries": 0, **options}))
        return made[-1]
    yield make
    for client in made:
        await client.close()


def json_answer(upstream, path, answer, request_id):
    upstream.answers[path] = ("application/json", [json.dumps(answer).encode()])
    upstream.headers = {"x-request-id": request_id, "request-id": request_id}


@pytest.fixture
async def protected(start_gateway, upstream, fake_service):
    """The protected document, its blocks refused to the caller, and what the caller reads of it.
    Its answers stream with no pause between events: what is tested here is what the client reads."""
    upstream.interval = 0
    doc = DOC.encode()
    blocks = await document_blocks(doc)
    refuse(fake_service, blocks)
    return what_a_reader_gets(doc, blocks)


# ---------------------------------------------------------------------------------------------
# Chats, streamed and not: the answer arrives redacted, whole and with its request id

@pytest.mark.parametrize("stream", [True, False], ids=["stream", "whole"])
async def test_the_openai_client_chats_through_the_gateway(start_gateway, upstream, protected, openai_client,
                                                          stream):
    upstream.headers = {"x-request-id": "req_chat1"}
    if stream:
        upstream.events = encode_events(chat_stream(tokens(DOC)))
    else:
        json_answer(upstream, CHAT.path, CHAT.answer(DOC), "req_chat1")
    gateway = await start_gateway(fail_closed=True)
    client = openai_client(gateway)
    messages = [{"role": "user", "content": QUESTION}]

    if stream:
        chunks = await client.chat.completions.create(model="gpt-test", messages=messages, stream=True)
        text = "".join([c.choices[0].delta.content or "" async for c in chunks if c.choices])
        request_id = chunks.response.headers["x-request-id"]
    else:
        completion = await client.chat.completions.create(model="gpt-test", messages=messages)
        text, request_id = completion.choices[0].message.content, completion._request_id

    assert (text, request_id) == (protected, "req_chat1")
    ((_, sent, body),) = upstream.requests
    assert json.loads(body)["messages"] == messages and sent["Authorization"] != f"Bearer {TOKEN}"


async def test_the_openai_client_streams_a_responses_answer(start_gateway, upstream, protected, openai_client):
    upstream.events = encode_events(responses_stream(tokens(DOC)))
    gateway = await start_gateway(fail_closed=True)

    events = await openai_client(gateway).responses.create(model="gpt-test", input=QUESTION, stream=True)
    kinds, deltas, final = [], [], None
    async for event in events:
        kinds.append(event.type)
        if event.type == "response.output_text.delta":
            deltas.append(event.delta)
        elif event.type == "response.completed":
            final = event.response.output_text

    assert "".join(deltas) == final == protected and kinds[-1] == "response.completed"


@pytest.mark.parametrize("stream", [True, False], ids=["stream", "whole"])
async def test_the_anthropic_client_sends_messages_through_the_gateway(start_gateway, upstream, protected,
                                                                      anthropic_client, stream):
    upstream.headers = {"request-id": "req_msg1"}
    if stream:
        upstream.events = encode_events(messages_stream(tokens(DOC)))
    else:
        json_answer(upstream, MESSAGES.path, messages_answer(DOC), "req_msg1")
    gateway = await start_gateway(fail_closed=True)
    client = anthropic_client(gateway)
    arguments = {"model": "claude-test", "max_tokens": 1024, "messages": [{"role": "user", "content": QUESTION}]}

    if stream:
        async with client.messages.stream(**arguments) as events:
            text = await events.get_final_text()
            request_id = events.response.headers["request-id"]
    else:
        message = await client.messages.create(**arguments)
        text, request_id = message.content[0].text, message._request_id

    assert (text, request_id) == (protected, "req_msg1")
    ((_, sent, _),) = upstream.requests
    assert sent["x-api-key"] != TOKEN and sent["anthropic-version"]


async def test_the_openai_clients_embeddings_input_reaches_the_upstream_redacted(start_gateway, upstream, protected,
                                                                                 openai_client):
    # The client asks for base64 vectors and decodes them itself.
    vector = "AACAPwAAAEAAAEBA"   # 1.0, 2.0, 3.0 as little-endian float32
    json_answer(upstream, EMBEDDINGS, {"object": "list", "model": "emb-test",
                                       "usage": {"prompt_tokens": 9, "total_tokens": 9},
                                       "data": [{"object": "embedding", "index": 0, "embedding": vector}]}, "req_e")
    gateway = await start_gateway(fail_closed=True)

    result = await openai_client(gateway).embeddings.create(model="emb-test", input=DOC)

    assert result.data[0].embedding == [1.0, 2.0, 3.0]
    ((_, _, body),) = upstream.requests
    assert json.loads(body)["input"] == protected


# ---------------------------------------------------------------------------------------------
# Reads, refusals, errors and retries

async def test_both_clients_list_models_through_the_gateway(start_gateway, upstream, openai_client,
                                                            anthropic_client):
    gateway = await start_gateway(fail_closed=True)
    upstream.content_type = "application/json"
    upstream.events = [json.dumps({"object": "list", "data": [{"id": "gpt-test", "object": "model",
                                                                "created": 1700000000, "owned_by": "test"}]}).encode()]
    openai_models = [m.id async for m in openai_client(gateway).models.list()]
    upstream.events = [json.dumps({"data": [{"type": "model", "id": "claude-test", "display_name": "Claude Test",
                                             "created_at": "2025-01-01T00:00:00Z"}],
                                   "has_more": False, "first_id": "claude-test", "last_id": "claude-test"}).encode()]
    anthropic_models = [m.id async for m in anthropic_client(gateway).models.list()]

    assert (openai_models, anthropic_models) == (["gpt-test"], ["claude-test"])
    (openai_call, anthropic_call) = upstream.requests
    assert openai_call[0] == "/v1/models" and openai_call[1]["Authorization"].startswith("Bearer sk-")
    assert anthropic_call[0].startswith("/v1/models") and anthropic_call[1]["x-api-key"].startswith("sk-")


async def test_the_clients_raise_their_own_errors_with_the_request_id(start_gateway, upstream, fake_service,
                                                                     openai_client, anthropic_client):
    refuse(fake_service, [])
    gateway = await start_gateway(fail_closed=True)
    upstream.status, upstream.content_type = 400, "application/json"
    upstream.headers = {"x-request-id": "req_bad", "request-id": "req_bad"}
    upstream.events = [json.dumps({"error": {"message": "bad model", "type": "invalid_request_error",
                                             "param": "model", "code": None}}).encode()]
    chat = {"model": "nope", "messages": [{"role": "user", "content": "Hi"}]}
    message = {"model": "nope", "max_tokens": 5, "messages": [{"role": "user", "content": "Hi"}]}
    cases = [  # (the call, the error the client must raise, its request id: the upstream's, or the gateway's)
        (openai_client(gateway).chat.completions.create(**chat), openai.BadRequestError, "req_bad"),
        (anthropic_client(gateway).messages.create(**message), anthropic.BadRequestError, "req_bad"),
        (openai_client(gateway, api_key="unknown").chat.completions.create(**chat), openai.AuthenticationError,
         "gw-"),
        (anthropic_client(gateway, api_key="unknown").messages.create(**message), anthropic.AuthenticationError,
         "gw-"),
        (openai_client(gateway).files.list(), openai.NotFoundError, "gw-"),
        (anthropic_client(gateway).messages.count_tokens(model="nope", messages=message["messages"]),
         anthropic.NotFoundError, "gw-"),
    ]
    for call, kind, request_id in cases:
        with pytest.raises(kind) as raised:
            await call
        assert raised.value.request_id.startswith(request_id), raised.value
    assert len(upstream.requests) == 2


@pytest.mark.parametrize("client", ["openai", "anthropic"])
async def test_a_429_is_retried_when_the_upstream_says(start_gateway, upstream, fake_service, openai_client,
                                                      anthropic_client, client):
    refuse(fake_service, [])
    # 60 ms asked for: well below the clients' own back-off (at least 375 ms).
    limited = {"retry-after-ms": "60", "Retry-After": "1", "x-request-id": "req_429", "request-id": "req_429",
               "x-ratelimit-remaining-requests": "0"}
    error = {"error": {"message": "Rate limit reached", "type": "rate_limit_error"}}
    upstream.script = [(429, limited, "application/json", [json.dumps(error).encode()])]
    gateway = await start_gateway(fail_closed=True)
    messages = [{"role": "user", "content": "Hi"}]

    if client == "openai":
        chunks = await openai_client(gateway, max_retries=2).chat.completions.create(
            model="gpt-test", messages=messages, stream=True)
        text = "".join([c.choices[0].delta.content or "" async for c in chunks if c.choices])
    else:
        upstream.events = encode_events(messages_stream(PIECES))
        async with anthropic_client(gateway, max_retries=2).messages.stream(
                model="claude-test", max_tokens=100, messages=messages) as events:
            text = await events.get_final_text()

    assert text == "".join(PIECES)
    first, second = upstream.requests
    assert second[1]["x-stainless-retry-count"] == "1"
    gap = upstream.times[1] - upstream.times[0]
    assert 0.06 <= gap < 0.3, gap
