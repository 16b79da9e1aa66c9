"""rkcqf.PyCQF: index files built, read, appended and described from Python."""

import gc
import os
import random
import struct
from collections import Counter

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import rkcqf

HINT = ". Bind one with from_hashlist or read_file"
MAGIC = 1018874902021329732


def header(path):
    """The counters and geometry of an index file's metadata record."""
    with open(path, "rb") as f:
        raw = f.read(544)
    nslots, xnslots, key_bits, value_bits, krb, bps = struct.unpack_from("<6Q", raw, 32)
    nblocks, nelts, ndistinct, noccupied = struct.unpack_from("<4Q", raw, 96)
    pri, ext = struct.unpack_from("<2I", raw, 464)
    return {
        "magic": raw[:8],
        "auto_resize": struct.unpack_from("<i", raw, 12)[0],
        "total": struct.unpack_from("<Q", raw, 16)[0],
        "nslots": nslots,
        "key_bits": key_bits,
        "bits_per_slot": bps,
        "nblocks": nblocks,
        "nelts": nelts,
        "ndistinct": ndistinct,
        "record": raw[128:208].split(b"\0")[0],
        "objname": raw[208:464].split(b"\0")[0],
        "pri": pri,
        "ext": ext,
    }


@pytest.fixture
def idx(tmp_path):
    return str(tmp_path / "index.ccqf")


@pytest.fixture(params=["rkcqf.PyCQF", "pyzarvo.Index"])
def index_class(request):
    """Either index class: both get their shared methods from one table."""
    if request.param == "rkcqf.PyCQF":
        return rkcqf.PyCQF
    pyzarvo = request.getfixturevalue("configured")  # Index takes its widths from the configuration
    return pyzarvo.Index


def test_new_object_is_unbound():
    assert rkcqf.PyCQF().filename() == ""


@pytest.mark.parametrize("kwargs, nblocks", [({"log2_slots": 4}, 1), ({}, 74), ({"log2_slots": 10}, 21)])
def test_with_config_sizes(capfd, kwargs, nblocks):
    # 16 slots: 16 + 40 extra = 1 block; 4096: 4736 slots = 74 blocks; 1024: 1344 = 21 blocks.
    rkcqf.PyCQF.with_config(**kwargs).dump()
    first = capfd.readouterr().out.splitlines()[0]
    assert first == f"{nblocks} 0 0"


def test_with_config_flags_must_be_bool():
    rkcqf.PyCQF.with_config(_auto_resize=True, _debug=None)
    with pytest.raises(TypeError):
        rkcqf.PyCQF.with_config(_auto_resize=1)


def test_with_config_impossible_geometry_raises():
    with pytest.raises(RuntimeError, match=r"key_remainder_bits \(1\) must be >= 2"):
        rkcqf.PyCQF.with_config(key_bits=13, log2_slots=12)


def test_empty_list_makes_a_valid_index(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [])
    assert p.filename() == idx
    assert p.count_key_value(12345, 0) == 0
    h = header(idx)
    assert h["nslots"] == 4096
    assert h["magic"] == bytes.fromhex("44D38A3D53C5230E")
    assert os.path.getsize(idx) == 544 + h["nblocks"] * (17 + 8 * h["bits_per_slot"])
    md = p.metadata()
    assert md["magic_endian_number"] == MAGIC
    assert md["dqz_nmers_pri"] == md["dqz_nmers_ext"] == 0
    assert md["dqz_objname"] == idx
    with pytest.raises(RuntimeError, match="^Failed to dump tuples from CQF$"):
        p.dump_hashdict()


def test_counts_and_hashdict(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [1, 2, 2])
    assert p.count_key_value(2, 0) == 2
    assert p.count_key_value(2, 1) == 0
    assert p.count_key_value(3, 0) == 0
    assert p.dump_hashdict() == {1: {"value": 0, "count": 1}, 2: {"value": 0, "count": 2}}


