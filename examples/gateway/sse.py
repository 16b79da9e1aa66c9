"""Cuts a server-sent-event byte stream into whole events.

An event ends with an empty line; lines end with CRLF, LF or CR. Each event is yielded with
its terminating empty line, so the events joined together equal the input byte for byte.
Whatever follows the last empty line is yielded at the end of the input.
"""
from typing import AsyncIterable, AsyncIterator


def _event_end(buffer: bytes, start: int) -> int:
    """Offset just past the first empty line at or after `start` (0 when there is none yet).

    `start` must be the beginning of a line. A CR at the very end of the buffer is left
    undecided: it may be the first half of a CRLF."""
    line_start = start
    i = start
    n = len(buffer)
    while i < n:
        byte = buffer[i]
        if byte == 0x0A:                      # LF
            end = i + 1
        elif byte == 0x0D:                    # CR or CRLF
            if i + 1 == n:
                return 0
            end = i + 2 if buffer[i + 1] == 0x0A else i + 1
        else:
            i += 1
            continue
        if i == line_start:
            return end
        line_start = i = end
    return 0


def _last_line_start(buffer: bytes) -> int:
    """Where the last, unfinished line of `buffer` starts (a lone CR at the end counts as
    unfinished, so it is looked at again together with the next byte)."""
    lf, cr = buffer.rfind(b"\n"), buffer.rfind(b"\r", 0, len(buffer) - 1)
    return max(lf, cr) + 1


async def iter_events(chunks: AsyncIterable[bytes]) -> AsyncIterator[bytes]:
    buffer = b""
    scan_from = 0   # lines before this offset of `buffer` are known to be non-empty
    async for chunk in chunks:
        if not chunk:
            continue
        buffer += chunk
        while True:
            end = _event_end(buffer, scan_from)
            if not end:
                break
            yield buffer[:end]
            buffer, scan_from = buffer[end:], 0
        scan_from = _last_line_start(buffer)
    if buffer:
        yield buffer
