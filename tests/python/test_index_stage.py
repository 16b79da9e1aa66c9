"""The index file a stream leaves behind."""
import hashlib
import os

import pytest

import pyzarvo

TEXT = b"".join(b"index stage content line %04d with enough bytes to cut blocks\n" % i for i in range(200))


@pytest.fixture
def index_dir(tmp_path, configured_with):
    configured_with(env={"CQF_FILE_PATH": str(tmp_path) + "/", "CQF_ENABLE_CQF": "1"})
    return tmp_path


def expected_name(directory, data):
    return f"{directory}/{hashlib.sha256(data).hexdigest()}.ccqf"


async def test_index_written_with_identity_metadata(index_dir):
    import rkcqf
    r = await pyzarvo.stream_process(iter([TEXT]), api_user="u", api_id="api-7")
    assert r.index_filename == expected_name(index_dir, TEXT)
    index = rkcqf.PyCQF()
    index.read_file(r.index_filename, True)
    meta = index.metadata()
    assert meta["dqz_record"] == "api-7"
    assert meta["dqz_objname"] == r.index_filename
    assert meta["sha256_pri"] == meta["sha256_ext"] == hashlib.sha256(TEXT).digest()
    assert meta["dqz_nmers_pri"] == len(r.fingerprints)
    assert {k: v["count"] for k, v in index.dump_hashdict().items()} == {k: 1 for k in r.fingerprints}


async def test_short_content_names_a_file_but_writes_none(index_dir):
    r = await pyzarvo.stream_process(iter([b"abc"]))
    assert r.fingerprints == {}
    assert r.index_filename == expected_name(index_dir, b"abc")
    assert not os.path.exists(r.index_filename)


async def test_disabled_api_id_leaves_the_record_empty(index_dir):
    import rkcqf
    r = await pyzarvo.stream_process(iter([TEXT]))
    index = rkcqf.PyCQF()
    index.read_file(r.index_filename, True)
    assert index.metadata()["dqz_record"] == ""


async def test_same_content_twice_leaves_one_file(index_dir):
    first = await pyzarvo.stream_process(iter([TEXT]))
    second = await pyzarvo.stream_process(iter([TEXT[:100], TEXT[100:]]))
    assert first.index_filename == second.index_filename
    assert [p.name for p in index_dir.iterdir()] == [os.path.basename(first.index_filename)]


async def test_overlong_api_id_warns_and_keeps_the_file(index_dir, capfd):
    r = await pyzarvo.stream_process(iter([TEXT]), api_user="u", api_id="x" * 80)
    out = capfd.readouterr().out
    assert "WARNING: Failed to set Index metadata: RuntimeError: rkcqf.CQF.set_dqz_record: Record must be 79 characters or less" in out
    assert os.path.exists(r.index_filename)


async def test_missing_directory_warns_and_still_names_the_file(tmp_path, capfd, configured_with):
    missing = tmp_path / "absent"
    configured_with(env={"CQF_FILE_PATH": str(missing), "CQF_ENABLE_CQF": "true"})
    r = await pyzarvo.stream_process(iter([TEXT]))
    assert r.index_filename == expected_name(missing, TEXT)
    assert "WARNING: Failed to create Index file: RuntimeError: " in capfd.readouterr().out


@pytest.mark.parametrize("path,directory", [("/", "."), ("", ".")])
async def test_file_name_directory_rules(path, directory, configured_with):
    configured_with(env={"CQF_FILE_PATH": path, "CQF_ENABLE_CQF": "1"})
    r = await pyzarvo.stream_process(iter([b"abc"]))
    assert r.index_filename == f"{directory}/{hashlib.sha256(b'abc').hexdigest()}.ccqf"


@pytest.mark.parametrize("reads", [1, 7, 64])
async def test_a_json_stream_indexes_exactly_its_fingerprints(index_dir, reads):
    # The index takes the stream's nmers as they were cut, whatever way the reads fell in batches.
    import json

    import rkcqf
    body = json.dumps({"messages": [{"role": "user", "content": TEXT.decode() * (i + 1)} for i in range(3)]}).encode()
    size = -(-len(body) // reads)
    r = await pyzarvo.stream_process(iter([body[i:i + size] for i in range(0, len(body), size)]),
                                     mime_type="application/json", api_user="u", api_id="a")
    index = rkcqf.PyCQF()
    index.read_file(r.index_filename, True)
    assert index.metadata()["dqz_nmers_pri"] == len(r.fingerprints)
    assert {k: v["count"] for k, v in index.dump_hashdict().items()} == {k: 1 for k in r.fingerprints}
