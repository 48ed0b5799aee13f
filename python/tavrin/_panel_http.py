"""The panel's HTTP side: the server, the checks on every request (the Host a loopback panel
answers to, the token any other needs, the origin of a change), the page's files, the state
and the live stream, and the page's commands handed to the meter worker."""

from __future__ import annotations

import hmac
import ipaddress
import json
import secrets
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from ._panel_state import PanelState, Refused
from ._panel_streams import MAX_STREAMS, SEND_BUFFER, Hub, encode_event

MAX_BODY = 4096
PAGE_DIR = Path(__file__).resolve().parent / "_panel"
PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
              "/panel.js": ("panel.js", "text/javascript; charset=utf-8"),
              "/panel.css": ("panel.css", "text/css; charset=utf-8")}


# --- the address ------------------------------------------------------------------------------

def parse_bind(text: str) -> Tuple[str, int]:
    """HOST:PORT ([::1]:PORT for IPv6) into its parts; ValueError with the reason."""
    host, sep, port_text = text.rpartition(":")
    if not sep or not port_text.isdigit() or int(port_text) > 65535:
        raise ValueError(f"{text} is not HOST:PORT (127.0.0.1:8765, [::1]:8765, 0.0.0.0:8765)")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host:
        raise ValueError(f"{text} names no address: give 127.0.0.1:{port_text} or another")
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _url_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host


# --- HTTP ------------------------------------------------------------------------------------

def say(text: str) -> None:
    """A line on stderr, written whole: the threads of many requests may be saying theirs."""
    sys.stderr.write(f"tavrin panel: {text}\n")
    sys.stderr.flush()


class PanelServer(ThreadingHTTPServer):
    daemon_threads = True
    state: PanelState
    hub: Hub
    token: Optional[str] = None
    hosts: Tuple[str, ...] = ()  # Host headers accepted on a loopback bind

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away (reset, closed, silent past the time-out) is worth a line, not
        # a traceback; anything else is a fault of the panel and keeps its traceback.
        error = sys.exc_info()[1]
        if not isinstance(error, OSError):
            super().handle_error(request, client_address)
            return
        reason = error.strerror or str(error) or type(error).__name__
        say(f"the connection from {client_address[0]} ended: {reason}")