def test_metadata_dictionary(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist_with_config(idx, [7, 8], 40, 4)
    md = p.metadata(record_id="api-1", obj_name="object", sha256_pri=b"\x01" * 32, sha256_ext=b"\x02" * 32)
    assert list(md) == [
        "magic_endian_number", "hash_mode", "total_size_in_bytes", "seed", "nslots", "key_bits",
        "value_bits", "dqz_record", "dqz_objname", "dqz_nmers_pri", "dqz_nmers_ext", "sha256_pri",
        "sha256_ext",
    ]
    assert md["hash_mode"] == 2
    assert md["seed"] == 0xA7B4C9D2
    assert (md["key_bits"], md["value_bits"]) == (40, 4)
    assert (md["dqz_record"], md["dqz_objname"]) == ("api-1", "object")
    assert (md["sha256_pri"], md["sha256_ext"]) == (b"\x01" * 32, b"\x02" * 32)
    h = header(idx)  # saved at once
    assert (h["record"], h["objname"]) == (b"api-1", b"object")
    assert md["total_size_in_bytes"] == h["total"]


def test_short_digest_changes_nothing(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [1])
    before = open(idx, "rb").read()
    with pytest.raises(ValueError, match="^SHA256 must be 32 bytes$"):
        p.metadata(record_id="changed", sha256_pri=b"12345")
    with pytest.raises(ValueError, match="^SHA256 must be 32 bytes$"):
        p.metadata(sha256_ext=b"x" * 33)
    assert open(idx, "rb").read() == before
    assert p.metadata()["dqz_record"] == ""
    with pytest.raises(TypeError):
        p.metadata(sha256_pri="not bytes" * 4)


@pytest.mark.parametrize("argument, field, stored, length, error", [
    ("record_id", "dqz_record", "record", 79, None),
    ("record_id", "dqz_record", "record", 80, "rkcqf.CQF.set_dqz_record: Record must be 79 characters or less"),
    ("obj_name", "dqz_objname", "objname", 255, None),
    ("obj_name", "dqz_objname", "objname", 256,
     "rkcqf.CQF.set_dqz_objname: Object name must be 255 characters or less"),
])
def test_text_field_lengths(idx, index_class, argument, field, stored, length, error):
    p = index_class()
    p.from_hashlist(idx, [1])
    text = "t" * length
    if error is None:
        assert p.metadata(**{argument: text})[field] == text
        assert header(idx)[stored] == text.encode()
    else:
        before = header(idx)
        with pytest.raises(RuntimeError) as info:
            p.metadata(**{argument: text})
        assert str(info.value) == error
        assert header(idx) == before


def test_errors_are_the_wrapper_text_as_runtime_error(index_class, tmp_path):
    index = index_class()
    with pytest.raises(RuntimeError, match="No CQF file associated"):
        index.append_hashlist([1])
    with pytest.raises(RuntimeError, match="File does not exist"):
        index.read_file(str(tmp_path / "missing.ccqf"), True)
    index.from_hashlist(str(tmp_path / "x.ccqf"), [5])
    with pytest.raises(ValueError, match="SHA256 must be 32 bytes"):
        index.metadata(sha256_pri=b"short")
    with pytest.raises(OverflowError):
        index.from_hashlist(str(tmp_path / "y.ccqf"), [-1])
    with pytest.raises(TypeError):
        index.from_hashlist(str(tmp_path / "y.ccqf"), ["1"])


def test_unbound_operations_raise():
    p = rkcqf.PyCQF.with_config()
    with pytest.raises(RuntimeError) as e:
        p.append_hashlist([1, 2])
    assert str(e.value) == "rkcqf.CQF.append_hashlist: No CQF file associated" + HINT
    assert p.count_key_value(1, 0) == 0
    with pytest.raises(RuntimeError) as e:
        p.metadata()
    assert str(e.value) == "rkcqf.CQF.dump_metadata: No CQF file associated" + HINT
    with pytest.raises(RuntimeError) as e:
        p.metadata(record_id="x")
    assert str(e.value) == "rkcqf.CQF.set_dqz_record: No CQF file associated" + HINT

    empty = rkcqf.PyCQF()
    for call in (lambda: empty.count_key_value(1, 0), empty.dump, empty.dump_hashdict):
        with pytest.raises(RuntimeError):
            call()


def test_read_file_errors(tmp_path):
    p = rkcqf.PyCQF()
    missing = str(tmp_path / "missing.ccqf")
    with pytest.raises(RuntimeError, match="^File does not exist: " + missing + "$"):
        p.read_file(missing, False)
    with pytest.raises(TypeError):
        p.read_file(missing)  # the flag is required


def _corrupt_cases(good: bytes):
    def put(offset, fmt, value):
        b = bytearray(good)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)

    return [
        ("empty", b"", "Couldn't read metadata from file."),
        ("short header", good[:300], "Couldn't read metadata from file."),
        ("truncated blocks", good[:-10], "Couldn't read metadata from file."),
        ("other byte order", good[7::-1] + good[8:], "Can't read the CQF. It was written on a different endian machine."),
        ("not an index", b"PAR1" + good[4:], "is not an index file"),
        ("nslots", put(32, "<Q", 3000), "nslots (3000) is not a power of 2"),
        ("huge size", put(16, "<Q", 1 << 62), "total_size_in_bytes"),
        ("bits per slot", put(72, "<Q", 200), "bits_per_slot (200)"),
        ("appended junk", good + b"junk", "expected"),
    ]


