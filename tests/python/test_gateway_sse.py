"""The reference gateway's event splitter: whole server-sent events out of any split of the bytes."""
import os
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
from gateway.sse import iter_events  # noqa: E402

# An empty line: a line terminator right after the start or after another terminator.
EMPTY_LINE = re.compile(rb"(?:^|\r\n|\r(?!\n)|\n)(?:\r\n|\r|\n)")


async def events_of(chunks):
    async def source():
        for chunk in chunks:
            yield chunk
    return [event async for event in iter_events(source())]


def split(data, cuts):
    cuts = sorted({c % (len(data) + 1) for c in cuts})
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


@pytest.mark.parametrize("data, expected", [
    (b"data: a\n\ndata: b\n\n", [b"data: a\n\n", b"data: b\n\n"]),
    (b"data: a\r\n\r\ndata: b\r\rdata: c\n\r\n", [b"data: a\r\n\r\n", b"data: b\r\r", b"data: c\n\r\n"]),
    (b"event: x\ndata: 1\ndata: 2\n\n: comment\n\n", [b"event: x\ndata: 1\ndata: 2\n\n", b": comment\n\n"]),
    (b"data: [DONE]\n\ndata: tail without end", [b"data: [DONE]\n\n", b"data: tail without end"]),
    (b"\n\ndata: a\n\n", [b"\n", b"\n", b"data: a\n\n"]),   # empty lines alone end empty events
    (b"data: a\r\ndata: b\r\n\r\n", [b"data: a\r\ndata: b\r\n\r\n"]),  # CRLF is one terminator
    (b"", []),
])
async def test_events_end_at_empty_lines(data, expected):
    assert await events_of([data]) == expected


# Byte by byte, so that every CRLF is cut between its two halves at least once.
@pytest.mark.parametrize("data", [b"data: a\r\n\r\ndata: b\r\n\r\n", b"data: a\r\rdata: b\n\n", b"x\r\n\rdata\n\n"])
async def test_a_crlf_cut_in_two_is_still_one_terminator(data):
    assert await events_of(list(data[i:i + 1] for i in range(len(data)))) == await events_of([data])


@settings(max_examples=300, deadline=None)
@given(data=st.lists(st.sampled_from([b"data: ", b"x", b"{}", b"\n", b"\r", b"\r\n", b":", b" "]), max_size=40)
       .map(b"".join),
       cuts=st.lists(st.integers(min_value=0, max_value=200), max_size=8))
def test_any_split_gives_the_same_whole_events(data, cuts):
    import asyncio
    whole = asyncio.run(events_of([data]))
    assert b"".join(whole) == data
    assert asyncio.run(events_of(split(data, cuts))) == whole
    for event in whole[:-1]:
        # Each event but the last ends with its empty line, and holds no other.
        assert EMPTY_LINE.search(event).end() == len(event)
