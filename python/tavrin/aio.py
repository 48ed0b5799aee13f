"""tavrin.Meter for asyncio: the blocking driver calls run in a worker thread of the meter's own,
under the package's one lock, so an event loop keeps running while the meter answers.

    async with tavrin.aio.Meter(device="/dev/ttyUSB0") as meter:
        async for reading in meter.readings(count=10, interval=0.5):
            print(reading)

A driver call cannot be interrupted half-way through an exchange. When the task awaiting one is
cancelled, the exchange in flight is allowed to finish, the measurement is stopped (ABORT), and
only then does the CancelledError go on: the meter is never left measuring, nor mid-exchange.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
from typing import Any, AsyncIterator, Awaitable, Callable, Optional, TypeVar

from . import errors
from ._library import lock
from .meter import Meter as _Meter
from .meter import Pacing, Reading, Text

T = TypeVar("T")


class Meter:
    """The asyncio face of :class:`tavrin.Meter`; takes the same arguments.

    ``sync`` is the underlying blocking Meter. Calls on one meter run one after another in its
    worker thread, in the order they were made.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.sync = _Meter(*args, **kwargs)
        self._worker: Optional[concurrent.futures.ThreadPoolExecutor] = None

    def __repr__(self) -> str:
        return f"<tavrin.aio.Meter of {self.sync!r}>"

    @property
    def is_open(self) -> bool:
        return self.sync.is_open

    @property
    def measuring(self) -> bool:
        return self.sync.measuring

    async def _call(self, function: Callable[..., T], *args: Any) -> T:
        if self._worker is None:
            self._worker = concurrent.futures.ThreadPoolExecutor(
                max_workers=1, thread_name_prefix="tavrin-meter")
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._worker, functools.partial(_locked, function, *args))

    async def open(self) -> "Meter":
        """Opens the meter; cancelled meanwhile, it lets the open end and closes it again."""
        try:
            await _to_the_end(self._call(self.sync.open))
        except asyncio.CancelledError:
            await self.close()
            raise
        return self

    async def close(self) -> None:
        """Stops a measurement this meter started, closes it and ends its worker thread; runs
        to the end even when the awaiting task is cancelled meanwhile."""
        await _to_the_end(self._close())

    async def _close(self) -> None:
        try:
            await self._call(self.sync.close)
        finally:
            if self._worker is not None:
                self._worker.shutdown(wait=False)
                self._worker = None

    async def __aenter__(self) -> "Meter":
        return await self.open()

    async def __aexit__(self, exc_type, exc, traceback) -> None:
        # As the blocking Meter: a failure inside the block wins over a failed stop after it.
        if exc_type is None:
            await self.close()
            return
        try:
            await self.close()
        except errors.TavrinError:
            pass

    async def start(self) -> None:
        await self._guarded(self.sync.start)

    async def stop(self) -> None:
        await _to_the_end(self._call(self.sync.stop))

    async def measure(self) -> Reading:
        """Reads the present value (the meter must be measuring)."""
        return await self._guarded(self.sync.measure)

    async def write(self, text: Text) -> None:
        await self._guarded(self.sync.write, text)

    async def query(self, text: Text) -> str:
        return await self._guarded(self.sync.query, text)

    async def _guarded(self, function: Callable[..., T], *args: Any) -> T:
        call = asyncio.ensure_future(self._call(function, *args))
        try:
            return await asyncio.shield(call)
        except asyncio.CancelledError:
            await _to_the_end(self._stop_after(call))
            raise

    async def _stop_after(self, call: "asyncio.Future[Any]") -> None:
        # The worker runs calls in order, so the ABORT goes out once the exchange has ended.
        try:
            await call
        except Exception:  # noqa: BLE001 - the task is cancelled; its result is not wanted
            pass
        if self.sync.is_open and self.sync.measuring:
            try:
                await self._call(self.sync.stop)
            except errors.TavrinError:
                pass

    def readings(self, count: Optional[int] = None,
                 interval: float = 1.0) -> AsyncIterator[Reading]:
        """Yields ``count`` readings (endlessly when None), one every ``interval`` seconds.

        Starts the measurement unless it is running, and stops it again when the iteration ends,
        by exhaustion, an exception or cancellation. Leaving the loop by ``break`` stops it when
        the generator is closed: use ``contextlib.aclosing(meter.readings())`` for that to happen
        at once.
        """
        if count is not None and count < 0:
            raise ValueError("count must not be negative")
        if not interval >= 0:
            raise ValueError("interval must be zero or more seconds")
        return self._readings(count, float(interval))

    async def _readings(self, count: Optional[int], interval: float) -> AsyncIterator[Reading]:
        started = not self.sync.measuring
        if started:
            await self.start()
        loop = asyncio.get_running_loop()
        try:
            pacing = Pacing(interval, loop.time())
            taken = 0
            while count is None or taken < count:
                if taken:
                    delay = pacing.wait_before_next(loop.time())
                    if delay > 0:
                        await asyncio.sleep(delay)
                yield await self.measure()
                taken += 1
        finally:
            if started and self.sync.is_open and self.sync.measuring:
                try:
                    await self.stop()
                except errors.TavrinError:
                    pass


def _locked(function: Callable[..., T], *args: Any) -> T:
    with lock:
        return function(*args)


async def _to_the_end(work: Awaitable[T]) -> T:
    """Awaits ``work`` to its end even if the awaiting task is cancelled meanwhile; the
    cancellation is raised afterwards."""
    future = asyncio.ensure_future(work)
    cancelled = False
    while True:
        try:
            result = await asyncio.shield(future)
            break
        except asyncio.CancelledError:
            if future.done():
                raise
            cancelled = True
    if cancelled:
        raise asyncio.CancelledError()
    return result
