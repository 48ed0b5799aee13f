"""tavrin.aio.Meter against the simulated meter: the loop keeps running while the meter answers,
and a cancelled task leaves the meter stopped and the line clean."""

from __future__ import annotations

import asyncio
import contextlib

import pytest

import tavrin
import tavrin.aio
from conftest import TIMEOUT, operation_condition

# Every reply of the simulated meter comes this late: a reading (three queries) takes a second
# or more, long enough to cancel a task in the middle of one.
SLOW = ["--delay-rate", "1", "--delay-ms", "200"]


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, timeout=120))


def test_readings_start_read_and_stop(sim):
    async def body():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            readings = [r async for r in meter.readings(count=3, interval=0)]
            return readings, meter.measuring, operation_condition(sim.path) & 16

    readings, measuring, condition = run(body())
    assert [str(r) for r in readings] == ["12.345 mOHM"] * 3
    assert not measuring and condition == 0


def test_the_loop_runs_on_while_a_reading_is_taken(simulator):
    sim = simulator(*SLOW)

    async def body():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            await meter.start()
            ticks = 0

            async def tick():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            ticker = asyncio.ensure_future(tick())
            reading = await meter.measure()
            ticker.cancel()
            return reading, ticks

    reading, ticks = run(body())
    assert reading.unit == "mOHM"
    assert ticks >= 10, "the event loop stood still while the meter answered"


async def cancel_during(meter: tavrin.aio.Meter, work) -> None:
    task = asyncio.ensure_future(work)
    await asyncio.sleep(0.5)  # well inside the first reading's exchanges
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("how", ["measure", "readings"])
def test_cancelling_mid_read_leaves_the_meter_stopped(simulator, how):
    sim = simulator(*SLOW)

    async def take_readings(meter):
        async for _ in meter.readings(interval=0):
            pass

    async def body():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            if how == "measure":
                await meter.start()
                await cancel_during(meter, meter.measure())
            else:
                await cancel_during(meter, take_readings(meter))
            # The exchange in flight ended before the ABORT: the next one finds a clean line.
            assert (await meter.query("*IDN?")).startswith("TAVRIN,")
            return meter.measuring, operation_condition(sim.path) & 16

    measuring, condition = run(body())
    assert not measuring
    assert condition == 0, "the meter is still measuring after the cancellation"


def test_a_cancelled_task_closes_its_meter_on_the_way_out(simulator):
    sim = simulator(*SLOW)
    opened = []

    async def measure_for_ever():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            opened.append(meter)
            async for _ in meter.readings(interval=0):
                pass

    async def body():
        task = asyncio.ensure_future(measure_for_ever())
        await asyncio.sleep(0.8)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(body())
    assert opened and not opened[0].is_open
    assert operation_condition(sim.path) & 16 == 0


def test_a_task_cancelled_while_it_opens_leaves_the_meter_closed(simulator):
    sim = simulator(*SLOW)
    meter = tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT, reset=True)

    async def body():
        task = asyncio.ensure_future(meter.open())
        await asyncio.sleep(0.1)  # *RST is on its way
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(body())
    assert not meter.is_open


def test_leaving_the_loop_in_aclosing_stops_at_once(sim):
    async def body():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            async with contextlib.aclosing(meter.readings(interval=0)) as readings:
                async for _ in readings:
                    break
            return meter.measuring, operation_condition(sim.path) & 16

    assert run(body()) == (False, 0)


def test_failures_come_out_as_the_driver_s_errors(sim):
    async def body():
        async with tavrin.aio.Meter(device=sim.path, timeout=TIMEOUT) as meter:
            with pytest.raises(tavrin.StateError) as caught:
                await meter.measure()
            return caught.value.code

    assert run(body()) == 302


def test_two_meters_on_one_line_read_concurrently(simulator):
    sim = simulator("-a", "1:1,1:2")

    async def identities(address):
        async with tavrin.aio.Meter(device=sim.path, group=1, address=address,
                                    timeout=TIMEOUT) as meter:
            return [await meter.query("*IDN?") for _ in range(20)]

    async def body():
        return await asyncio.gather(identities(1), identities(2))

    first, second = run(body())
    assert all(answer.endswith(",11,1.8") for answer in first)
    assert all(answer.endswith(",12,1.8") for answer in second)
