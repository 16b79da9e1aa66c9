"""The guard on real chat traffic: protected documents, indexed as plain text, sent whole in the
shapes real APIs use (escaped and UTF-8 JSON, repeats, content parts, tool-call arguments,
non-streamed and streamed answers in each dialect, reads cut anywhere), read by the receiver as
its client would read them. No 40-byte piece of a protected document may be readable; everything
else must arrive unchanged, every body and event must parse, and every end marker must arrive.
Against the real PostgreSQL server and the fake graph service, which allows the documents' blocks
to alice only; the guard decides for carol."""
import json
import random
import uuid

import pytest

import pyzarvo
import zarvo_guard
from conftest import OBO_ON

KEY = "test-key"
PIECE = 40           # a readable piece of a protected document
SMALLEST_BLOCK = 64  # a document's tail shorter than this has no block, so it is not in the index

WORDS = ["river", "bridge", "town", "\"quoted\"", "café", "naïve", "emoji 😀", "line\nbreak", "tab\there",
         "back\\slash", "people", "stone", "water", "market", "evening", "north", "morning", "«guillemets»",
         "{braces}", "[brackets]", "50%", "a/b", "<tag>", "x≥y", "ünïcödé"]


def document(seed, size=2800):
    """Prose as real documents have it: quotes, line breaks, tabs, accents, an emoji."""
    rng = random.Random(seed)
    out = []
    while sum(len(w.encode()) + 1 for w in out) < size:
        out.append(rng.choice(WORDS) + rng.choice([" ", " ", " ", ", ", ".\n"]))
    return "".join(out)


PROTECTED = [document(seed) for seed in (101, 102, 103)]
OPEN = [document(seed, 3000) for seed in (201, 202, 203)]  # not in the index: must arrive unchanged


def signed(nmer):
    return nmer - (1 << 64) if nmer >= 1 << 63 else nmer


def utf8_split(text, seed, most=12):
    """`text` in pieces of 1 to `most` characters, as token deltas come."""
    rng = random.Random(seed)
    pieces, at = [], 0
    while at < len(text):
        n = rng.randint(1, most)
        pieces.append(text[at:at + n])
        at += n
    return pieces


def reads(data, how, seed=0):
    """The wire bytes as the guard's reads: whole events, 8 KiB, or cut anywhere (mid-character too)."""
    if isinstance(how, int):
        return [data[i:i + how] for i in range(0, len(data), how)]
    rng = random.Random(seed)
    out, at = [], 0
    while at < len(data):
        n = rng.randint(1, 97)
        out.append(data[at:at + n])
        at += n
    return out


# ---------------------------------------------------------------------------------------------
# Traffic as the APIs' clients and servers write it.

def chat_request(contents, ensure_ascii=True):
    messages = [{"role": "system", "content": "You are a careful assistant."}]
    for i, content in enumerate(contents):
        messages.append({"role": "user" if i % 2 == 0 else "assistant", "content": content})
    body = {"model": "gpt-4o", "stream": True, "messages": messages}
    return json.dumps(body, ensure_ascii=ensure_ascii).encode()


def sse(data, name=None):
    head = f"event: {name}\n" if name else ""
    return (head + "data: " + json.dumps(data) + "\n\n").encode()