class Handler(BaseHTTPRequestHandler):
    server: PanelServer
    server_version = "tavrin-panel"
    sys_version = ""
    timeout = 30  # a client that stops reading or sending does not hold its thread for ever

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base's name
        pass

    # -- checks on every request

    def _allowed(self) -> bool:
        host = self.headers.get("Host", "")
        if self.server.hosts and host not in self.server.hosts:
            # A loopback panel answers only to its own names: another name reaching it is a
            # page of another site that resolved its name to this machine.
            self._refuse(f"this panel does not answer to the host {host!r}")
            return False
        token = self.server.token
        if token is not None:
            given = (parse_qs(urlsplit(self.path).query).get("token", [""])[0]
                     or self.headers.get("X-Tavrin-Token", ""))
            if not hmac.compare_digest(given.encode(), token.encode()):
                self._refuse("this panel needs its token: open the address with ?token= that "
                             "it printed")
                return False
        return True

    def _same_origin(self) -> bool:
        expected = f"http://{self.headers.get('Host', '')}"
        origin = self.headers.get("Origin")
        if origin is None:
            referer = self.headers.get("Referer")
            if referer:
                parts = urlsplit(referer)
                origin = f"{parts.scheme}://{parts.netloc}"
        if origin is not None and origin == expected and self.headers.get("Host"):
            return True
        self._refuse(f"a change must come from the panel's own page (origin "
                     f"{origin or 'missing'}, expected {expected})")
        return False

    def _refuse(self, reason: str) -> None:
        # Said on stderr too: a refused request may be another site trying the meter.
        path = urlsplit(self.path).path
        say(f"refused {self.command} {path} from {self.client_address[0]}: {reason}")
        self._send_json(403, {"error": f"refused: {reason}"})

    # -- replies

    def _send(self, status: int, body: bytes, content_type: str,
              extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self._common_headers()
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _common_headers(self) -> None:
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "same-origin")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                         "form-action 'none'; base-uri 'none'")

    def _send_json(self, status: int, data: Any) -> None:
        self._send(status, json.dumps(data).encode(), "application/json")

    # -- methods

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self._allowed():
            return
        path = urlsplit(self.path).path
        if path in PAGE_FILES:
            self._send_page(path)
        elif path == "/api/state":
            self._send_json(200, self.server.state.snapshot)
        elif path == "/api/events":
            self._stream()
        elif path == "/api/csv":
            self._send_csv()
        elif path.startswith("/api/") and path[5:] in COMMANDS:
            self._send(405, b'{"error": "POST only"}', "application/json", {"Allow": "POST"})
        else:
            self._send_json(404, {"error": f"nothing at {path}"})

    do_HEAD = do_GET  # _send, _send_csv and _stream send no body for HEAD

    def do_POST(self) -> None:  # noqa: N802
        if not self._allowed() or not self._same_origin():
            return
        path = urlsplit(self.path).path
        name = path[5:] if path.startswith("/api/") else ""
        if name not in COMMANDS:
            self._send_json(404, {"error": f"nothing at {path}"})
            return
        try:
            argument = self._argument(COMMANDS[name])
            result = self.server.state.submit(name, argument)
        except Refused as refusal:
            self._send_json(refusal.status, {"error": str(refusal)})
            return
        self._send_json(200, dict(result, ok=True, state=self.server.state.snapshot))

    def _argument(self, field: Optional[str]) -> Any:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise Refused(400, "a bad Content-Length") from None
        if length > MAX_BODY or length < 0:
            raise Refused(413, f"a request body of at most {MAX_BODY} bytes")
        body = self.rfile.read(length) if length else b""
        if field is None:
            return None
        try:
            data = json.loads(body or b"{}")
        except ValueError:
            raise Refused(400, "the body is not JSON") from None
        if not isinstance(data, dict) or not isinstance(data.get(field, ""), str):
            raise Refused(400, f'give {{"{field}": "..."}}')
        return data.get(field, "")

    def _send_page(self, path: str) -> None:
        name, content_type = PAGE_FILES[path]
        body = (PAGE_DIR / name).read_bytes()
        if name == "index.html":
            query = f"?token={self.server.token}" if self.server.token else ""
            body = body.replace(b"{{QUERY}}", query.encode())
        self._send(200, body, content_type)

    def _send_csv(self) -> None:
        length, pieces = self.server.state.log.download()
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Length", str(length))
        self.send_header("Content-Disposition", 'attachment; filename="tavrin-panel.csv"')
        self._common_headers()
        self.end_headers()
        while self.command != "HEAD":
            try:
                piece = next(pieces, None)
            except OSError as error:  # the file's side; the connection's is handle_error's
                # The length is promised: a short body can only end with the connection.
                say(f"the download ended early: {error}")
                self.close_connection = True
                return
            if piece is None:
                return
            self.wfile.write(piece)

    def _stream(self) -> None:
        if self.command == "HEAD":
            self._send(200, b"", "text/event-stream")
            return
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        except OSError:
            pass
        stream = self.server.hub.subscribe(self.connection)
        if stream is None:
            self._send_json(503, {"error": f"at most {MAX_STREAMS} pages at once, and each of "
                                           "them reads its stream"})
            return
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self._common_headers()
            self.end_headers()
            first = b"retry: 1000\n\n" + encode_event("state", self.server.state.snapshot)
            stream.pump(self.wfile.write, first,
                        lambda: encode_event("ping", {"time": time.time()}))
        except OSError:
            pass  # the page went away, or was dropped for not reading
        finally:
            self.server.hub.unsubscribe(stream)


# The commands a page may send, and the field of the JSON body each one takes.
COMMANDS: Dict[str, Optional[str]] = {"start": None, "stop": None, "reset": None,
                                      "range": "range", "limits": "limits", "scpi": "text",
                                      "rel": "rel", "window": "window"}


def make_server(host: str, port: int) -> PanelServer:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class Server(PanelServer):
        address_family = family

    return Server((host, port), Handler)


def address_of(server: PanelServer, host: str) -> str:
    """The address to open: the bound one, or this machine's name when bound to every one."""
    port = server.server_address[1]
    shown = host
    if host in ("0.0.0.0", "::"):
        shown = socket.gethostname()
    url = f"http://{_url_host(shown)}:{port}/"
    return url + (f"?token={server.token}" if server.token else "")


def _hosts_for(host: str, port: int) -> Tuple[str, ...]:
    """The Host headers a panel bound to a loopback host:port answers to: its own names with the
    port, and without it on port 80, where browsers leave the default port out."""
    names = {host, "localhost", "127.0.0.1", "[::1]"}
    if ":" in host:
        names.add(f"[{host}]")
    names = {name for name in names if ":" not in name or name[0] == "["}
    hosts = {f"{name}:{port}" for name in names}
    if port == 80:
        hosts |= names
    return tuple(sorted(hosts))


def guard(server: PanelServer, host: str) -> None:
    """Who the panel answers: on a loopback address only requests for its own names, on any
    other only those that carry the token it makes here."""
    server.token = None if is_loopback(host) else secrets.token_urlsafe(24)
    server.hosts = _hosts_for(host, server.server_address[1]) if is_loopback(host) else ()
