"""stream_process and process_ae against hand-built pipelines from PyPI parts, side by side."""
import asyncio
import hashlib
import json
import sys
import time

import pyzarvo
from bench_common import best_of, chunks_of, peak_rss_mib, run, sha256_of_chunks, text_like

try:
    import pyfastcdc
    import xxhash
except ImportError:  # pragma: no cover
    sys.exit("bench_stream needs pyfastcdc and xxhash (pip install pyfastcdc xxhash)")

# The smallest sizes pyfastcdc accepts; our chunker uses min 64 / avg 128 / max 192.
CDC = dict(min_size=256, avg_size=256, max_size=1024)


def raw_path(size_mib):
    data = text_like(size_mib << 20)
    chunks = chunks_of(data)
    mib = len(data) / (1 << 20)

    def hashlib_only():
        sha256_of_chunks(chunks)

    cdc = pyfastcdc.FastCDC(**CDC)

    def by_hand():
        h = hashlib.sha256()
        fps = {}
        for c in chunks:
            h.update(c)
        # pyfastcdc cuts a whole buffer; the comparison is kept generous by cutting it in one go
        for chunk in cdc.cut_buf(data):
            block = bytes(chunk.data)
            fps[xxhash.xxh3_64_intdigest(block) & 0xFFFFFFFF] = block
        return fps

    def zarvo():
        async def go():
            return await pyzarvo.stream_process(iter(chunks))
        return run(go())

    t_hash = best_of(2, hashlib_only)
    t_hand = best_of(2, by_hand)
    t_zarvo = best_of(2, zarvo)
    r = zarvo()
    print(f"raw path, {mib:.0f} MiB of text-like content in 8096-byte chunks "
          f"({len(r.fingerprints)} distinct fingerprints)")
    print(f"  hashlib alone                      {mib / t_hash:8.1f} MiB/s")
    print(f"  hashlib + pyfastcdc + xxh3 dict    {mib / t_hand:8.1f} MiB/s")
    print(f"  stream_process                     {mib / t_zarvo:8.1f} MiB/s   "
          f"{t_hash / t_zarvo:.2f}x hashlib, {t_hand / t_zarvo:.2f}x by hand")
    return len(data)


def ae_alone(size_mib):
    data = text_like(size_mib << 20, seed=2)
    chunks = chunks_of(data)
    mib = len(data) / (1 << 20)
    cdc = pyfastcdc.FastCDC(**CDC)

    def fastcdc():
        return [bytes(c.data) for c in cdc.cut_buf(data)]

    def ae():
        async def go():
            return await pyzarvo.process_ae(iter(chunks))
        return run(go())

    t_cdc = best_of(3, fastcdc)
    t_ae = best_of(3, ae)
    print(f"chunker alone over {mib:.0f} MiB, blocks as Python objects")
    print(f"  pyfastcdc (min/avg/max {CDC['min_size']}/{CDC['avg_size']}/{CDC['max_size']})  {mib / t_cdc:8.1f} MiB/s")
    print(f"  process_ae (64/128/192)                    {mib / t_ae:8.1f} MiB/s   ratio {t_cdc / t_ae:.2f}x")


def json_path():
    text = text_like(70000, seed=3).decode()
    request = {"model": "gpt-4o", "temperature": 0.3, "messages": [
        {"role": "system", "content": text[:2000]},
        {"role": "user", "content": text[2000:30000]},
        {"role": "assistant", "content": text[30000:50000]},
        {"role": "user", "content": text[50000:64000]}]}
    body = json.dumps(request).encode()
    body = body[:64 << 10] if len(body) > 64 << 10 else body
    chunks = chunks_of(body, 8192)

    def reference():
        json.loads(body)
        hashlib.sha256(body).digest()

    def zarvo():
        async def go():
            return await pyzarvo.stream_process(iter(chunks), mime_type="application/json")
        return run(go())

    t_ref = best_of(20, reference)
    t_zarvo = best_of(20, zarvo)
    print(f"JSON path, a {len(body) / 1024:.0f} KiB chat-completion request in 8 KiB chunks")
    print(f"  json.loads + sha256   {t_ref * 1e3:7.2f} ms")
    print(f"  stream_process        {t_zarvo * 1e3:7.2f} ms")


def main():
    pyzarvo.configure()
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    before = peak_rss_mib()
    input_bytes = raw_path(size)
    print(f"  peak RSS {peak_rss_mib():.0f} MiB (before: {before:.0f} MiB) for {input_bytes / (1 << 20):.0f} MiB of input "
          f"(input chunks and blocks are kept by the results)")
    ae_alone(min(size, 64))
    json_path()


if __name__ == "__main__":
    main()