def chat_stream(text, seed, tool=False):
    out = [sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "gpt-4o",
                "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]})]
    for piece in utf8_split(text, seed):
        delta = ({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]} if tool else {"content": piece})
        out.append(sse({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "gpt-4o",
                        "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}))
    out.append(sse({"id": "chatcmpl-1", "object": "chat.completion.chunk",
                    "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
    return b"".join(out) + b"data: [DONE]\n\n"


def two_choices_stream(first, second, seed):
    """n = 2: each event carries one choice, always first in its list, named by its index."""
    a, b = utf8_split(first, seed), utf8_split(second, seed + 1)
    out = []
    for i in range(max(len(a), len(b))):
        for index, pieces in ((0, a), (1, b)):
            if i < len(pieces):
                out.append(sse({"id": "chatcmpl-3", "object": "chat.completion.chunk",
                                "choices": [{"index": index, "delta": {"content": pieces[i]}}]}))
    return b"".join(out) + b"data: [DONE]\n\n"


def completions_stream(text, seed):
    out = [sse({"id": "cmpl-1", "object": "text_completion", "choices": [{"index": 0, "text": piece}]})
           for piece in utf8_split(text, seed)]
    return b"".join(out) + b"data: [DONE]\n\n"


def responses_stream(text, seed):
    out = [sse({"type": "response.created", "response": {"id": "resp_1", "status": "in_progress", "output": []}},
               "response.created")]
    for piece in utf8_split(text, seed):
        out.append(sse({"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0,
                        "content_index": 0, "delta": piece}, "response.output_text.delta"))
    out.append(sse({"type": "response.completed", "response": {"id": "resp_1", "status": "completed"}},
                   "response.completed"))
    return b"".join(out)


def messages_stream(text, seed, tool=False):
    out = [sse({"type": "message_start", "message": {"id": "msg_1", "role": "assistant", "content": []}},
               "message_start"),
           sse({"type": "content_block_start", "index": 0,
                "content_block": {"type": "tool_use", "id": "t1", "name": "search", "input": {}} if tool
                else {"type": "text", "text": ""}}, "content_block_start")]
    for piece in utf8_split(text, seed):
        delta = {"type": "input_json_delta", "partial_json": piece} if tool else {"type": "text_delta", "text": piece}
        out.append(sse({"type": "content_block_delta", "index": 0, "delta": delta}, "content_block_delta"))
    out.append(sse({"type": "content_block_stop", "index": 0}, "content_block_stop"))
    out.append(sse({"type": "message_stop"}, "message_stop"))
    return b"".join(out)


def gemini_stream(text, seed):
    return b"".join(sse({"candidates": [{"content": {"parts": [{"text": piece}], "role": "model"}, "index": 0}]})
                    for piece in utf8_split(text, seed))


def tool_arguments(doc):
    return json.dumps({"query": doc, "limit": 5})


def traffic(doc, other):
    """(name, direction, mime type, wire bytes, read sizes): each shape with `doc` sent whole and
    `other` (unprotected) beside it."""
    parts50 = [{"type": "text", "text": doc[i:i + 50]} for i in range(0, len(doc), 50)]
    answer = {"id": "chatcmpl-2", "object": "chat.completion", "model": "gpt-4o",
              "choices": [{"index": 0, "message": {"role": "assistant", "content": doc}, "finish_reason": "stop"}]}
    history_call = {"model": "gpt-4o", "messages": [
        {"role": "user", "content": other},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "search", "arguments": tool_arguments(doc)}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "no results"}]}
    filler = " ".join([other] * 3)  # ~9 KiB between the two copies
    return [
        ("request escaped, 8 KiB reads", "request", "application/json", chat_request([other, doc]), 8192),
        ("request UTF-8, reads cut anywhere", "request", "application/json",
         chat_request([other, doc], ensure_ascii=False), "anywhere"),
        ("the document twice, 9 KiB apart", "request", "application/json", chat_request([doc, filler, doc]), 8192),
        ("content parts of 50 characters", "request", "application/json",
         json.dumps({"model": "m", "messages": [{"role": "user", "content": other},
                                                {"role": "user", "content": parts50}]}).encode(), "anywhere"),
        ("tool-call arguments in the history", "request", "application/json; charset=utf-8",
         json.dumps(history_call).encode(), "anywhere"),
        ("system blocks of 50 characters", "request", "application/json",
         json.dumps({"model": "m", "system": parts50, "messages": [{"role": "user", "content": other}]}).encode(),
         8192),
        # A receiver may take JSON for JSON whatever its label says.
        ("JSON labelled text/plain", "request", "text/plain", chat_request([other, doc]), "anywhere"),
        ("JSON with no label", "request", None, chat_request([doc, other], ensure_ascii=False), 8192),
        ("non-streamed answer", "response", "application/json", json.dumps(answer).encode(), 8192),
        ("chat chunks, an event a read", "response", "text/event-stream", chat_stream(doc, 1), "events"),
        ("chat chunks, reads cut anywhere", "response", "text/event-stream", chat_stream(doc, 2), "anywhere"),
        ("chat tool-call arguments", "response", "text/event-stream", chat_stream(tool_arguments(doc), 3, True),
         "anywhere"),
        ("chat chunks, two choices interleaved", "response", "text/event-stream", two_choices_stream(doc, other, 9),
         "anywhere"),
        ("completions", "response", "text/event-stream", completions_stream(doc, 4), "events"),
        ("responses events", "response", "text/event-stream", responses_stream(doc, 5), "anywhere"),
        ("messages events", "response", "text/event-stream", messages_stream(doc, 6), "events"),
        ("messages tool input", "response", "text/event-stream", messages_stream(tool_arguments(doc), 7, True),
         "anywhere"),
        ("gemini chunks", "response", "text/event-stream", gemini_stream(doc, 8), "anywhere"),
    ]


# ---------------------------------------------------------------------------------------------
# The receiver: what a client reads of a body or a stream.

def strings_of(value):
    """Every string of a JSON value, member names too; strings that are JSON are read on."""
    if isinstance(value, str):
        yield value
        if value[:1] in "{[":
            try:
                yield from strings_of(json.loads(value))
            except ValueError:
                pass
    elif isinstance(value, list):
        for item in value:
            yield from strings_of(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings_of(item)


def message_texts(body):
    """The text parts of each message joined, as a model reads them."""
    for message in body.get("messages", []) if isinstance(body, dict) else []:
        content = message.get("content")
        if isinstance(content, list):
            yield "".join(part.get("text", "") for part in content if isinstance(part, dict))


def parse_events(wire):
    """(event name, data) of each event, as EventSource reads them."""
    events = []
    for block in wire.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n\n"):
        if not block.strip():
            continue
        name, data = None, []
        for line in block.split(b"\n"):
            if line.startswith(b"event:"):
                name = line[6:].strip().decode()
            elif line.startswith(b"data:"):
                data.append(line[5:].removeprefix(b" ").decode())
        events.append((name, "\n".join(data)))
    return events


def outputs_of(datas):
    """The deltas of each output joined, in every dialect; tool-call arguments as JSON read on."""
    joined = {}
    for d in datas:
        for position, choice in enumerate(d.get("choices", [])):
            i = choice.get("index", position)
            delta = choice.get("delta", {})
            if delta.get("content"):
                joined.setdefault(f"chat {i}", []).append(delta["content"])
            for call in delta.get("tool_calls", []):
                joined.setdefault(f"chat {i} tool {call.get('index')}", []).append(call["function"]["arguments"])
            if "text" in choice:
                joined.setdefault(f"completion {i}", []).append(choice["text"])
        if d.get("type") == "response.output_text.delta":
            joined.setdefault(f"responses {d['output_index']}", []).append(d["delta"])
        if d.get("type") == "content_block_delta":
            delta = d["delta"]
            joined.setdefault(f"messages {d['index']}", []).append(delta.get("text", delta.get("partial_json", "")))
        for c in d.get("candidates", []):
            for part in c["content"]["parts"]:
                joined.setdefault(f"gemini {c.get('index', 0)}", []).append(part["text"])
    return ["".join(pieces) for pieces in joined.values()]


def received_texts(mime, wire):
    """What the receiver reads, as text; fails when a body or an event does not parse."""
    if mime != "text/event-stream":
        body = json.loads(wire)
        return list(strings_of(body)) + list(message_texts(body))
    events = parse_events(wire)
    datas = [json.loads(data) for _, data in events if data != "[DONE]"]
    texts = outputs_of(datas)
    return texts + [s for text in texts for s in strings_of(text)] + [s for d in datas for s in strings_of(d)]


def end_marker(wire):
    if not wire.startswith((b"data:", b"event:")):
        return None
    if b"response.created" in wire:
        return b"response.completed"
    if b"message_start" in wire:
        return b"message_stop"
    if b"candidates" in wire:
        return None
    return b"data: [DONE]"


def readable_pieces(protected, texts):
    """The 40-byte pieces of the protected documents' indexed parts that a receiver can read."""
    found = []
    haystacks = [t.encode() for t in texts]
    for doc, covered in protected:
        for at in range(0, covered - PIECE + 1, 3):
            piece = doc[at:at + PIECE]
            if any(piece in h for h in haystacks):
                found.append(piece)
    return found


# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def index():
    """The protected documents' blocks, as `zarvo index` writes a plain-text document: (bytes,
    length covered by blocks) per document and the set of their nmers."""
    import asyncio

    async def blocks():
        assert pyzarvo.configure() is True
        out, nmers = [], set()
        for doc in PROTECTED:
            data = doc.encode()
            fps = (await pyzarvo.stream_process(iter([data]))).fingerprints
            covered = sum(len(b) for b in fps.values())
            # Blocks repeat rarely in prose; the sum is the covered prefix when none repeats.
            assert data[:covered] == b"".join(fps.values()) and len(data) - covered < SMALLEST_BLOCK
            out.append((data, covered))
            nmers.update(fps)
        return out, nmers
    return asyncio.run(blocks())


@pytest.fixture
def carol(obo_env, fake_service, index, capfd):
    """OBO on; the graph service puts every protected block on an edge only alice may see."""
    fake_service.reset()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], config_override=OBO_ON, max_retries=1,
                             initial_backoff=0.01, backoff_factor=1.0) is True
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "times": None, "json": {
        "edges": [{"edge": "protected", "auth.allow": ["alice"]}],
        "nmer_map": {str(signed(n)): ["protected"] for n in index[1]}}})
    capfd.readouterr()
    yield index[0]
    fake_service.reset()


async def arriving(chunks):
    """The chunks as a gateway's socket gives them: an async source that lets the loop run between
    reads, so that the guard takes them in batches of whatever has arrived."""
    import asyncio
    for chunk in chunks:
        yield chunk
        await asyncio.sleep(0)


async def guard_as_carol(direction, mime, chunks, source="list"):
    api = f"api-{uuid.uuid4().hex[:8]}"
    identity = dict(obo_user="carol", obo_api=api) if direction == "response" else {}
    stream = zarvo_guard.guard(arriving(chunks) if source == "async" else iter(chunks), direction=direction,
                               api_user="carol", api_id=api, mime_type=mime, **identity)
    return b"".join([part.data async for part in stream])


def split(wire, how, seed):
    if how == "events":
        return [e + b"\n\n" for e in wire.split(b"\n\n") if e]
    return reads(wire, how, seed)


SHAPES = [shape[0] for shape in traffic("doc", "other")]


@pytest.mark.parametrize("source", ["list", "async"])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("which", [0, 1, 2])
async def test_no_piece_of_a_protected_document_reaches_the_receiver(carol, shape, which, source):
    doc, other = PROTECTED[which], OPEN[which]
    name, direction, mime, wire, how = next(t for t in traffic(doc, other) if t[0] == shape)

    out = await guard_as_carol(direction, mime, split(wire, how, which), source)

    texts = received_texts(mime, out)  # every body and event parses
    assert readable_pieces([carol[which]], texts) == []
    # What is not protected arrives unchanged.
    if other in received_texts(mime, wire):
        assert other in texts
    marker = end_marker(wire)
    if marker:
        assert marker in out[-300:]


@pytest.mark.parametrize("shape", SHAPES)
async def test_unprotected_traffic_passes_byte_for_byte(carol, shape):
    name, direction, mime, wire, how = next(t for t in traffic(OPEN[0], OPEN[1]) if t[0] == shape)
    assert await guard_as_carol(direction, mime, split(wire, how, 7)) == wire


def readable_bytes(data, covered, text):
    """Per byte of `data`: whether a receiver of `text` can read a 40-byte piece holding it."""
    readable = bytearray(len(data))
    for at in range(0, covered - PIECE + 1):
        if data[at:at + PIECE] in text:
            readable[at:at + PIECE] = b"\x01" * PIECE
    return readable


async def test_a_quoted_passage_is_readable_only_at_its_edges(carol):
    """A protected document quoted inside other text: the text's cuts line up with the document's
    only after the first cut inside the passage, so its start stays readable, and so does its last
    block, which the document's own cutting ends at the document's end. Everything between is
    hidden. The README states the figures this measures."""
    starts, ends = [], []
    for which, (data, covered) in enumerate(carol):
        for seed in range(6):
            prefix = OPEN[(which + seed) % 3][:100 + 61 * seed] + " "
            body = chat_request([prefix + data.decode() + " And that was the quote."])
            out = await guard_as_carol("request", "application/json", reads(body, 8192))
            readable = readable_bytes(data, covered, json.loads(out)["messages"][1]["content"].encode())
            first_hidden = readable.index(0)
            last_hidden = len(readable) - 1 - readable[::-1].index(0)
            assert sum(readable[first_hidden:last_hidden]) == 0, "a readable piece inside the passage"
            starts.append(first_hidden)
            ends.append(len(readable) - 1 - last_hidden)
    # The start until the cuts line up: a few blocks (the largest is 192 bytes); the end: one block.
    assert max(starts) <= 3 * 192 and max(ends) <= 192 + 3, (starts, ends)
