"""post_object against the local fake service: upload, storage event, printed lines and errors."""
import base64
import io
import json
import re
import urllib.parse

import pytest

import pyzarvo
from conftest import run_python

KEY = "test-key"
QUEUE_PATH = "/v1/queue/S3eventQueue"
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00")
EVENT_MEMBERS = [
    "additionalEventData", "api.host.name", "awsRegion", "bucket.name", "event.code",
    "event.direction", "event.id", "event.latency", "event.method.name", "event.source.name",
    "event.source.version", "event.time", "event.type", "eventID", "eventName", "eventSource",
    "eventTime", "eventType", "eventVersion", "latency_ms", "object.bytes", "object.id",
    "object.name", "requestParameters", "sourceIPAddress", "user.from.host.ip", "user.name",
    "user.type", "user.ua", "userAgent", "userIdentity",
]
USER_AGENT = "zarvo:dqz_genai_lib:object-0.2.0"


@pytest.fixture
def service(fake_service, capfd, monkeypatch):
    """The fake service with no rules and no recorded requests, pyzarvo configured to use it."""
    monkeypatch.delenv("AWS_DEFAULT_REGION", raising=False)
    fake_service.reset()
    assert pyzarvo.configure(api_key=KEY, zarvo_host=[fake_service.url], max_retries=1) is True
    fake_service.reset()  # forget configure's own request
    capfd.readouterr()  # and its lines
    yield fake_service
    fake_service.reset()


def printed(capfd):
    return capfd.readouterr().out.splitlines()


def uploads(service):
    return service.requests("/v1/storage/")


def events(service):
    """The storage events received, parsed with their members in the order sent."""
    received = service.requests("/v1/queue/")
    for r in received:
        assert r["path"] == QUEUE_PATH
        assert r["method"] == "POST"
        assert r["headers"].get("Content-Type", "").startswith("text/plain")
        assert r["headers"].get("Authorization") == f"Bearer {KEY}"
    return [json.loads(r["body"], object_pairs_hook=lambda pairs: pairs) for r in received]


