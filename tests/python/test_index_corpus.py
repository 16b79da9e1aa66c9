"""zarvo index: a corpus indexed here and on a Dask cluster, runs that resume, the catalogue."""
import asyncio
import fcntl
import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

pytest.importorskip("pyarrow")
distributed = pytest.importorskip("distributed")

import pyarrow.parquet as pq  # noqa: E402
import pyzarvo  # noqa: E402
import rkcqf  # noqa: E402

from cli_support import PYTHON_DIR, run_module  # noqa: E402

sys.path.insert(0, PYTHON_DIR)
from zarvo_cli.corpus.gate import StreamGate  # noqa: E402
from zarvo_cli.corpus.sources import expand_sources  # noqa: E402

FILES = 300
DUPLICATES = 20
BATCH = "32K"  # small Dask tasks, so that a run has many of them


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Corpus:
    """Generated inputs: contents long enough to cut blocks, some duplicated, some unreadable."""

    def __init__(self, root):
        self.root = root
        rng = random.Random(15)
        docs = root / "docs"
        (docs / "nested" / "deeper").mkdir(parents=True)
        self.readable = []
        for i in range(FILES):
            folder = [docs, docs / "nested", docs / "nested" / "deeper"][i % 3]
            suffix = ".json" if i % 10 == 0 else ".txt"
            path = folder / f"doc{i:03d}{suffix}"
            if suffix == ".json":
                text = "".join(f"sentence {rng.random()} of document {i} " for _ in range(20))
                path.write_text('{"title": "doc %d", "body": "%s"}' % (i, text))
            else:
                path.write_bytes(rng.randbytes(rng.randint(1500, 12000)))
            self.readable.append(str(path))
        copies = root / "copies"
        copies.mkdir()
        for i in range(DUPLICATES):
            original = self.readable[rng.randrange(FILES)]
            copy = copies / f"copy{i:02d}{os.path.splitext(original)[1]}"
            shutil.copyfile(original, copy)
            self.readable.append(str(copy))
        # Unreadable inputs that stay unreadable for root: a dangling link, a FIFO (reading it
        # would block), and in the list a directory and a path that does not exist.
        os.symlink(root / "gone", docs / "dangling.txt")
        os.mkfifo(docs / "pipe.txt")
        (root / "a_directory.txt").mkdir()
        listing = root / "list.txt"
        listing.write_text(f"{root / 'a_directory.txt'}\n{root / 'missing.txt'}\n\n{self.readable[0]}\n")
        self.unreadable = {str(docs / "dangling.txt"), str(docs / "pipe.txt"),
                           str(root / "a_directory.txt"), str(root / "missing.txt")}
        self.sources = [str(docs), str(copies), f"@{listing}"]
        self.sha = {path: sha256_of(path) for path in self.readable}


def run_index(corpus_or_sources, out, catalogue, *extra):
    sources = corpus_or_sources.sources if isinstance(corpus_or_sources, Corpus) else corpus_or_sources
    return run_module("zarvo_cli.app", "index", *sources, "--out", str(out), "--catalogue",
                      str(catalogue), *extra, timeout=240)


def read_catalogue(path):
    return {row["path"]: row for row in pq.read_table(path).to_pylist()}


def index_files(out):
    return {name: (out / name).read_bytes() for name in os.listdir(out) if name.endswith(".ccqf")}


def leftovers(out):
    """Whatever is in the output directory besides the index files and the run's lock."""
    return sorted(name for name in os.listdir(out)
                  if not name.endswith(".ccqf") and name != ".zarvo-index.lock")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return Corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def first_run(corpus, tmp_path_factory):
    """A local run into an empty directory: its process, directory, catalogue and files.

    Tests that change the directory leave it complete again."""
    out = tmp_path_factory.mktemp("out")
    catalogue = out.parent / "first.parquet"
    proc = run_index(corpus, out, catalogue, "--jobs", "2")
    return proc, out, read_catalogue(catalogue), index_files(out)


