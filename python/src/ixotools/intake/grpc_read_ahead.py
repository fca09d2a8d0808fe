"""What one gRPC call has read and not yet queued, bounded in bytes. The
call's reader adds to it while a worker thread admits the previous batch, so
that under load each trip to a worker carries every message read meanwhile,
not one: the trip between the loop and a thread, not the work, is what a
message would otherwise cost. The reader reads on only while the call holds
less than READ_AHEAD_BYTES, so a call holds at most that plus one message.

Lives on the listener's event loop: add, finish and the admitting task run
there; only the admission itself runs on the workers."""
from __future__ import annotations

import asyncio
import concurrent.futures
from collections.abc import Callable, Sequence

READ_AHEAD_BYTES = 1 << 20  # many small messages per trip; a large one alone

Admit = Callable[[Sequence[bytes]], None]


class ReadAhead:
    def __init__(self, admit: Admit, workers: concurrent.futures.Executor) -> None:
        self._admit = admit
        self._workers = workers
        self._held: list[bytes] = []
        self._bytes = 0  # held, and being admitted
        self._finished = False
        self._changed = asyncio.Condition()
        self.admitting = asyncio.get_running_loop().create_task(self._admit_all())

    async def room(self) -> None:
        """Returns once the call may read its next message."""
        async with self._changed:
            await self._changed.wait_for(lambda: self._bytes < READ_AHEAD_BYTES)

    async def add(self, payload: bytes) -> None:
        async with self._changed:
            self._held.append(payload)
            self._bytes += len(payload)
            self._changed.notify_all()

    def finish(self) -> None:
        """Nothing more will be added: what is held is still admitted, even
        when the call itself was cancelled; then admitting ends."""
        self._finished = True
        self.admitting.get_loop().create_task(self._wake())

    async def _wake(self) -> None:
        async with self._changed:
            self._changed.notify_all()

    async def _admit_all(self) -> None:
        while True:
            async with self._changed:
                await self._changed.wait_for(lambda: bool(self._held) or self._finished)
                if not self._held:
                    return
                batch, self._held = self._held, []
            await asyncio.wrap_future(self._workers.submit(self._admit, batch))
            async with self._changed:
                self._bytes -= sum(map(len, batch))
                self._changed.notify_all()