def as_dict(pairs):
    return {k: as_dict(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else v
            for k, v in pairs}


def stored_content(upload):
    body = json.loads(upload["body"])
    assert list(body) == ["data", "encoding"]
    assert body["encoding"] == "base64"
    # Encoded twice: once by the object post, once more by the storage call.
    return base64.b64decode(base64.b64decode(body["data"], validate=True), validate=True)


async def test_owner_without_bucket_uploads_and_announces(service, capfd):
    service.add_rules({"method": "POST", "path": QUEUE_PATH, "status": 202, "json": {"MessageId": "m-1"}})
    assert await pyzarvo.post_object("a.txt", "/u/", data=b"hello object") is True

    [upload] = uploads(service)
    assert upload["method"] == "PUT"
    assert upload["path"] == "/v1/storage/u/a.txt"
    assert upload["headers"].get("Authorization") == f"Bearer {KEY}"
    assert upload["headers"].get("Content-Type", "").startswith("application/json")
    assert stored_content(upload) == b"hello object"

    [raw] = service.requests("/v1/queue/")
    [pairs] = events(service)
    assert [k for k, _ in pairs] == EVENT_MEMBERS
    event = as_dict(pairs)
    # Compact serialisation, members exactly as parsed.
    assert raw["body"] == json.dumps(json.loads(raw["body"]), separators=(",", ":"), ensure_ascii=False)
    expected = {
        "additionalEventData": {"bytesTransferredIn": 12},
        "api.host.name": "s3.amazonaws.com",
        "awsRegion": "us-west-2",
        "bucket.name": "",
        "event.code": 200,
        "event.direction": ">",
        "event.latency": 1,
        "event.method.name": "PutObject",
        "event.source.name": "zarvo:dqz_genai_lib:object",
        "event.source.version": "0.2.0",
        "event.type": "ObjectScan",
        "eventName": "PutObject",
        "eventSource": "zarvo:dqz_genai_lib:object",
        "eventType": "ObjectScan",
        "eventVersion": "0.2.0",
        "latency_ms": 2,
        "object.bytes": 12,
        "object.id": "/u/a.txt",
        "object.name": "u/a.txt",
        "requestParameters": {"Host": "s3.amazonaws.com", "bucketName": "", "key": "u/a.txt"},
        "sourceIPAddress": "localhost",
        "user.from.host.ip": "localhost",
        "user.name": "u",
        "user.type": "dqz.svcId",
        "user.ua": USER_AGENT,
        "userAgent": USER_AGENT,
        "userIdentity": {"type": "dqz.svcId", "userName": "u"},
    }
    for key, value in expected.items():
        assert event[key] == value, key
        assert type(event[key]) is type(value), key
    assert [k for k, _ in dict(pairs)["requestParameters"]] == ["Host", "bucketName", "key"]
    assert [k for k, _ in dict(pairs)["userIdentity"]] == ["type", "userName"]
    assert UUID4.fullmatch(event["event.id"])
    assert event["eventID"] == event["event.id"]
    assert RFC3339.fullmatch(event["event.time"]) and RFC3339.fullmatch(event["eventTime"])

    out = printed(capfd)
    assert out == [
        "File '/u/a.txt'",
        "Successfully uploaded 'u/a.txt' to storage using API.",
        'MessageId: "m-1"',
        "SQS message sent for u/a.txt",
    ]
    assert not any(KEY in line for line in out)


class ReadsBytes:
    def read(self):
        return b"from read()"


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("make_args, content, local_file", [
    (lambda p: {"data": b"\x00\xffbinary\n"}, b"\x00\xffbinary\n", False),
    (lambda p: {"data": BytesSub(b"subclass")}, b"subclass", False),
    (lambda p: {"data": io.BytesIO(b"from BytesIO")}, b"from BytesIO", False),
    (lambda p: {"data": ReadsBytes()}, b"from read()", False),
    (lambda p: {"data": b""}, b"", False),
    (lambda p: {"copy_from": str(p)}, b"local file \xe2\x82\xac" * 5000, True),
    (lambda p: {"data": b"data wins", "copy_from": str(p)}, b"data wins", False),
], ids=["bytes", "bytes-subclass", "bytesio", "read-method", "empty-bytes", "copy-from", "data-wins"])
async def test_data_sources(service, capfd, tmp_path, make_args, content, local_file):
    path = tmp_path / "local.bin"
    path.write_bytes(b"local file \xe2\x82\xac" * 5000)
    assert await pyzarvo.post_object("f.bin", "o", **make_args(path)) is True

    [upload] = uploads(service)
    assert upload["path"] == "/v1/storage/o/f.bin"
    assert stored_content(upload) == content
    [pairs] = events(service)
    event = as_dict(pairs)
    assert event["object.bytes"] == len(content)
    assert event["additionalEventData"] == {"bytesTransferredIn": len(content)}

    out = printed(capfd)
    read_line = f"Local file '{path}' read successfully."
    assert (read_line in out) == local_file
    assert out[0] == "File '/o/f.bin'"
    assert "Successfully uploaded 'o/f.bin' to storage using API." in out
    assert out[-1] == "SQS message sent for o/f.bin"


async def test_without_content_only_the_event_is_sent(service, capfd):
    assert await pyzarvo.post_object("a.txt", "u") is True
    assert uploads(service) == []
    [pairs] = events(service)
    event = as_dict(pairs)
    assert event["object.bytes"] == 0
    assert event["additionalEventData"] == {"bytesTransferredIn": 0}
    out = printed(capfd)
    assert out[0] == "File '/u/a.txt'"
    assert not any(line.startswith("Successfully uploaded") for line in out)
    assert re.fullmatch(r'MessageId: "[0-9a-f-]{36}"', out[1])  # the fake service's own id
    assert out[2:] == ["SQS message sent for u/a.txt"]


async def test_bucket_and_hosts_given(service):
    assert await pyzarvo.post_object("/d/f.txt/", "//o", data=b"x", from_host="10.1.2.3",
                                     bucket="bkt", bucket_host="store.local") is True
    [upload] = uploads(service)
    assert upload["path"] == "/v1/storage/bkt/o/d/f.txt"
    event = as_dict(events(service)[0])
    assert event["bucket.name"] == "bkt"
    assert event["object.id"] == "bkt/o/d/f.txt"
    assert event["object.name"] == "o/d/f.txt"
    assert event["api.host.name"] == "store.local"
    assert event["requestParameters"] == {"Host": "store.local", "bucketName": "bkt", "key": "o/d/f.txt"}
    assert event["sourceIPAddress"] == event["user.from.host.ip"] == "10.1.2.3"


@pytest.mark.parametrize("region, expected", [(None, "us-west-2"), ("eu-north-1", "eu-north-1")])
async def test_region_from_environment(service, monkeypatch, region, expected):
    if region is None:
        monkeypatch.delenv("AWS_DEFAULT_REGION", raising=False)
    else:
        monkeypatch.setenv("AWS_DEFAULT_REGION", region)
    assert await pyzarvo.post_object("a", "u") is True
    assert as_dict(events(service)[0])["awsRegion"] == expected


async def test_two_posts_get_different_ids(service):
    await pyzarvo.post_object("a.txt", "u", data=b"same")
    await pyzarvo.post_object("a.txt", "u", data=b"same")
    ids = [as_dict(e)["event.id"] for e in events(service)]
    assert len(ids) == 2 and ids[0] != ids[1]


@pytest.mark.parametrize("answer, line", [
    ({"MessageId": "abc"}, 'MessageId: "abc"'),
    ({"MessageId": 7}, "MessageId: 7"),
    ({"MessageId": {"a": [1, None]}}, 'MessageId: {"a":[1,null]}'),
    ({"other": 1}, "Message sent to SQS queue: S3eventQueue"),
    ([1, 2], "Message sent to SQS queue: S3eventQueue"),
])
async def test_queue_answer_is_shown(service, capfd, answer, line):
    service.add_rules({"method": "POST", "path": QUEUE_PATH, "status": 200, "json": answer})
    assert await pyzarvo.post_object("a", "u") is True
    assert printed(capfd)[1] == line


class ReadFails:
    def read(self):
        raise ValueError("cannot read")


class ReadsText:
    def read(self):
        return "text, not bytes"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"data": "a str has no read"}, RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    ({"data": 123}, RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    ({"data": bytearray(b"x")}, RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    ({"data": ReadFails()}, ValueError, "cannot read"),
    ({"data": ReadsText()}, TypeError, None),
    ({"copy_from": 5}, TypeError, None),
    ({"bucket": b"bytes"}, TypeError, None),
])
async def test_call_time_errors(service, kwargs, error, message):
    with pytest.raises(error) as info:
        pyzarvo.post_object("a.txt", "u", **kwargs)  # raised by the call, no awaitable
    if message is not None:
        assert str(info.value) == message
    assert service.requests("/v1/") == []


