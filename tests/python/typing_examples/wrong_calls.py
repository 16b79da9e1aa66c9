"""Calls that are wrong; mypy --strict must report every line marked `# wrong`."""

import asyncio

import pyzarvo
import rkcqf
import zarvo_guard


async def main() -> None:
    await pyzarvo.stream_process("a.txt", mime_tpe="text/plain")  # wrong
    await pyzarvo.stream_process("a.txt", direction="sideways")  # wrong
    await pyzarvo.stream_process(42)  # wrong
    await pyzarvo.stream_process([b"a", b"b"])  # wrong
    await pyzarvo.stream_process((b"a",))  # wrong
    await pyzarvo.stream_process(b"ab")  # wrong
    await pyzarvo.stream_process(iter([memoryview(b"a")]))  # wrong
    await pyzarvo.process_sha256(iter([bytearray(b"a")]))  # wrong
    pyzarvo.configure(strict="yes")  # wrong
    pyzarvo.set_diagnostics("bogus")  # wrong
    results = await pyzarvo.stream_process("a.txt")
    results.sha256.upper(1)  # wrong
    text: str = results.sha256  # wrong
    pyzarvo.configure(zarvo_host=7)  # wrong
    decision = await pyzarvo.request_obo(b"c", {"12": b"c"})  # wrong
    decision["obo.user"]  # wrong
    count: str = await pyzarvo.original_call_terminated()  # wrong
    rkcqf.PyCQF().read_file("x.ccqf")  # wrong
    pyzarvo.Index().dump()  # wrong
    print(text, count)
    zarvo_guard.guard("a.txt")  # wrong
    zarvo_guard.guard("a.txt", direction="sideways")  # wrong
    zarvo_guard.guard("a.txt", "request")  # wrong
    stream = zarvo_guard.guard([b"x"], direction="request", fail_closed="yes")  # wrong
    async for part in stream:
        label: str = part.obo_user  # wrong
        part.data.append(b"y")  # wrong
    digest: str = stream.results.sha256  # wrong
    print(digest)


asyncio.run(main())
