"""stream_process: the pipeline driver, its results object and the index stage (offline)."""
import asyncio
import hashlib
import json
import os
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import pyzarvo
from conftest import run_python

TEXT = b"".join(b"line %05d of some text-like content for the chunker\n" % i for i in range(400))


def split(data, cuts):
    points = sorted({min(c, len(data)) for c in cuts})
    return [data[a:b] for a, b in zip([0] + points, points + [len(data)])]


async def test_empty_generator(configured):
    r = await configured.stream_process(iter([]))
    assert r.sha256 == hashlib.sha256(b"").digest()
    assert (r.input_blocks, r.json, r.fingerprints, r.obo, r.index_filename) == ([], [], {}, None, None)
    assert (r.nmer_to_edges, r.edge_to_auth) == ({}, {})


async def test_raw_path_results(configured):
    chunks = split(TEXT, [100, 5000, 5001, 9000])
    r = await configured.stream_process(iter(chunks))
    assert r.sha256 == hashlib.sha256(TEXT).digest()
    assert r.input_blocks == chunks
    assert r.json == []  # JSON enabled, but not JSON content
    assert r.fingerprints == await configured.process_ae(iter([TEXT]))
    assert all(isinstance(k, int) and 0 <= k < 2**32 for k in r.fingerprints)
    assert all(65 <= len(v) <= 192 for v in r.fingerprints.values())


async def test_same_block_in_two_chunks_is_one_entry(configured):
    block = bytes(range(100))  # the maximum 99 sits at index 99: one 100-byte window... cut at 163
    data = (bytes(range(200)) * 2)
    r1 = await configured.stream_process(iter([data]))
    r2 = await configured.stream_process(iter([data[:200], data[200:]]))
    assert r1.fingerprints == r2.fingerprints
    assert len(set(r1.fingerprints.values())) == len(r1.fingerprints)


def test_results_object_cannot_be_built_from_python():
    with pytest.raises(TypeError, match="No constructor defined"):
        pyzarvo.DqzResults()


@pytest.mark.parametrize("prop,doc", [
    ("sha256", "Get the SHA256 hash as bytes"), ("input_blocks", "Get the input blocks list"),
    ("json", "Get the JSON results if available"), ("fingerprints", "Get the fingerprints dictionary"),
    ("obo", "Get the OBO results if available"), ("index_filename", "Get the CQF filename if available"),
    ("nmer_to_edges", "Get the nmer to edges mapping"), ("edge_to_auth", "Get the edge to auth mapping"),
])
def test_results_properties_are_read_only_and_documented(prop, doc):
    attr = getattr(pyzarvo.DqzResults, prop)
    assert attr.__doc__.startswith(doc)
    assert "Returns" in attr.__doc__
    assert attr.fset is None


def test_argument_errors_at_call_time(configured):
    with pytest.raises(RuntimeError, match="^Invalid direction: sideways. Must be either 'request' or 'response'$"):
        configured.stream_process(iter([]), direction="sideways", api_user="u", api_id="a")
    with pytest.raises(TypeError):
        configured.stream_process(iter([]), mime_type=5)
    with pytest.raises(RuntimeError, match="Input must be a generator or valid file path"):
        configured.stream_process([b"x"])


def test_unknown_direction_refused_even_with_default_identity(configured):
    with pytest.raises(ValueError, match="^Invalid direction: sideways"):
        configured.stream_process(iter([TEXT]), direction="sideways")


@pytest.mark.parametrize("item,name", [(bytearray(b"xy"), "bytearray"), ("text", "str"), (7, "int")])
async def test_non_bytes_item_fails_the_awaitable(configured, item, name):
    fut = configured.stream_process(iter([b"ok", item]))
    with pytest.raises(TypeError) as info:
        await fut
    assert str(info.value) == f"'{name}' object cannot be converted to 'PyBytes'"


async def test_generator_exception_fails_the_awaitable(configured):
    def gen():
        yield b"abc"
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        await configured.stream_process(gen())


# --- the JSON path -----------------------------------------------------------------------------