def test_corrupt_and_truncated_files_are_rejected(tmp_path, idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, list(range(100)))
    good = open(idx, "rb").read()
    for name, content, message in _corrupt_cases(good):
        bad = tmp_path / f"bad-{name.replace(' ', '-')}.ccqf"
        bad.write_bytes(content)
        with pytest.raises(RuntimeError) as e:
            p.read_file(str(bad), True)
        assert message in str(e.value), name
    # The object still holds the index it had.
    assert p.filename() == idx
    assert p.count_key_value(42, 0) == 1


def test_close_file_twice(capfd, idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [1])
    assert p.close_file() is True
    assert p.filename() == ""
    assert p.close_file() is False
    assert "rkcqf.CQF.close_file: CQF has no file_path, nothing to close\n" in capfd.readouterr().out
    assert p.count_key_value(1, 0) == 1


def test_append_is_written_on_release(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [10, 20, 30])
    del p
    gc.collect()
    q = rkcqf.PyCQF()
    q.read_file(idx, True)
    assert q.append_hashlist([30, 40, 50, 60, 70]) == 5
    del q
    gc.collect()
    h = header(idx)
    assert (h["pri"], h["ext"]) == (3, 8)
    assert (h["nelts"], h["ndistinct"]) == (8, 7)
    r = rkcqf.PyCQF()
    r.read_file(idx, False)
    assert r.count_key_value(30, 0) == 2
    md = r.metadata()
    assert (md["dqz_nmers_pri"], md["dqz_nmers_ext"]) == (3, 8)


def test_deleted_file_then_release(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [1])
    p.append_hashlist([2])
    os.remove(idx)
    del p
    gc.collect()
    assert not os.path.exists(idx)


def test_rebuild_over_a_changed_index_keeps_the_new_content(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [1, 2, 3])
    p.append_hashlist([4])  # pending, not yet written
    p.from_hashlist(idx, [9])
    del p
    gc.collect()
    q = rkcqf.PyCQF()
    q.read_file(idx, True)
    assert q.dump_hashdict() == {9: {"value": 0, "count": 1}}


def test_hash_list_conversion(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [])
    with pytest.raises(TypeError):
        p.append_hashlist((1, 2))
    with pytest.raises(OverflowError):
        p.append_hashlist([1, -1])
    with pytest.raises(OverflowError):
        p.append_hashlist([1, 1 << 64])
    with pytest.raises(TypeError):
        p.append_hashlist([1, "2"])
    assert p.count_key_value(1, 0) == 0  # nothing inserted by the failed calls
    assert p.append_hashlist([True, (1 << 64) - 1]) == 2
    assert p.count_key_value(1, 0) == 1
    assert p.count_key_value((1 << 32) - 1, 0) == 1  # stored by its low 32 bits


