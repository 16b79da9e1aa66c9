"""A short check that an installed pyzarvo works under the interpreter running this file.

Run by scripts/python-versions.sh for each Python the package supports, and by the wheel test in
a fresh virtualenv per wheel: configure, one stream, one guard run, a PyCQF file written and read
back, the zarvo command, and every module of the wheel's Python packages imported (annotations
are evaluated at import, so syntax of a newer Python fails here). Needs the source tree for the
samples and the stubs. Exits non-zero on the first failed check.

    python scripts/smoke.py
"""

import asyncio
import hashlib
import importlib
import importlib.util
import json
import os
import pkgutil
import re
import subprocess
import sys
import tempfile
from collections import Counter

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ARTICLE = os.path.join(ROOT, "samples", "article.txt")
CHAT = os.path.join(ROOT, "samples", "chat_request.json")
ARTICLE_SHA256 = "432ea542672cb8789b1780733701758d6150a1381de831218648550a625e9d6f"
CHAT_JSON_VALUES = 4


def pieces(data, size):
    return iter([data[i:i + size] for i in range(0, len(data), size)])


async def stream_and_guard(pyzarvo, zarvo_guard, data):
    by_path = await pyzarvo.stream_process(ARTICLE)
    assert by_path.sha256.hex() == ARTICLE_SHA256, by_path.sha256.hex()
    assert hashlib.sha256(data).hexdigest() == ARTICLE_SHA256, "samples/article.txt changed"
    assert by_path.fingerprints, "no fingerprints"
    # Where the pieces end does not change the results.
    by_pieces = await pyzarvo.stream_process(pieces(data, 1000))
    assert (by_pieces.sha256, by_pieces.fingerprints) == (by_path.sha256, by_path.fingerprints)

    chat = await pyzarvo.stream_process(CHAT, mime_type="application/json")
    assert len(chat.json[-1]) == CHAT_JSON_VALUES, chat.json

    async with zarvo_guard.guard(pieces(data, 777), direction="request", results=True) as stream:
        parts = [part.data async for part in stream]
    assert b"".join(parts) == data, "the guard changed content it had no reason to redact"
    assert stream.results.sha256 == by_path.sha256
    assert stream.results.fingerprints == by_path.fingerprints
    return by_path.fingerprints


def index_round_trip(rkcqf, fingerprints, directory):
    hashes = sorted(fingerprints) + sorted(fingerprints)[:3]  # three keys counted twice
    path = os.path.join(directory, "smoke.ccqf")
    written = rkcqf.PyCQF()
    written.from_hashlist(path, hashes)
    assert written.close_file()
    read = rkcqf.PyCQF()
    read.read_file(path, True)
    expected = {key: {"value": 0, "count": n} for key, n in Counter(hashes).items()}
    assert read.dump_hashdict() == expected, "the index read back differs from the one written"
    assert read.count_key_value(hashes[0], 0) == 2


def zarvo_command(directory):
    command = os.path.join(os.path.dirname(sys.executable), "zarvo")
    run = subprocess.run([command, "scan", "--json", "-q", ARTICLE, CHAT], capture_output=True, text=True,
                         timeout=120, cwd=directory)
    assert run.returncode == 0, run.stderr
    article, chat = json.loads(run.stdout)
    assert article["sha256"] == ARTICLE_SHA256, article
    assert len(chat["json_values"]) == CHAT_JSON_VALUES, chat


def compiles(module):
    origin = importlib.util.find_spec(module).origin
    with open(origin, encoding="utf-8") as f:
        compile(f.read(), origin, "exec")


def python_sources_load():
    """Every module of the wheel's Python packages imports under this interpreter (a __main__, or
    one that needs an optional package that is not installed, is compiled instead), and the stubs
    parse."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        packages = re.findall(r'"python/(\w+)"', re.search(r"^wheel\.packages = \[(.*)\]", f.read(), re.M)[1])
    ours = set(packages) | {"pyzarvo", "rkcqf", "zarvo_guard"}
    modules = []
    for package in packages:
        path = importlib.import_module(package).__path__
        modules += [module.name for module in pkgutil.walk_packages(path, package + ".")]
    assert "zarvo_cli.app" in modules, modules
    for name in modules:
        if name.endswith(".__main__"):  # runs its program when imported
            compiles(name)
            continue
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if (exc.name or "").split(".")[0] in ours:
                raise
            compiles(name)
    stubs = os.path.join(ROOT, "python", "stubs")
    for package in sorted(os.listdir(stubs)):
        stub = os.path.join(stubs, package, "__init__.pyi")
        with open(stub, encoding="utf-8") as f:
            compile(f.read(), stub, "exec")


def main():
    import pyzarvo
    import rkcqf
    import zarvo_guard

    pyzarvo.configure()
    with open(ARTICLE, "rb") as f:
        data = f.read()
    with tempfile.TemporaryDirectory() as directory:
        fingerprints = asyncio.run(stream_and_guard(pyzarvo, zarvo_guard, data))
        index_round_trip(rkcqf, fingerprints, directory)
        zarvo_command(directory)
    python_sources_load()
    print(f"smoke: Python {sys.version.split()[0]}: passed ({pyzarvo.__file__})")


if __name__ == "__main__":
    main()