@pytest.fixture(scope="module")
def cluster():
    """A LocalCluster of two worker processes shared by this module's Dask tests."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [PYTHON_DIR, saved]))
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            yield client
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH")
        else:
            os.environ["PYTHONPATH"] = saved


def test_catalogue_has_a_row_per_input(corpus, first_run):
    proc, out, rows, _ = first_run
    assert proc.returncode == 1, proc.stderr
    assert set(rows) == set(corpus.readable) | corpus.unreadable
    for path in corpus.readable:
        row = rows[path]
        assert (row["sha256"], row["size"]) == (corpus.sha[path], os.path.getsize(path))
        assert row["status"] in ("indexed", "skipped") and row["error"] is None
        assert row["index_file"] == f"{out}/{row['sha256']}.ccqf"
    for path in corpus.unreadable:
        assert rows[path]["status"] == "failed" and rows[path]["error"], rows[path]
        assert f"zarvo index: failed: {path}: " in proc.stderr
    assert f"{len(corpus.unreadable)} failed" in proc.stdout


def test_same_content_is_indexed_once(corpus, first_run):
    _, out, rows, files = first_run
    assert set(files) == {f"{sha}.ccqf" for sha in corpus.sha.values()}
    assert leftovers(out) == []
    for sha in set(corpus.sha.values()):
        group = sorted(p for p in corpus.readable if corpus.sha[p] == sha)
        assert [rows[p]["status"] for p in group] == ["indexed"] + ["skipped"] * (len(group) - 1)
        index = rkcqf.PyCQF()
        index.read_file(str(out / f"{sha}.ccqf"), True)
        meta = index.metadata()
        assert meta["sha256_pri"].hex() == sha
        assert {rows[p]["nmers"] for p in group} == {meta["dqz_nmers_pri"]}
        assert meta["dqz_nmers_pri"] > 0


async def test_json_inputs_take_the_json_path(corpus, first_run):
    _, out, rows, _ = first_run
    pyzarvo.configure()
    path = next(p for p in corpus.readable if p.endswith(".json"))
    expected = await pyzarvo.stream_process(path, mime_type="application/json")
    raw = await pyzarvo.stream_process(path)
    assert set(expected.fingerprints) != set(raw.fingerprints)
    index = rkcqf.PyCQF()
    index.read_file(rows[path]["index_file"], True)
    assert set(index.dump_hashdict()) == set(expected.fingerprints)


def test_cluster_run_writes_the_same_files_and_catalogue(corpus, first_run, tmp_path):
    _, out, rows, files = first_run
    for name in files:
        os.unlink(out / name)
    proc = run_index(corpus, out, tmp_path / "cluster.parquet", "--scheduler", "local:2",
                     "--batch-size", BATCH)
    assert proc.returncode == 1, proc.stderr
    assert index_files(out) == files
    assert read_catalogue(tmp_path / "cluster.parquet") == rows
    assert leftovers(out) == []


@pytest.mark.parametrize("engine", ["local", "cluster"])
def test_a_run_redoes_only_missing_or_broken_index_files(corpus, first_run, cluster, tmp_path, engine):
    _, out, rows, files = first_run
    extra = ["--scheduler", cluster.scheduler.address, "--batch-size", BATCH] if engine == "cluster" else []
    again = run_index(corpus, out, tmp_path / "again.parquet", *extra)
    assert again.returncode == 1, again.stderr
    assert {r["status"] for p, r in read_catalogue(tmp_path / "again.parquet").items()
            if p not in corpus.unreadable} == {"skipped"}

    names = sorted(files)
    deleted, truncated, swapped = names[0:30:3], names[1:30:3], names[2:30:3]
    for name in deleted:
        os.unlink(out / name)
    for name in truncated:
        os.truncate(out / name, 600)
    for name, other in zip(swapped, names[-len(swapped):]):
        (out / name).write_bytes(files[other])  # a sound index, of other content
    # What a writer killed mid-file leaves behind.
    (out / ".rkcqf-dead-0-0.tmp").write_bytes(b"partial")
    repair = run_index(corpus, out, tmp_path / "repair.parquet", *extra)
    assert repair.returncode == 1, repair.stderr
    repaired = read_catalogue(tmp_path / "repair.parquet")
    rebuilt = {os.path.basename(r["index_file"]) for r in repaired.values() if r["status"] == "indexed"}
    assert rebuilt == set(deleted + truncated + swapped)
    assert index_files(out) == files
    assert leftovers(out) == []


def test_an_interrupted_run_is_finished_by_the_next(corpus, first_run, tmp_path):
    _, out, rows, files = first_run
    for name in files:
        os.unlink(out / name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [PYTHON_DIR, os.environ.get("PYTHONPATH")])))
    proc = subprocess.Popen([sys.executable, "-m", "zarvo_cli.commands.index", *corpus.sources, "--out", str(out),
                             "--catalogue", str(tmp_path / "interrupted.parquet"), "--jobs", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    while not index_files(out) and proc.poll() is None:
        time.sleep(0.002)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "running the same command again finishes the rest" in err
    kept = set(index_files(out))
    assert 0 < len(kept) < len(files)
    assert not (tmp_path / "interrupted.parquet").exists()

    rerun = run_index(corpus, out, tmp_path / "rerun.parquet")
    assert rerun.returncode == 1, rerun.stderr
    indexed = {os.path.basename(r["index_file"]) for r in read_catalogue(tmp_path / "rerun.parquet").values()
               if r["status"] == "indexed"}
    assert indexed == set(files) - kept
    assert index_files(out) == files
    assert leftovers(out) == []


class KillOnce(distributed.WorkerPlugin):
    """Kills its worker process shortly after the first streaming task of a run starts on it."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith("zarvo-index-"):
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGKILL)).start()