def test_shrinking_list_ends_early(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [])
    items = [1]

    class Shrinks:
        def __index__(self):
            items.pop()
            return 2

    items += [Shrinks(), 3, 4]
    assert p.append_hashlist(items) == 3
    assert p.dump_hashdict() == {k: {"value": 0, "count": 1} for k in (1, 2, 3)}


def test_nested_call_on_the_same_object_is_refused(idx):
    p = rkcqf.PyCQF()
    p.from_hashlist(idx, [5])

    class Reenters:
        def __index__(self):
            p.count_key_value(5, 0)
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.append_hashlist([Reenters()])
    assert p.count_key_value(5, 0) == 1  # the object is usable again


def test_growth_by_load_and_by_distance(tmp_path):
    load = str(tmp_path / "load.ccqf")
    p = rkcqf.PyCQF()
    p.from_hashlist_with_config(load, [0], 32, 0)
    rng = random.Random(3)
    keys = rng.sample(range(1 << 32), 4500)  # more than 95 % of 4096 slots
    p.append_hashlist(keys)
    p.metadata(record_id="kept")
    del p
    gc.collect()
    h = header(load)
    assert h["nslots"] >= 8192
    assert (h["nelts"], h["ndistinct"], h["ext"], h["record"]) == (4501, 4501, 4501, b"kept")
    assert h["auto_resize"] == -2  # -1 at creation, stepped once by the growth

    far = str(tmp_path / "far.ccqf")
    q = rkcqf.PyCQF()
    q.from_hashlist_with_config(far, [], 24, 0)  # 4096 slots, 12 remainder bits
    dense = [(qq << 12) | r for qq in range(700) for r in (5, 2048 | 5, 2048 | 5)]
    q.append_hashlist(dense)
    expected = Counter(dense)
    assert q.dump_hashdict() == {k: {"value": 0, "count": c} for k, c in sorted(expected.items())}
    q.close_file()
    assert header(far)["nslots"] == 8192


HIGH = st.integers(min_value=(1 << 20) - 64, max_value=(1 << 20) - 1)  # top quotients of 20-bit keys


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    first=st.lists(st.one_of(st.integers(0, 2**64 - 1), HIGH, st.integers(0, 40)), max_size=300),
    more=st.lists(
        st.lists(st.one_of(st.sampled_from([0, 1, 7, 2**20 - 1, 2**40 + 3]), HIGH, st.integers(0, 2**64 - 1)), max_size=400),
        max_size=4,
    ),
    key_bits=st.sampled_from([20, 24, 64]),
)
def test_matches_a_counter(tmp_path, first, more, key_bits):
    path = str(tmp_path / "prop.ccqf")
    mask = (1 << key_bits) - 1
    ref = Counter(k & mask for k in first)
    p = rkcqf.PyCQF()
    p.from_hashlist_with_config(path, first, key_bits, 0)
    for batch in more:
        assert p.append_hashlist(batch) == len(batch)
        ref.update(k & mask for k in batch)
    expected = {k: {"value": 0, "count": c} for k, c in sorted(ref.items())}
    if ref:
        got = p.dump_hashdict()
        assert got == expected
        assert list(got) == sorted(ref)  # walk order
    for k, c in ref.items():
        assert p.count_key_value(k, 0) == c
    assert p.close_file()
    h = header(path)
    assert (h["nelts"], h["ndistinct"]) == (sum(ref.values()), len(ref))
    assert (h["pri"], h["ext"]) == (len(first), len(first) + sum(map(len, more)))
    again = rkcqf.PyCQF()
    again.read_file(path, True)
    if ref:
        assert again.dump_hashdict() == expected