def test_missing_arguments_are_type_errors():
    with pytest.raises(TypeError):
        pyzarvo.post_object("a.txt")
    with pytest.raises(TypeError):
        pyzarvo.post_object(1, "u")


async def test_local_file_errors(service, capfd, tmp_path):
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object("a", "u", copy_from=str(tmp_path / "missing.txt"))
    assert str(info.value) == "Error posting object: Local file not found: No such file or directory"
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object("a", "u", copy_from=str(tmp_path))
    assert str(info.value) == "Error posting object: IO error: Is a directory"
    assert service.requests("/v1/") == []
    assert printed(capfd) == ["File '/u/a'", "File '/u/a'"]


@pytest.mark.parametrize("rule, message", [
    ({"status": 500, "body": "disk full"},
     "Error posting object: Failed to upload to storage: Server returned error 500: disk full"),
    ({"status": 401, "json": {"error": "unauthorized"}},
     "Error posting object: Failed to upload to storage: "
     "Invalid API key. Please check your credentials or generate a new API key."),
    ({"status": 201, "json": {}},
     "Error posting object: Failed to upload to storage: Server returned error 201: {}"),
])
async def test_refused_upload_sends_no_event(service, capfd, rule, message):
    service.add_rules({"method": "PUT", "path_prefix": "/v1/storage/", **rule})
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object("a.txt", "u", data=b"x")
    assert str(info.value) == message
    assert len(uploads(service)) == 1
    assert service.requests("/v1/queue/") == []
    assert printed(capfd) == ["File '/u/a.txt'"]