def test_a_killed_worker_does_not_spoil_the_run(corpus, first_run, cluster, tmp_path):
    _, out, rows, files = first_run
    for name in files:
        os.unlink(out / name)
    pids = set(cluster.run(os.getpid).values())
    marker = tmp_path / "killed"
    cluster.register_plugin(KillOnce(str(marker)), name="kill-once")
    try:
        proc = run_index(corpus, out, tmp_path / "killed.parquet", "--scheduler", cluster.scheduler.address,
                         "--batch-size", BATCH, "--jobs", "2")
    finally:
        cluster.unregister_worker_plugin("kill-once")
    assert marker.exists()
    cluster.wait_for_workers(2, timeout=60)
    assert set(cluster.run(os.getpid).values()) != pids, "no worker was replaced"
    assert proc.returncode == 1, proc.stderr
    assert read_catalogue(tmp_path / "killed.parquet") == rows
    assert index_files(out) == files
    assert leftovers(out) == []


def test_catalogue_reads_back_with_dask(first_run, tmp_path):
    import dask.dataframe as dd
    _, out, rows, _ = first_run
    frame = dd.read_parquet(str(out.parent / "first.parquet")).compute()
    assert list(frame.columns) == ["path", "size", "sha256", "nmers", "index_file", "status", "error"]
    assert sorted(frame["path"]) == sorted(rows)
    assert dict(zip(frame["path"], frame["status"])) == {p: r["status"] for p, r in rows.items()}