LONG_A = "A" * 30 + " first long value that is well over the threshold " + "a" * 30
LONG_B = "B" * 40 + " second long value, also longer than sixty-four bytes " + "b" * 20


async def test_json_path_chunks_each_long_value_once(configured):
    doc = json.dumps({"messages": [{"content": LONG_A}, {"content": LONG_B}], "model": "m"}).encode()
    chunks = split(doc, range(16, len(doc), 16))
    r = await configured.stream_process(iter(chunks), mime_type="application/json")
    assert r.input_blocks == chunks
    # one cumulative snapshot per chunk that produced a pair
    assert r.json and all(isinstance(s, dict) for s in r.json)
    assert r.json[-1][b"messages.1.content"] == LONG_B.encode()
    expected = {}
    for text in (LONG_A, LONG_B):
        expected.update(await configured.process_ae(iter([text.encode()])))
    assert r.fingerprints == expected


async def test_json_value_replaced_by_a_new_text_is_chunked_and_an_earlier_text_is_not_again(configured):
    chunks = [json.dumps({"k": LONG_A}).encode(), json.dumps({"k": LONG_B}).encode(), json.dumps({"k": LONG_A}).encode()]
    r = await configured.stream_process(iter(chunks), mime_type="application/json")
    assert [s[b"k"] for s in r.json] == [LONG_A.encode(), LONG_B.encode(), LONG_A.encode()]
    expected = dict(await configured.process_ae(iter([LONG_A.encode()])))
    expected.update(await configured.process_ae(iter([LONG_B.encode()])))
    assert list(r.fingerprints.items()) == list(expected.items())


async def test_json_threshold_is_strict(configured):
    exact = "x" * 64
    longer = "y" * 65
    doc = json.dumps({"a": exact, "b": longer}).encode()
    r = await configured.stream_process(iter([doc]), mime_type="application/json")
    blocks = set(r.fingerprints.values())
    assert blocks == {longer.encode()}


@pytest.mark.parametrize("mime_type, is_json", [
    ("application/json", True),
    ("application/json; charset=utf-8", True),   # as a gateway forwards the header
    ("Application/JSON", True),
    (" application/json ;charset=UTF-8", True),
    ("application/jsonl", False),
    ("application/json-seq", False),
    ("text/json", False),
    ("application/octet-stream", False),
])
async def test_json_path_follows_the_media_type_whatever_its_case_and_parameters(configured, mime_type, is_json):
    doc = json.dumps({"a": LONG_A}).encode()
    r = await configured.stream_process(iter([doc]), mime_type=mime_type)
    assert (len(r.json) > 0) == is_json
    raw = await configured.process_ae(iter([doc]))
    assert (r.fingerprints == raw) == (not is_json)


async def test_json_error_fails_the_stream(configured_with):
    configured_with({"dqz_genai_lib": {"maxBodyLen": 10}})
    with pytest.raises(RuntimeError, match=r"^JSON processing error: Buffer size limit exceeded: 0 \+ 12 > 10$"):
        await pyzarvo.stream_process(iter([b'{"a": "bcd"}']), mime_type="application/json")


async def test_json_disabled_gives_none(configured_with):
    configured_with({"dqz_genai_lib": {"processPipeline": {"enableJSON": False}}})
    r = await pyzarvo.stream_process(iter([b'{"a": 1}']), mime_type="application/json")
    assert r.json is None
    assert r.fingerprints == {}


def chat_chunks(messages, repeat=1):
    """A chat request cut after each message: every chunk completes at least one value."""
    head = b'{"model": "gpt-4o", "messages": ['
    parts = [json.dumps({"role": "user", "content": f"message {i}: " + LONG_A * repeat}).encode()
             for i in range(messages)]
    return [head + parts[0]] + [b", " + p for p in parts[1:]] + [b'], "temperature": 0.2}']


