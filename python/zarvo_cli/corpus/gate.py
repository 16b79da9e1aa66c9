"""Shared and exclusive turns for the streams of one event loop.

A stream whose index stage met another stream's configuration lock is run again; when that keeps
happening it runs alone: its exclusive turn waits for the running streams to finish and holds new
ones back until it is done. Waiting exclusive turns go first, so they cannot starve.
"""

import asyncio
import contextlib


class StreamGate:
    def __init__(self):
        self._changed = asyncio.Condition()
        self._running = 0
        self._exclusive = False
        self._waiting_exclusive = 0

    @contextlib.asynccontextmanager
    async def shared(self):
        async with self._changed:
            await self._changed.wait_for(lambda: not self._exclusive and not self._waiting_exclusive)
            self._running += 1
        try:
            yield
        finally:
            async with self._changed:
                self._running -= 1
                self._changed.notify_all()

    @contextlib.asynccontextmanager
    async def exclusive(self):
        async with self._changed:
            self._waiting_exclusive += 1
            try:
                await self._changed.wait_for(lambda: not self._exclusive and self._running == 0)
            finally:
                self._waiting_exclusive -= 1
            self._exclusive = True
        try:
            yield
        finally:
            async with self._changed:
                self._exclusive = False
                self._changed.notify_all()