def stderr_on_a_terminal(*args):
    """Runs the command with its standard error on a pseudo-terminal; returns (status, what it wrote)."""
    master, slave = os.openpty()
    # A new pseudo-terminal is 0 columns wide, on which a progress bar is an empty line.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [PYTHON_DIR, os.environ.get("PYTHONPATH")])))
    proc = subprocess.Popen([sys.executable, "-m", "zarvo_cli.commands.index", *args], env=env,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    written = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once the command has closed its end
            break
        if not data:
            break
        written += data
    os.close(master)
    return proc.wait(timeout=60), written.decode(errors="replace")


@pytest.mark.parametrize("terminal", [True, False])
def test_progress_shows_on_a_terminal_only(tmp_path, terminal):
    for i in range(3):
        (tmp_path / f"doc{i}.txt").write_bytes(random.Random(i).randbytes(5000))
    args = [str(tmp_path), "--out", str(tmp_path / "out"), "--jobs", "1"]
    if terminal:
        status, err = stderr_on_a_terminal(*args)
    else:
        proc = run_module("zarvo_cli.commands.index", *args)
        status, err = proc.returncode, proc.stderr
    assert status == 0, err
    bars = ("hash: 100%", "index: 100%", "3/3 files")
    assert [bar in err for bar in bars] == [terminal] * len(bars), err


def test_content_without_blocks_gets_a_row_but_no_file(tmp_path):
    (tmp_path / "short.txt").write_bytes(b"abc")
    proc = run_index([str(tmp_path / "short.txt")], tmp_path / "out", tmp_path / "c.parquet")
    assert proc.returncode == 0, proc.stderr
    row = read_catalogue(tmp_path / "c.parquet")[str(tmp_path / "short.txt")]
    assert (row["status"], row["nmers"], row["index_file"], row["sha256"]) == (
        "indexed", 0, None, hashlib.sha256(b"abc").hexdigest())
    assert index_files(tmp_path / "out") == {}


def test_a_directory_another_run_holds_is_refused(corpus, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".zarvo-index.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = run_index(corpus, out, tmp_path / "c.parquet")
    assert proc.returncode == 2
    assert f"another zarvo index run is writing to {out}" in proc.stderr
    assert index_files(out) == {} and not (tmp_path / "c.parquet").exists()


@pytest.mark.parametrize("module,extra", [("pyarrow", []), ("distributed", ["--scheduler", "local:1"])])
def test_missing_optional_dependency_is_named(tmp_path, module, extra):
    code = (f"import sys; sys.modules[{module!r}] = None\n"
            "from zarvo_cli.commands.index import main\n"
            f"sys.exit(main([{str(tmp_path)!r}, '--out', {str(tmp_path / 'out')!r}, *{extra!r}]))")
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 2
    assert f"the Python package {module!r} is missing" in proc.stderr
    assert "pip install 'pyzarvo[dask]'" in proc.stderr


@pytest.mark.parametrize("args,message", [
    (["--scheduler", "local:0"], "--scheduler: local:N needs a number of worker processes of at least 1, not '0'"),
    (["--scheduler", "local:two"], "not 'two'"),
    (["--jobs", "0"], "--jobs: not a positive number: '0'"),
    (["--batch-size", "12Q"], "--batch-size: not a size: '12Q'"),
    ([], "the following arguments are required: --out"),
])
def test_usage_errors_exit_2(tmp_path, args, message):
    out = [] if not args else ["--out", str(tmp_path / "out")]
    proc = run_module("zarvo_cli.commands.index", str(tmp_path), *out, *args)
    assert proc.returncode == 2
    assert message in proc.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("sources,expected", [
    (["a.txt"], ["a.txt"]),
    (["tree"], ["tree/b.txt", "tree/sub/c.bin", "tree/sub/d.txt"]),
    (["tree/**/*.txt"], ["tree/b.txt", "tree/sub/d.txt"]),
    (["@list"], ["tree", "a.txt", "absent.txt"]),
    (["a.txt", "tree/b.txt", "a.txt", "@list"], ["a.txt", "tree/b.txt", "tree", "absent.txt"]),
    (["absent.txt", "nothing*.txt"], ["absent.txt", "nothing*.txt"]),
    (["."], ["a.txt", "list", "tree/b.txt", "tree/sub/c.bin", "tree/sub/d.txt"]),
], ids=["file", "directory", "glob", "list", "each-once", "missing", "skips-output"])
def test_sources_expand_to_input_paths(tmp_path, monkeypatch, sources, expected):
    for name in ("a.txt", "tree/b.txt", "tree/sub/c.bin", "tree/sub/d.txt", "out/x.ccqf"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(name)
    (tmp_path / "list").write_text("tree\na.txt\n\nabsent.txt\n")
    monkeypatch.chdir(tmp_path)
    assert expand_sources(sources, skip_dir="out") == [str(tmp_path / p) for p in expected]


async def test_an_exclusive_turn_waits_for_running_streams_and_holds_new_ones_back():
    gate = StreamGate()
    log = []

    async def turn(name, kind, hold):
        async with (gate.exclusive() if kind == "exclusive" else gate.shared()):
            log.append(f"{name} starts")
            await asyncio.sleep(hold)
            log.append(f"{name} ends")

    first = asyncio.create_task(turn("a", "shared", 0.05))
    second = asyncio.create_task(turn("b", "shared", 0.02))
    await asyncio.sleep(0.01)
    alone = asyncio.create_task(turn("x", "exclusive", 0.02))
    await asyncio.sleep(0.01)
    late = asyncio.create_task(turn("c", "shared", 0))
    await asyncio.gather(first, second, alone, late)
    assert log == ["a starts", "b starts", "b ends", "a ends", "x starts", "x ends", "c starts", "c ends"]