# Each list of chunks makes one snapshot per chunk. Paths messages.10 and up sort between
# messages.1 and messages.2; later documents replace earlier values, of every kind. The last item
# names a member that no later chunk assigns again.
SNAPSHOT_STREAMS = {
    "members added between earlier ones": (None, chat_chunks(13), b"messages.0.content"),
    # Past a few hundred members a snapshot is built another way (json_to_py.cpp).
    "members added between many earlier ones": (None, chat_chunks(280), b"messages.0.content"),
    "values replaced and of every kind": (0, [b'{"k": "one", "n": 1}', b' {"k": "two", "z": "zz"}',
                                              b' {"a": true, "k": "three", "n": 2.5}', b' [{"x": false}, 7]',
                                              b' {"k": "three", "y": null}'], b"z"),
}


@pytest.mark.parametrize("min_length, chunks, unchanged", SNAPSHOT_STREAMS.values(), ids=SNAPSHOT_STREAMS.keys())
async def test_each_json_snapshot_is_the_flat_object_of_the_text_so_far(configured_with, min_length, chunks,
                                                                         unchanged):
    zarvo = configured_with(None if min_length is None else {"GLOBAL": {"minObjSize": min_length}})
    r = await zarvo.stream_process(iter(chunks), mime_type="application/json")
    assert len(r.json) == len(chunks)
    for i, snapshot in enumerate(r.json):
        # The same text in one chunk gives the flat object from scratch.
        whole = await zarvo.stream_process(iter([b"".join(chunks[:i + 1])]), mime_type="application/json")
        expected = whole.json[-1]
        assert [(k, type(v), v) for k, v in snapshot.items()] == [(k, type(v), v) for k, v in expected.items()]
    assert len({id(s) for s in r.json}) == len(r.json)
    # A member that did not change is one object in every snapshot, not a copy per snapshot.
    holding = [s[unchanged] for s in r.json if unchanged in s]
    assert len(holding) > 1 and all(v is holding[0] for v in holding)


# Small in-memory input is run on the caller's thread (with a helper thread for the hashing and
# part of the cutting), a generator's on the workers: the two must not differ, on either side of
# the size limit, in one batch or more.
@pytest.mark.parametrize("messages", [2, 60, 70, 160], ids=["3 KiB", "100 KiB", "117 KiB in 2 batches", "265 KiB"])
@pytest.mark.parametrize("mime_type", ["application/json", None])
async def test_small_in_memory_input_gives_what_a_generator_gives(configured, messages, mime_type):
    chunks = chat_chunks(messages, repeat=15)
    for _ in range(20):  # with the helper thread asleep and awake
        from_list = await configured.stream_process(iter(chunks), mime_type=mime_type)
        from_generator = await configured.stream_process((c for c in chunks), mime_type=mime_type)
        for field in ("sha256", "input_blocks", "json", "fingerprints", "obo", "index_filename"):
            assert getattr(from_list, field) == getattr(from_generator, field), field
        assert [list(s) for s in (from_list.json or [])] == [list(s) for s in (from_generator.json or [])]


# --- key bits ----------------------------------------------------------------------------------

async def test_key_bits_64_keeps_large_nmers_out_of_the_index(tmp_path, configured_with):
    configured_with({"RKCQF": {"keyBits": 64}, "dqz_genai_lib": {"processPipeline": {"enableCQF": True}}},
                    env={"CQF_FILE_PATH": str(tmp_path)})
    r = await pyzarvo.stream_process(iter([TEXT]))
    big = [k for k in r.fingerprints if k >= 2**63]
    small = [k for k in r.fingerprints if k < 2**63]
    assert big and small and max(r.fingerprints) >= 2**32
    import rkcqf
    index = rkcqf.PyCQF()
    index.read_file(r.index_filename, True)
    # The index keeps 32-bit keys; what matters is that only the nmers below 2**63 went in.
    assert index.metadata()["dqz_nmers_pri"] == len(small)
    assert sum(v["count"] for v in index.dump_hashdict().values()) == len(small)


# --- properties ----------------------------------------------------------------------------------

@settings(max_examples=40, deadline=None)
@given(data=st.binary(min_size=0, max_size=3000), cuts=st.lists(st.integers(0, 3000), max_size=10))
async def test_fingerprints_do_not_depend_on_the_split(data, cuts):
    pyzarvo.configure()
    chunks = split(data, cuts)
    whole = await pyzarvo.process_ae(iter([data]))
    assert await pyzarvo.process_ae(iter(chunks)) == whole
    r = await pyzarvo.stream_process(iter(chunks))
    assert r.fingerprints == whole
    assert r.sha256 == hashlib.sha256(data).digest()


