"""process_sha256 over generators, iterators and files, and its argument errors."""
import hashlib
import os

import pytest
from hypothesis import given, settings, strategies as st


class BytesSub(bytes):
    pass


def gen(*chunks):
    yield from chunks


@pytest.mark.parametrize("make", [lambda c: iter(c), lambda c: gen(*c)], ids=["iterator", "generator"])
async def test_iterators_and_generators(configured, make):
    chunks = [b"ab", b"", BytesSub(b"c")]
    result = await configured.process_sha256(make(chunks))
    assert list(result) == ["sha256", "chunks"]
    assert result["sha256"] == hashlib.sha256(b"abc").digest()
    assert result["chunks"] == [b"ab", b"", b"c"]
    assert type(result["chunks"][2]) is bytes


async def test_no_chunks_gives_the_empty_digest(configured):
    result = await configured.process_sha256(iter([]))
    assert result == {"sha256": hashlib.sha256(b"").digest(), "chunks": []}


@pytest.mark.parametrize("size,pieces", [(0, []), (8096, [8096]), (8097, [8096, 1]), (20000, [8096, 8096, 3808])])
async def test_files_are_read_in_8096_byte_pieces(configured, tmp_path, size, pieces):
    data = os.urandom(size)
    path = tmp_path / "input.bin"
    path.write_bytes(data)
    result = await configured.process_sha256(str(path))
    assert [len(c) for c in result["chunks"]] == pieces
    assert result["sha256"] == hashlib.sha256(data).digest()


def test_rejected_inputs_raise_at_call_time(configured, tmp_path):
    cases = [
        ([b"a"], "Input must be a generator or valid file path"),
        (b"abc", "Input must be a generator or valid file path"),
        (42, "Input must be a generator or valid file path"),
        (str(tmp_path), f"Path does not exist or is not a file: {tmp_path}"),
        (str(tmp_path / "missing"), f"Path does not exist or is not a file: {tmp_path / 'missing'}"),
    ]
    for value, message in cases:
        with pytest.raises(RuntimeError) as info:
            configured.process_sha256(value)
        assert str(info.value) == message


@pytest.mark.parametrize("item,type_name", [(3, "int"), (bytearray(b"x"), "bytearray"), ("s", "str")])
def test_non_bytes_item_is_a_type_error(configured, item, type_name):
    with pytest.raises(TypeError) as info:
        configured.process_sha256(iter([b"ok", item]))
    assert str(info.value) == f"'{type_name}' object cannot be converted to 'PyBytes'"


def test_generator_exception_propagates_unchanged(configured):
    class Boom(Exception):
        pass

    def failing():
        yield b"a"
        raise Boom("from the generator")

    with pytest.raises(Boom, match="from the generator"):
        configured.process_sha256(failing())


def test_unreadable_file_is_an_os_error(configured, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "secret"
    path.write_bytes(b"x")
    path.chmod(0)
    with pytest.raises(PermissionError):
        configured.process_sha256(str(path))


@settings(max_examples=50, deadline=None)
@given(data=st.binary(max_size=5000), cuts=st.lists(st.integers(0, 5000), max_size=8))
async def test_digest_matches_hashlib_whatever_the_split(data, cuts):
    import pyzarvo
    pyzarvo.configure()
    points = sorted({min(c, len(data)) for c in cuts})
    chunks = [data[a:b] for a, b in zip([0] + points, points + [len(data)])]
    result = await pyzarvo.process_sha256(iter(chunks))
    assert result["sha256"] == hashlib.sha256(data).digest()
