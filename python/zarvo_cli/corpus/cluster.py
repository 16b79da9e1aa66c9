"""Runs the steps as Dask tasks on dask.distributed.

Inputs go out in batches of about `batch_bytes` (64 MiB by default) so that a task is worth its
scheduling cost; a task runs its batch with the local engine, `jobs` inputs at a time. A worker
plugin imports and configures pyzarvo once per worker process, including workers that join or are
restarted later. The output directory must be the same writable path on every worker (a shared
file system). A task whose worker is lost is run again elsewhere by the scheduler; a task that
raises is retried `retries` times. Both are safe: a step only ever replaces an index file with the
same content, through a rename.
"""

import asyncio
import logging
import uuid
from typing import Callable, Iterator, List, Optional

from distributed import Client, LocalCluster, WorkerPlugin, as_completed

from . import local, work
from .rows import Row, error_text

RETRIES = 2
PLUGIN_NAME = "zarvo-index"

# The output directory this worker process was configured for by the plugin.
_configured_dir: Optional[str] = None


class IndexSetup(WorkerPlugin):
    """Configures pyzarvo in a worker to write its index files into `out_dir`."""

    def __init__(self, out_dir: str):
        self.out_dir = out_dir

    def setup(self, worker) -> None:
        global _configured_dir
        work.configure(self.out_dir)
        _configured_dir = self.out_dir


def _check_configured(out_dir: str) -> None:
    if _configured_dir != out_dir:
        raise RuntimeError(f"this worker writes index files to {_configured_dir!r}, not {out_dir!r}: "
                           "one zarvo index run at a time per cluster")


def survey_batch(rows: List[Row], out_dir: str, jobs: int) -> List[Row]:
    return asyncio.run(local.survey_rows(rows, out_dir, jobs))


def stream_batch(rows: List[Row], out_dir: str, jobs: int) -> List[Row]:
    _check_configured(out_dir)
    return asyncio.run(local.stream_rows(rows, jobs))


def batches(rows: List[Row], batch_bytes: int) -> Iterator[List[Row]]:
    """Consecutive runs of rows of about `batch_bytes` together; a larger input goes alone."""
    batch, size = [], 0
    for row in rows:
        if batch and size + (row.size or 0) > batch_bytes:
            yield batch
            batch, size = [], 0
        batch.append(row)
        size += row.size or 0
    if batch:
        yield batch


def parse_scheduler(address: str):
    """("local", N) for "local:N", else ("remote", address). Raises ValueError for a bad N."""
    if address.startswith("local:"):
        count = address[len("local:"):]
        if not count.isdigit() or int(count) < 1:
            raise ValueError(f"local:N needs a number of worker processes of at least 1, not {count!r}")
        return "local", int(count)
    return "remote", address


class ClusterEngine:
    """The engine of a run on a Dask cluster: `local:N` starts one of N worker processes here."""

    def __init__(self, scheduler: str, out_dir: str, jobs: int, batch_bytes: int):
        self.out_dir, self.jobs, self.batch_bytes = out_dir, jobs, batch_bytes
        kind, target = parse_scheduler(scheduler)
        self.cluster = None
        if kind == "local":
            self.cluster = LocalCluster(n_workers=target, threads_per_worker=1, processes=True,
                                        dashboard_address=None, silence_logs=logging.ERROR)
            target = self.cluster
        self.client = Client(target)
        self.client.register_plugin(IndexSetup(out_dir), name=PLUGIN_NAME)
        self._run = uuid.uuid4().hex[:8]

    def _map(self, name: str, task: Callable, rows: List[Row], advance) -> List[Row]:
        futures = {}
        for i, batch in enumerate(batches(rows, self.batch_bytes)):
            future = self.client.submit(task, batch, self.out_dir, self.jobs, key=f"{name}-{self._run}-{i}",
                                        retries=RETRIES, pure=False)
            futures[future] = batch
        done = []
        for future in as_completed(futures):
            batch = futures.pop(future)
            try:
                done.extend(future.result())
            except Exception as exc:  # retries used up, or the task's worker lost too often
                done.extend(row.fail(error_text(exc)) for row in batch)
            future.release()
            if advance:
                advance(len(batch), sum(row.size or 0 for row in batch))
        return done

    def survey(self, rows: List[Row], advance=None) -> List[Row]:
        return self._map("zarvo-survey", survey_batch, rows, advance)

    def stream(self, rows: List[Row], advance=None) -> List[Row]:
        return self._map("zarvo-index", stream_batch, rows, advance)

    def close(self) -> None:
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()