async def test_unreachable_service_upload_fails(service, capfd):
    service.add_rules({"method": "PUT", "path_prefix": "/v1/storage/", "close": True, "times": None})
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object("a.txt", "u", data=b"x")
    assert str(info.value).startswith("Error posting object: Failed to upload to storage: ")
    assert service.requests("/v1/queue/") == []


@pytest.mark.parametrize("rule, message", [
    ({"status": 503, "body": "busy"}, "Error posting object: API error: Server returned error 503: busy"),
    ({"status": 200, "body": "not json"}, "Error posting object: API error: HTTP request error: "),
])
async def test_refused_event(service, capfd, rule, message):
    service.add_rules({"method": "POST", "path": QUEUE_PATH, **rule})
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object("a.txt", "u", data=b"x")
    assert str(info.value).startswith(message)
    assert len(uploads(service)) == 1
    out = printed(capfd)
    assert out == ["File '/u/a.txt'", "Successfully uploaded 'u/a.txt' to storage using API."]


@pytest.mark.parametrize("filename", ["a b?x=1#frag", "q?key=1", "sp ace/%2e%2e/x"])
async def test_special_characters_stay_inside_the_object_path(service, filename):
    assert await pyzarvo.post_object(filename, "u", data=b"x") is True
    [upload] = uploads(service)
    assert upload["query"] == ""
    assert upload["path"].startswith("/v1/storage/u/")
    assert urllib.parse.unquote(upload["path"]) == f"/v1/storage/u/{filename}"
    assert as_dict(events(service)[0])["object.id"] == f"/u/{filename}"


@pytest.mark.parametrize("filename, owner, bucket", [
    ("../../v1/config", "u", None),
    ("a.txt", "..", None),
    ("a.txt", "u", "."),
])
async def test_dot_segments_are_refused_before_any_request(service, filename, owner, bucket):
    with pytest.raises(RuntimeError) as info:
        await pyzarvo.post_object(filename, owner, data=b"x", bucket=bucket)
    assert str(info.value) == ("Error posting object: Failed to upload to storage: Missing or invalid "
                               "parameter: Object path cannot contain '.' or '..' segments")
    assert service.requests("/v1/") == []


@pytest.mark.parametrize("setup", ["", "pyzarvo.configure()"])
def test_without_service_client_the_call_raises(setup):
    proc = run_python(f"""
        import asyncio, pyzarvo
        {setup}
        async def main():
            try:
                pyzarvo.post_object("a.txt", "u", data=b"x")
            except RuntimeError as e:
                print("ERR", e)
        asyncio.run(main())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == ("ERR API functionality not available. Please call configure() "
                                            "with valid API credentials first.")


async def test_requests_do_not_block_worker_threads(service, fake_service):
    """50 uploads against a service that answers each after 1 s finish in about 1 s."""
    import asyncio
    import time
    fake_service.add_rules({"method": "PUT", "path_prefix": "/v1/storage/", "times": 50, "delay": 1.0,
                            "json": {"stored": True}})
    start = time.monotonic()
    results = await asyncio.gather(*[
        pyzarvo.post_object(f"f{i}.txt", "owner", data=b"x") for i in range(50)])
    elapsed = time.monotonic() - start
    assert all(r is True for r in results)
    assert elapsed < 3.0, f"50 concurrent requests took {elapsed:.1f} s"
