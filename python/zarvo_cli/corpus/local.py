"""Runs the steps in this process: up to `jobs` inputs at a time on pyzarvo's worker runtime.

Hashing runs in threads (hashlib releases the interpreter lock); streams are awaited side by side
on the event loop, their work done by the runtime's worker threads.
"""

import asyncio
from typing import Callable, List, Optional

from . import work
from .gate import StreamGate
from .rows import Row

Advance = Optional[Callable[[int, int], None]]


async def _each(rows: List[Row], jobs: int, step, advance: Advance) -> List[Row]:
    # `jobs` runners take the next input as they finish one: at most `jobs` inputs in flight, and
    # no task object per input waiting in line (a corpus may hold millions).
    results: List[Optional[Row]] = [None] * len(rows)
    queue = iter(enumerate(rows))

    async def runner() -> None:
        for i, row in queue:
            results[i] = await step(row)
            if advance:
                advance(1, row.size or 0)

    await asyncio.gather(*(runner() for _ in range(max(1, min(jobs, len(rows))))))
    return results


async def survey_rows(rows: List[Row], out_dir: str, jobs: int, advance: Advance = None) -> List[Row]:
    return await _each(rows, jobs, lambda row: asyncio.to_thread(work.survey, row, out_dir), advance)


async def stream_rows(rows: List[Row], jobs: int, advance: Advance = None) -> List[Row]:
    gate = StreamGate()
    return await _each(rows, jobs, lambda row: work.stream(row, gate), advance)


class LocalEngine:
    """The engine of a run on this machine alone."""

    def __init__(self, out_dir: str, jobs: int):
        self.out_dir, self.jobs = out_dir, jobs
        work.configure(out_dir)

    def survey(self, rows: List[Row], advance: Advance = None) -> List[Row]:
        return asyncio.run(survey_rows(rows, self.out_dir, self.jobs, advance))

    def stream(self, rows: List[Row], advance: Advance = None) -> List[Row]:
        return asyncio.run(stream_rows(rows, self.jobs, advance))

    def close(self) -> None:
        pass
