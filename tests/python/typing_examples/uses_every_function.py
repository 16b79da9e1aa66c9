"""Uses every function and class of pyzarvo, rkcqf and zarvo_guard as documented; mypy --strict accepts it."""

import asyncio
import pathlib
from typing import AsyncIterator, Iterator, List, Optional

import pyzarvo
import rkcqf
import zarvo_guard


def chunks() -> Iterator[bytes]:
    yield b"hello "
    yield b"world"


async def async_chunks() -> AsyncIterator[bytes]:
    yield b"hello"


async def main() -> None:
    assert pyzarvo.configure(api_key=None, zarvo_host=["https://zarvo.example"],
                             config_override={"RKCQF": {"keyBits": 32}}, timeout_secs=5, max_retries=1,
                             initial_backoff=0.5, backoff_factor=2.0)
    results: pyzarvo.DqzResults = await pyzarvo.stream_process(chunks(), mime_type="text/plain",
                                                               direction="response", api_user="u", api_id="a",
                                                               obo_user="o", obo_api="p")
    digest: bytes = results.sha256
    blocks: List[bytes] = results.input_blocks
    block: bytes = results.fingerprints[1]
    name: Optional[str] = results.index_filename
    edges: List[str] = results.nmer_to_edges["00ff"]
    users: Optional[List[str]] = results.edge_to_auth["e"]
    if results.json is not None:
        for snapshot in results.json:
            print(len(snapshot))
    if results.obo is not None:
        print(results.obo.get("obo.user.name"))
    await pyzarvo.stream_process("samples/article.txt")
    await pyzarvo.stream_process(iter([b"content in memory"]))
    with open("samples/article.txt", "rb") as f:
        await pyzarvo.stream_process(f)
    try:
        pyzarvo.configure(config_override={"RKCQF": {"keyBits": 32}}, strict=True)
    except pyzarvo.ConfigurationError as e:
        print(e)
    except pyzarvo.ZarvoError as e:  # any other error of the library's
        print(e)
    for setting_name, setting in pyzarvo.settings().items():
        print(setting_name, setting["value"], setting["source"], setting["keys"], setting["environment"])
    pyzarvo.set_diagnostics("logging")
    rkcqf.set_diagnostics("stdout")
    version: str = pyzarvo.__version__ + rkcqf.__version__ + zarvo_guard.__version__
    print(version)
    await pyzarvo.stream_process(pathlib.Path("samples/article.txt"))
    await pyzarvo.stream_process(async_chunks(), direction=None)
    sha = await pyzarvo.process_sha256(iter([b"x"]))
    print(sha["sha256"].hex(), len(sha["chunks"]))
    values = await pyzarvo.process_json("samples/chat_request.json")
    print(values.get(b"model"))
    cuts = await pyzarvo.process_ae(chunks())
    print(sum(len(b) for b in cuts.values()))
    decision = await pyzarvo.request_obo(b"chunk", {1: b"chunk"}, mime_type=None, api_user="u", api_id="a")
    user: str = decision["obo.user.name"]
    redacted: List[str] = decision.get("obo.redact.nmers", [])
    answer = await pyzarvo.response_obo(b"c", {}, None, "u", "a", "o", "p")
    api: str = answer["obo.api.id"]
    terminated: int = await pyzarvo.original_call_terminated(api_user="u")
    posted: bool = await pyzarvo.post_object("f.txt", "owner", data=b"x", bucket="b")
    index = pyzarvo.Index()
    index.from_hashlist("/tmp/x.ccqf", [1, 2])
    index.read_file("/tmp/x.ccqf", read_only=True)
    counts: int = index.count_key_value(1, 0) + index.append_hashlist([3])
    meta = index.metadata(record_id="r", obj_name="o", sha256_pri=digest)
    print(meta["nslots"], meta["sha256_pri"].hex(), index.dump_hashdict()[1]["count"], index.filename())
    closed: bool = index.close_file()
    cqf = rkcqf.PyCQF.with_config(key_bits=32, log2_slots=4)
    cqf2 = rkcqf.PyCQF()
    cqf2.from_hashlist("/tmp/y.ccqf", [1])
    cqf2.from_hashlist_with_config("/tmp/z.ccqf", [1], 32, 12)
    cqf2.read_file("/tmp/z.ccqf", True)
    print(cqf2.dump_hashdict()[1]["value"], cqf2.metadata()["dqz_record"], cqf2.append_hashlist([2]),
          cqf2.count_key_value(1, 0), cqf.filename(), cqf2.close_file())
    cqf2.dump()
    print(blocks, block, name, edges, users, user, redacted, api, terminated, posted, counts, closed)
    await guarded(chunks())


async def guarded(source: Iterator[bytes]) -> None:
    try:
        async with zarvo_guard.guard(source, direction="response", api_user="u", api_id="a", obo_user="o",
                                     obo_api="p", mime_type="text/event-stream", fail_closed=True) as stream:
            async for part in stream:
                data: bytes = part.data
                who: Optional[str] = part.obo_user
                which: Optional[str] = part.obo_api
                hidden: List[str] = part.redacted
                print(data, who, which, hidden)
            results: pyzarvo.DqzResults = stream.results
            print(results.sha256.hex())
    except zarvo_guard.GuardUnavailable as e:
        print(str(e))
    early = zarvo_guard.guard(async_chunks(), direction="request")
    async for _ in early:
        break
    await early.aclose()
    zarvo_guard.guard(pathlib.Path("samples/article.txt"), direction="request", mime_type=None)


asyncio.run(main())
