"""The inputs a gateway has: async iterators and iterables awaited on the caller's loop, path-like
objects, and synchronous generators that block between items."""
import asyncio
import hashlib
import os
import pathlib
import threading
import time

import pytest

import pyzarvo

DATA = bytes(range(256)) * 200  # 51,200 bytes
PIECES = [DATA[i:i + 7000] for i in range(0, len(DATA), 7000)]


async def agen(pieces=PIECES, delay=0.0):
    for piece in pieces:
        if delay:
            await asyncio.sleep(delay)
        yield piece


class AsyncIterable:
    """Has __aiter__ only, like aiohttp's StreamReader.iter_chunked(n) result."""

    def __init__(self, pieces):
        self.pieces = pieces

    def __aiter__(self):
        return agen(self.pieces)


class AsyncIterator:
    """Has __anext__ only."""

    def __init__(self, pieces):
        self.left = list(pieces)

    async def __anext__(self):
        if not self.left:
            raise StopAsyncIteration
        return self.left.pop(0)


class BytesPath(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


ASYNC_SOURCES = {
    "async generator": lambda: agen(),
    "slow async generator": lambda: agen(delay=0.003),
    "async iterable": lambda: AsyncIterable(PIECES),
    "async iterator": lambda: AsyncIterator(PIECES),
}


@pytest.mark.parametrize("source", ASYNC_SOURCES, ids=str)
async def test_async_sources_give_the_results_of_the_same_chunks_from_a_generator(configured, source):
    make = ASYNC_SOURCES[source]
    r = await pyzarvo.stream_process(make())
    ref = await pyzarvo.stream_process(iter(PIECES))
    assert (r.sha256, r.input_blocks, r.fingerprints) == (ref.sha256, ref.input_blocks, ref.fingerprints)
    assert await pyzarvo.process_sha256(make()) == await pyzarvo.process_sha256(iter(PIECES))
    assert await pyzarvo.process_ae(make()) == await pyzarvo.process_ae(iter(PIECES))
    doc = [b'{"a": "', b"x" * 200, b'", "b": 1}']
    assert await pyzarvo.process_json(agen(doc)) == await pyzarvo.process_json(iter(doc))


async def test_async_source_runs_in_the_callers_context(configured):
    import contextvars
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    async def reading():
        seen.append(var.get())
        yield b"x"

    var.set("caller")
    await pyzarvo.stream_process(reading())
    assert seen == ["caller"]


@pytest.mark.parametrize("make_path", [str, pathlib.Path, BytesPath], ids=["str", "Path", "bytes PathLike"])
async def test_paths_of_every_kind_read_the_file(configured, data_file, make_path):
    r = await pyzarvo.stream_process(make_path(str(data_file)))
    assert r.sha256 == hashlib.sha256(DATA).digest()
    assert [len(b) for b in r.input_blocks] == [8096] * 6 + [len(DATA) - 6 * 8096]
    d = await pyzarvo.process_sha256(make_path(str(data_file)))
    assert d["sha256"] == r.sha256


async def test_missing_path_like_names_the_path(configured, tmp_path):
    with pytest.raises(RuntimeError, match="Path does not exist or is not a file: .*nowhere"):
        pyzarvo.stream_process(pathlib.Path(tmp_path / "nowhere"))


@pytest.mark.parametrize("bad", [[b"a", b"b"], (b"a",), b"ab", 5])
def test_other_inputs_keep_the_input_error(configured, bad):
    with pytest.raises(RuntimeError) as caught:
        pyzarvo.stream_process(bad)
    assert str(caught.value) == "Input must be a generator or valid file path"  # its note says what to pass


@pytest.mark.parametrize("item, error", [
    ("text", "'str' object cannot be converted to 'PyBytes'"),
    (bytearray(b"x"), "'bytearray' object cannot be converted to 'PyBytes'"),
])
async def test_async_item_that_is_not_bytes_fails_the_awaitable(configured, item, error):
    async def gen():
        yield b"fine"
        yield item

    for call in (pyzarvo.stream_process, pyzarvo.process_sha256):
        with pytest.raises(TypeError, match=error):
            await call(gen())


async def test_async_source_error_reaches_the_caller_unchanged(configured):
    class Boom(Exception):
        pass

    async def gen():
        yield b"x"
        raise Boom("from the source")

    with pytest.raises(Boom, match="from the source"):
        await pyzarvo.stream_process(gen())


async def test_cancelling_stops_pulling_an_async_source(configured):
    pulled = 0
    pulling, closed = asyncio.Event(), asyncio.Event()

    async def endless():
        nonlocal pulled
        try:
            while True:
                await asyncio.sleep(0.001)
                pulled += 1
                if pulled == 5:
                    pulling.set()
                yield b"y" * 1000
        finally:
            closed.set()

    fut = pyzarvo.stream_process(endless())
    await asyncio.wait_for(pulling.wait(), 10)
    fut.cancel()
    await asyncio.wait_for(closed.wait(), 2)  # the generator was closed, not left suspended
    at_cancel = pulled
    await asyncio.sleep(0.2)
    assert pulled == at_cancel > 0


async def test_slow_generators_do_not_delay_a_file_stream(configured, data_file):
    gate = time.monotonic() + 3
    started = threading.Semaphore(0)

    def slow():
        started.release()
        while time.monotonic() < gate:
            time.sleep(0.05)  # a socket read between items
            yield b"z" * 100

    count = 4 * (os.cpu_count() or 1)
    slow_streams = [pyzarvo.stream_process(slow()) for _ in range(count)]
    # Every slow generator is being pulled.
    assert await asyncio.to_thread(lambda: all(started.acquire(timeout=10) for _ in range(count)))
    await pyzarvo.stream_process(str(data_file))  # warm
    start = time.monotonic()
    await pyzarvo.stream_process(str(data_file))
    delay = time.monotonic() - start
    await asyncio.gather(*slow_streams)
    assert delay < 0.05, f"a small file stream took {delay * 1000:.0f} ms"
