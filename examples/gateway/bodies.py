"""Reading a body off the wire: its content codings decoded, its size counted, its reads timed.

The guard must decide on what a reader gets, so a compressed body is decoded before it is
guarded. Decoding goes in bounded steps (no decoded piece is larger than `step`), so a small
compressed read cannot turn into a large allocation at once.
"""
import asyncio
import zlib
from typing import Awaitable, Callable, Iterator, List, Optional, Sequence

from multidict import CIMultiDictProxy

# The content codings the gateway decodes, and what it asks the upstream for.
DECODABLE = frozenset({"gzip", "x-gzip", "deflate"})
ACCEPTED_ENCODINGS = "gzip, deflate"


class BodyError(Exception):
    """A body that cannot be passed on as it is."""


class BodyTooLarge(BodyError):
    pass


class UnreadableBody(BodyError):
    """Content that does not decode as its Content-Encoding says."""


class IdleTimeout(asyncio.TimeoutError):
    """The upstream sent nothing for longer than the idle time-out."""


class Stopped(Exception):
    """The body was closed while a read waited in it."""


def content_codings(headers: CIMultiDictProxy) -> List[str]:
    """The codings of a message's Content-Encoding headers, in the order they were applied;
    identity (no coding) is left out."""
    codings = [c.strip().lower() for value in headers.getall("Content-Encoding", ()) for c in value.split(",")]
    return [c for c in codings if c and c != "identity"]


def _zlib_header(head: bytes) -> bool:
    """Whether a deflate body starts with a zlib header (as it should) rather than raw deflate
    data (as some servers send it)."""
    return head[0] & 0x0F == 8 and (head[0] << 8 | head[1]) % 31 == 0


class _Inflate:
    """One gzip or deflate coding, decoded in steps of at most `step` bytes."""

    def __init__(self, coding: str):
        self.gzip = coding != "deflate"
        self.inflater = zlib.decompressobj(31) if self.gzip else None
        self.head = b""     # the first bytes of a deflate body, until it shows its kind
        self.fed = False    # an empty body is empty whatever its coding

    def feed(self, data: bytes, step: int) -> Iterator[bytes]:
        self.fed = True
        if self.inflater is None:
            self.head += data
            if len(self.head) < 2:
                return
            data, self.head = self.head, b""
            self.inflater = zlib.decompressobj(15 if _zlib_header(data) else -15)
        try:
            while data:
                if self.inflater.eof:
                    # Bytes after the end: the next member of a gzip body, anything else is wrong.
                    if not self.gzip:
                        raise UnreadableBody("data after the end of the deflate content")
                    self.inflater = zlib.decompressobj(31)
                out = self.inflater.decompress(data, step)
                data = self.inflater.unused_data if self.inflater.eof else self.inflater.unconsumed_tail
                if out:
                    yield out
                # A full step may leave output inside the decompressor: ask again, with no input.
                while len(out) == step and not data and not self.inflater.eof:
                    out = self.inflater.decompress(b"", step)
                    data = self.inflater.unconsumed_tail
                    if out:
                        yield out
        except zlib.error as e:
            raise UnreadableBody(f"not valid {'gzip' if self.gzip else 'deflate'} content: {e}") from None

    def finish(self) -> None:
        if self.fed and (self.head or self.inflater is None or not self.inflater.eof):
            raise UnreadableBody("the compressed content ends early")


def _retrieve(task: asyncio.Future) -> None:
    if not task.cancelled():
        task.exception()


class Inflow:
    """A body as an async iterator of decoded pieces.

    `read` gives the next bytes off the wire (b"" at the end); `read_nowait`, when given, those
    already received (b"" when there are none), which are then taken without a task and a wait of
    their own: under load most reads find their bytes there. Both the bytes read and the bytes
    decoded count against `limit`; past it the read fails with BodyTooLarge. With `idle`, a read
    that waits longer than that fails with IdleTimeout. Whatever stopped the body is kept in
    `failure`. close() may be called while another task waits in a read: the read is cancelled
    and that task sees Stopped, never an end, so what it feeds cannot look complete.
    """

    def __init__(self, read: Callable[[], Awaitable[bytes]], codings: Sequence[str], *, step: int,
                 limit: Optional[int] = None, idle: Optional[float] = None,
                 read_nowait: Optional[Callable[[], bytes]] = None):
        self._read = read
        self._read_nowait = read_nowait
        self._decoders = [_Inflate(c) for c in reversed(codings)]   # the last coding applied comes off first
        self._step = step
        self._limit = limit or None
        self._idle = idle or None
        self._pieces: Iterator[bytes] = iter(())
        self._reading: Optional[asyncio.Future] = None
        self._ended = False
        self._closed = False
        self.read_bytes = 0
        self.decoded_bytes = 0
        self.failure: Optional[BaseException] = None

    def __aiter__(self) -> "Inflow":
        return self

    async def __anext__(self) -> bytes:
        try:
            while True:
                if self._closed:
                    raise Stopped()
                piece = next(self._pieces, None)
                if piece is not None:
                    self.decoded_bytes += len(piece)
                    self._check_size(self.decoded_bytes)
                    return piece
                if self._ended:
                    raise StopAsyncIteration
                data = self._read_nowait() if self._read_nowait is not None else b""
                if not data:
                    data = await self._next_read()
                if data:
                    self.read_bytes += len(data)
                    self._check_size(self.read_bytes)
                    self._pieces = self._decoded(data, 0)
                else:
                    self._ended = True
                    for decoder in self._decoders:
                        decoder.finish()
        except BodyError as e:
            self.failure = e
            raise

    def _check_size(self, size: int) -> None:
        if self._limit is not None and size > self._limit:
            raise BodyTooLarge(f"over {self._limit} bytes")

    def _decoded(self, data: bytes, at: int) -> Iterator[bytes]:
        if at == len(self._decoders):
            yield data
            return
        for out in self._decoders[at].feed(data, self._step):
            yield from self._decoded(out, at + 1)

    async def _next_read(self) -> bytes:
        # The read runs as a task of its own, so that close() and the idle time-out can end it
        # without ending the task that waits for it.
        reading = self._reading = asyncio.ensure_future(self._read())
        # Its outcome is taken even when nobody waits for it any more (closed, timed out), so that a
        # read failing after its reader left is not reported as never retrieved.
        reading.add_done_callback(_retrieve)
        try:
            done, _ = await asyncio.wait((reading,), timeout=self._idle)
        except asyncio.CancelledError:
            reading.cancel()
            raise
        finally:
            self._reading = None
        if not done:
            reading.cancel()
            await asyncio.wait((reading,))
            raise IdleTimeout(f"nothing read for {self._idle:g} s")
        if reading.cancelled() and self._closed:
            raise Stopped()
        return reading.result()

    async def aclose(self) -> None:
        """Stops the body; returns once a read in progress has ended."""
        self._closed = True
        reading = self._reading
        if reading is not None and not reading.done():
            reading.cancel()
            await asyncio.wait((reading,))
