"""The steps for one input, the same in every engine.

survey: stat and hash the input, and find out whether its index file is already there. Hashing
with hashlib reads the file in fixed-size pieces with the interpreter lock released, so it needs
constant memory and several inputs hash in parallel threads; pyzarvo.process_sha256 would first
read the whole file into a list of chunks on the calling thread.

stream: the input through pyzarvo.stream_process with the index stage on; the pipeline writes
`<DIR>/<sha256>.ccqf` through a temporary file and a rename, so a reader never sees a torn file.
"""

import asyncio
import hashlib
import os
import random
import stat

from .gate import StreamGate
from .rows import INDEXED, PENDING, SKIPPED, Row, error_text

SUFFIX = ".ccqf"
# Fingerprints at or above 2**63 do not fit the index's signed keys and are left out of it.
_INDEXABLE = 1 << 63
_READ_BYTES = 1 << 20
# The index stage reads the configuration with a blocking accessor that gives up, rather than
# wait on a worker thread, when another stream holds the configuration lock at that moment (every
# stream takes it as it starts, and each index stage as it builds its file). With several streams
# at once this happens now and then (about 1.5% of streams with two at a time, a third with four,
# most with sixteen); such a stream is run again, alone after a few tries.
_CONTENTION = "Configuration access failed: lock contention"
_SHARED_ATTEMPTS = 3
_ALONE_ATTEMPTS = 3


def configure(out_dir: str) -> None:
    """Configures pyzarvo in this process to write index files into `out_dir` (absolute)."""
    import pyzarvo
    # The environment outranks the override, so the variables are set too: a stray setting in the
    # caller's environment must not turn the index stage off or rename the files.
    os.environ["CQF_FILE_PATH"] = out_dir
    os.environ["CQF_ENABLE_CQF"] = "1"
    os.environ["CQF_FILE_SUFFIX"] = SUFFIX
    os.environ["ENABLE_OBO"] = "0"
    pyzarvo.configure(config_override={"dqz_genai_lib": {"processPipeline": {
        "enableCQF": True, "enableOBO": False}}})


def mime_type_of(path: str) -> str:
    """JSON documents take the pipeline's JSON path, as with zarvo-run."""
    return "application/json" if path.endswith(".json") else "application/octet-stream"


def index_path(out_dir: str, sha256_hex: str) -> str:
    return f"{out_dir}/{sha256_hex}{SUFFIX}"


def stat_input(path: str) -> Row:
    """The row of an input with its size, or failed when it is not a readable regular file."""
    try:
        st = os.stat(path)
    except OSError as exc:
        return Row(path).fail(error_text(exc))
    if not stat.S_ISREG(st.st_mode):
        # Directories, FIFOs, devices: reading a FIFO would block the run.
        return Row(path).fail("not a regular file")
    return Row(path, size=st.st_size)


def existing_nmers(index_file: str, sha256: bytes):
    """The fingerprint count of `index_file` when it loads and was built from content `sha256`."""
    import rkcqf
    if not os.path.isfile(index_file):
        return None
    index = rkcqf.PyCQF()
    try:
        index.read_file(index_file, True)
        meta = index.metadata()
    except (RuntimeError, OSError):
        return None
    return meta["dqz_nmers_pri"] if meta["sha256_pri"] == sha256 else None


def _sha256_of(f):
    sha = hashlib.sha256()
    buffer = bytearray(_READ_BYTES)
    view = memoryview(buffer)
    size = 0
    while True:
        n = f.readinto(buffer)
        if not n:
            return sha.digest(), size
        sha.update(view[:n])
        size += n


def survey(row: Row, out_dir: str) -> Row:
    """Hashes a stat-ed input; `skipped` when its index is there, else `pending`."""
    try:
        with open(row.path, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return row.fail("not a regular file")
            digest, size = _sha256_of(f)
    except OSError as exc:
        return row.fail(error_text(exc))
    sha = digest.hex()
    index_file = index_path(out_dir, sha)
    nmers = existing_nmers(index_file, digest)
    if nmers is None:
        return Row(row.path, size=size, sha256=sha, status=PENDING)
    return Row(row.path, size=size, sha256=sha, nmers=nmers, index_file=index_file, status=SKIPPED)


async def _stream_process(path: str, gate: StreamGate):
    """stream_process, run again while its index stage meets the configuration lock; alone in the
    end. Raises what stream_process raised otherwise."""
    import pyzarvo
    for attempt in range(_SHARED_ATTEMPTS + _ALONE_ATTEMPTS):
        turn = gate.shared() if attempt < _SHARED_ATTEMPTS else gate.exclusive()
        async with turn:
            try:
                return await pyzarvo.stream_process(path, mime_type=mime_type_of(path))
            except RuntimeError as exc:
                if not str(exc).startswith(_CONTENTION) or attempt + 1 == _SHARED_ATTEMPTS + _ALONE_ATTEMPTS:
                    raise
        await asyncio.sleep(random.uniform(0, 0.01))


async def stream(row: Row, gate: StreamGate) -> Row:
    """Streams a pending input through the pipeline, which writes its index file."""
    try:
        results = await _stream_process(row.path, gate)
    except Exception as exc:  # any failure of one input is that input's row, never the run's
        return row.fail(error_text(exc))
    fingerprints = results.fingerprints
    nmers = len(fingerprints)
    if nmers and max(fingerprints) >= _INDEXABLE:  # only with 64-bit keys; max() runs at C speed
        nmers = sum(1 for nmer in fingerprints if nmer < _INDEXABLE)
    size = sum(map(len, results.input_blocks))
    done = Row(row.path, size=size, sha256=results.sha256.hex(), nmers=nmers, status=INDEXED)
    if nmers == 0:
        return done  # no block was cut (very short content): there is nothing to index
    if not os.path.isfile(results.index_filename):
        # The pipeline printed why (directory gone, not writable, ...).
        return done.fail(f"index file not written: {results.index_filename}")
    done.index_file = results.index_filename
    return done