def cut_blocks_of(rng, count, pool_size):
    """`count` blocks drawn from a pool of distinct 65-byte blocks. Each starts with its largest
    byte, so the chunker cuts the concatenation exactly into these blocks."""
    pool = [bytes([0x7F]) + bytes(rng.randrange(0x20, 0x7F) for _ in range(64)) for _ in range(pool_size)]
    return [rng.choice(pool) for _ in range(count)]


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(seed=st.integers(0, 2**32), key_bits=st.sampled_from([2, 3, 32]))
async def test_fingerprints_apply_every_block_in_stream_order(configured_with, seed, key_bits):
    # With few key bits, different blocks share nmers and equal blocks repeat: each nmer must keep
    # the position of its first block and the bytes of its last one, as if set block by block.
    import random
    rng = random.Random(seed)
    blocks = cut_blocks_of(rng, 400, 12)
    data = b"".join(blocks)
    configured_with({"RKCQF": {"keyBits": key_bits}})
    expected = {}
    for block in blocks:
        expected.update(await pyzarvo.process_ae(iter([block])))
    chunks = split(data, [rng.randrange(len(data)) for _ in range(300)])
    r = await pyzarvo.stream_process(iter(chunks))
    assert list(r.fingerprints.items()) == list(expected.items())
    assert list((await pyzarvo.process_ae(iter(chunks))).items()) == list(expected.items())


# --- threads, cancellation -----------------------------------------------------------------------

async def test_stream_does_not_hold_the_interpreter_lock_while_stages_run(configured):
    counter = 0
    stop = threading.Event()

    def count():
        nonlocal counter
        while not stop.is_set():
            counter += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        chunk = TEXT[:8096]
        before = counter
        start = time.monotonic()
        await configured.stream_process(iter([chunk] * 3000))
        elapsed = time.monotonic() - start
        advanced = counter - before
    finally:
        stop.set()
        t.join()
    assert elapsed > 0.05
    assert advanced > 1000


async def test_cancelling_stops_pulling_a_slow_generator(configured):
    pulled = 0
    pulling = threading.Event()

    def slow():
        nonlocal pulled
        while True:
            pulled += 1
            if pulled == 5:
                pulling.set()
            time.sleep(0.01)
            yield TEXT[:4096]

    fut = configured.stream_process(slow())
    assert await asyncio.to_thread(pulling.wait, 10)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asyncio.sleep(0.1)
    at_cancel = pulled
    await asyncio.sleep(0.5)
    assert pulled - at_cancel <= 1
    assert fut.cancelled()


def test_process_exits_cleanly_after_cancelling_a_stream():
    proc = run_python("""
        import asyncio, sys, time, pyzarvo
        pyzarvo.configure()
        def slow():
            while True:
                time.sleep(0.01)
                yield b"x" * 4096
        async def main():
            fut = pyzarvo.stream_process(slow())
            await asyncio.sleep(0.1)
            fut.cancel()
            await asyncio.sleep(0.05)
        asyncio.run(main())
        print("done", flush=True)
    """, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert "done" in proc.stdout


async def test_second_configure_does_not_change_a_running_stream():
    pyzarvo.configure(config_override={"RKCQF": {"keyBits": 8}})
    pulling, gate = threading.Event(), threading.Event()

    def gen():
        pulling.set()  # the task took its configuration snapshot before its first pull
        yield TEXT[:3000]
        gate.wait(5)
        yield TEXT[3000:]

    fut = pyzarvo.stream_process(gen())
    assert await asyncio.to_thread(pulling.wait, 10)
    pyzarvo.configure()       # back to 32 key bits
    gate.set()
    r = await fut
    assert r.fingerprints and all(k < 256 for k in r.fingerprints)
    later = await pyzarvo.stream_process(iter([TEXT]))
    assert max(later.fingerprints) >= 256
