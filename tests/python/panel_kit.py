"""`python -m tavrin panel` as a process of the test's own, and plain HTTP requests to it."""

from __future__ import annotations

import http.client
import json
import os
import re
import signal
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple
from urllib.parse import urlsplit

from processes import LoggedProcess


class Panel(LoggedProcess):
    """A running panel: ``url`` is the address it printed (with its token, if any), ``port``
    the TCP port it serves on (the tests bind port 0 and take the one it was given)."""

    # As Ctrl-C: the panel stops its meter and ends.
    stop_signal = signal.SIGINT

    def __init__(self, args: List[str], log: Path) -> None:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_COM")}
        super().__init__([sys.executable, "-m", "tavrin", "panel", *args], log, env)
        self.url = self.first_line(time.monotonic() + 30, "tavrin panel: ",
                                   "the panel printed no address")
        parts = urlsplit(self.url)
        self.port = parts.port
        self.token = dict(re.findall(r"(\w+)=([^&]+)", parts.query)).get("token")
        # The tests reach every panel over loopback, whatever name it printed.
        self.origin = f"http://127.0.0.1:{self.port}"

    def request(self, method: str, path: str, headers: Optional[Dict[str, str]] = None,
                body: Optional[dict] = None, timeout: float = 30) -> Tuple[int, dict]:
        """(status, JSON answer) of one request; ``Host`` is the loopback address unless given."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        sent = {"Host": f"127.0.0.1:{self.port}"}
        if data is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        try:
            connection.request(method, path, body=data, headers=sent)
            answer = connection.getresponse()
            raw = answer.read()
        finally:
            connection.close()
        try:
            parsed = json.loads(raw) if raw else {}
        except ValueError:
            parsed = {"text": raw.decode("utf-8", "replace")}
        return answer.status, parsed

    def command(self, name: str, body: Optional[dict] = None) -> Tuple[int, dict]:
        """A command as the panel's own page sends it."""
        path = f"/api/{name}" + (f"?token={self.token}" if self.token else "")
        return self.request("POST", path, {"Origin": self.origin}, body or {})

    def state(self) -> dict:
        path = "/api/state" + (f"?token={self.token}" if self.token else "")
        status, data = self.request("GET", path)
        assert status == 200, data
        return data

    def wait_for(self, predicate, what: str, seconds: float = 15) -> dict:
        deadline = time.monotonic() + seconds
        while True:
            state = self.state()
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} did not come within {seconds} s: {state}")
            time.sleep(0.1)

    def interrupt(self, timeout: float = 20) -> int:
        """SIGINT, as Ctrl-C; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=timeout)
