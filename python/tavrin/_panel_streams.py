"""The panel's live streams: one per open page, each with the events waiting for it. The meter's
worker hands every stream its events without ever waiting on one: a page that stops taking
them is dropped and reconnects. When every slot is taken, the connections that do not take what
they are sent give their slots to new pages, the oldest first."""

from __future__ import annotations

import collections
import json
import math
import socket
import threading
import time
from typing import Any, Callable, Deque, List, Optional

MAX_STREAMS = 16
HEARTBEAT_SECONDS = 1.0
# What may wait for one page while its connection takes the events before: past either bound
# the page is dropped, and catches up from the state it is sent when it reconnects.
MAX_BACKLOG_EVENTS = 512
MAX_BACKLOG_BYTES = 8 << 20
# A write to a page that has not finished in this time: the page does not read.
STALL_SECONDS = 2.0
# When every slot is taken, each page is sent a comment it ignores, larger than what a
# connection holds unread by default, so that a connection that does not read shows as stalled
# within STALL_SECONDS; at most once per page in PROBE_SECONDS. A new page waits PROBE_WAIT for
# a slot to come free.
PROBE = b":" + b" " * (1 << 20) + b"\n\n"
PROBE_SECONDS = 10.0
PROBE_WAIT = 3.0
# The send buffer of a stream's connection: small, so that what does not reach the page waits in
# the stream's backlog, where it is counted, rather than in the kernel.
SEND_BUFFER = 64 << 10


def encode_event(name: str, data: Any) -> bytes:
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()


class EventStream:
    """One page's stream: its backlog of events, and the write to its connection under way."""

    def __init__(self, connection: Optional[socket.socket], since: float) -> None:
        self.connection = connection
        self.since = since
        self.probed_at = -math.inf
        self.probe_since: Optional[float] = None  # offered a probe it has not taken yet
        self.writing_since: Optional[float] = None
        self._ready = threading.Condition(threading.Lock())
        self._events: Deque[bytes] = collections.deque()
        self._bytes = 0
        self._ended = False

    def offer(self, event: bytes) -> bool:
        """Queues an event; False (and nothing queued) when the backlog is full."""
        with self._ready:
            if self._ended:
                return True
            if (len(self._events) >= MAX_BACKLOG_EVENTS
                    or self._bytes + len(event) > MAX_BACKLOG_BYTES):
                return False
            self._events.append(event)
            self._bytes += len(event)
            self._ready.notify()
            return True

    def end(self) -> None:
        """No more events; a write under way fails at once. Never waits (any thread may call it)."""
        with self._ready:
            self._ended = True
            self._events.clear()
            self._bytes = 0
            self._ready.notify()
        if self.connection is not None:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @property
    def ended(self) -> bool:
        return self._ended

    def probe(self, now: float) -> bool:
        """Offers the probe; False when the backlog is full."""
        self.probed_at = now
        if self.probe_since is None:
            self.probe_since = now
        return self.offer(PROBE)

    def stalled(self, now: float) -> bool:
        """A write under way, or a probe not yet taken, for STALL_SECONDS or longer."""
        since = [t for t in (self.writing_since, self.probe_since) if t is not None]
        return bool(since) and now - min(since) >= STALL_SECONDS

    def next_event(self, timeout: float) -> Optional[bytes]:
        """The next event; b"" when none came within timeout; None once the stream has ended."""
        with self._ready:
            if not self._events and not self._ended:
                self._ready.wait(timeout)
            if self._ended:
                return None
            if not self._events:
                return b""
            event = self._events.popleft()
            self._bytes -= len(event)
            return event

    def pump(self, write: Callable[[bytes], Any], first: bytes,
             heartbeat: Callable[[], bytes]) -> None:
        """Writes ``first``, then every event, and a heartbeat when none comes for a second,
        until the stream ends; a failed write (OSError) ends it too, and is raised."""
        event: Optional[bytes] = first
        try:
            while event is not None:
                self.writing_since = time.monotonic()
                write(event)
                self.writing_since = None
                if event is PROBE:
                    self.probe_since = None
                event = self.next_event(HEARTBEAT_SECONDS)
                if event == b"":
                    event = heartbeat()
        finally:
            self.writing_since = None


class Hub:
    """The streams of the open pages."""

    def __init__(self) -> None:
        self._changed = threading.Condition(threading.Lock())
        self._streams: List[EventStream] = []
        self._closed = False

    def subscribe(self, connection: Optional[socket.socket] = None,
                  wait: float = PROBE_WAIT) -> Optional[EventStream]:
        """A stream for a new page, or None when every slot stays taken by pages that read."""
        deadline = time.monotonic() + wait
        with self._changed:
            while not self._closed:
                now = time.monotonic()
                if len(self._streams) >= MAX_STREAMS:
                    self._drop_oldest_stalled(now)
                if len(self._streams) < MAX_STREAMS:
                    stream = EventStream(connection, now)
                    self._streams.append(stream)
                    return stream
                if now >= deadline:
                    return None
                self._probe(now)
                self._changed.wait(min(0.2, deadline - now))
        return None

    def unsubscribe(self, stream: EventStream) -> None:
        with self._changed:
            if stream in self._streams:
                self._streams.remove(stream)
                self._changed.notify_all()
        stream.end()

    def publish(self, name: str, data: Any) -> None:
        """Hands the event to every stream; never waits on one."""
        event = encode_event(name, data)
        with self._changed:
            for stream in list(self._streams):
                if not stream.offer(event):  # a page that stopped reading: it reconnects
                    self._drop(stream)

    def close(self) -> None:
        with self._changed:
            self._closed = True
            for stream in self._streams:
                stream.end()
            self._streams.clear()
            self._changed.notify_all()

    def _drop(self, stream: EventStream) -> None:
        self._streams.remove(stream)
        stream.end()
        self._changed.notify_all()

    def _drop_oldest_stalled(self, now: float) -> None:
        stalled = [stream for stream in self._streams if stream.stalled(now)]
        if stalled:
            self._drop(min(stalled, key=lambda stream: stream.since))

    def _probe(self, now: float) -> None:
        # All at one moment: those that do not take it show as stalled together, and the
        # oldest of them goes first.
        for stream in list(self._streams):
            if now - stream.probed_at >= PROBE_SECONDS and not stream.probe(now):
                self._drop(stream)
