"""What the fake messaging platforms with a long connection share (fake_dingtalk.py, fake_qq.py): HTTP
routes on one port and a WebSocket server on another, both on 127.0.0.1 and served from threads of the
test process, so a test reads and changes the platform's state directly.

A subclass answers HTTP requests in ``route`` and speaks its protocol in ``on_connect`` / ``on_frame``.
Every request and every frame the program sends is recorded; ``GET /_control/requests`` lists the
requests (for tests in another process, which start a fake with ``serve_main``). ``mute_url`` is a WebSocket address that
accepts the TCP connection and never answers the upgrade (a server that hangs).
"""

from __future__ import annotations

import asyncio
import http
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import websockets


class Connection:
    def __init__(self, ws, path: str):
        self.ws = ws
        self.path = path
        self.query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query))
        self.frames: list = []  # what the program sent, parsed when JSON
        self.closed = False
        self.state: dict = {}


class Platform:
    def __init__(self):
        self.lock = threading.Condition()
        self.requests: list[dict] = []
        self.connections: list[Connection] = []
        self.upgrades: list[str] = []  # paths of every upgrade attempt, refused ones included
        self.mute_attempts = 0
        self._stopping = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._muted: list = []

        platform = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self, method: str):
                parts = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw.decode(errors="replace")
                if parts.path == "/_control/requests":
                    with platform.lock:
                        data = json.dumps([{k: v for k, v in r.items() if k != "time"} for r in platform.requests])
                    self._answer(200, data.encode())
                    return
                record = {"method": method, "path": parts.path, "query": dict(urllib.parse.parse_qsl(parts.query)),
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body,
                          "time": time.monotonic()}
                with platform.lock:
                    platform.requests.append(record)
                    platform.lock.notify_all()
                answer = platform.route(record)
                if answer is None:  # hang: accept and never answer
                    platform._stopping.wait()
                    return
                status, payload = answer
                self._answer(status, payload if isinstance(payload, bytes) else json.dumps(payload).encode())

            def _answer(self, status: int, data: bytes):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._serve("GET")

            def do_POST(self):
                self._serve("POST")

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that hangs up on a kept-alive connection is no news

        self._http = Server(("127.0.0.1", 0), Handler)
        self._http.daemon_threads = True
        self.http_url = f"http://127.0.0.1:{self._http.server_address[1]}"
        self.ws_port = 0
        self.mute_port = 0

    # -- to override -----------------------------------------------------------------------------
    def route(self, request: dict):
        """(status, JSON payload or bytes), or None to leave the request unanswered."""
        return 404, {"message": "no such route"}

    def accept_upgrade(self, path: str) -> bool:
        return True

    async def on_connect(self, conn: Connection) -> None:
        pass

    async def on_frame(self, conn: Connection, frame) -> None:
        pass

    # -- life cycle --------------------------------------------------------------------------------
    def start(self):
        threading.Thread(target=self._http.serve_forever, daemon=True).start()
        self._ws_thread = threading.Thread(target=self._serve_ws, daemon=True)
        self._ws_thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("fake platform did not start")
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._stop_event.set)
            self._ws_thread.join(timeout=10)
        self._http.shutdown()
        self._http.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def ws_url(self) -> str:
        return f"ws://127.0.0.1:{self.ws_port}"

    @property
    def mute_url(self) -> str:
        return f"ws://127.0.0.1:{self.mute_port}"

    def _serve_ws(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self) -> None:
        self._stop_event = asyncio.Event()
        server = await websockets.serve(self._handler, "127.0.0.1", 0, process_request=self._process_request,
                                        max_size=None, ping_interval=None)
        mute = await asyncio.start_server(self._mute, "127.0.0.1", 0)
        self.ws_port = server.sockets[0].getsockname()[1]
        self.mute_port = mute.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop_event.wait()
        server.close()
        mute.close()
        for writer in self._muted:
            writer.close()
        await server.wait_closed()
        await mute.wait_closed()

    async def _mute(self, reader, writer) -> None:
        with self.lock:
            self.mute_attempts += 1
            self.lock.notify_all()
        self._muted.append(writer)
        await self._stop_event.wait()

    async def _process_request(self, path, headers):
        with self.lock:
            self.upgrades.append(path)
            self.lock.notify_all()
        if not self.accept_upgrade(path):
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        return None

    async def _handler(self, ws, path) -> None:
        conn = Connection(ws, path)
        with self.lock:
            self.connections.append(conn)
            self.lock.notify_all()
        try:
            await self.on_connect(conn)
            async for message in ws:
                try:
                    frame = json.loads(message)
                except ValueError:
                    frame = message
                with self.lock:
                    conn.frames.append(frame)
                    self.lock.notify_all()
                await self.on_frame(conn, frame)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                conn.closed = True
                self.lock.notify_all()

    # -- the test's side ---------------------------------------------------------------------------
    def wait_for(self, predicate, what: str, timeout: float = 15):
        """Waits until ``predicate()`` (called under the lock) returns something true, and returns it."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}")
                self.lock.wait(left)

    def requests_to(self, path: str) -> list[dict]:
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def wait_requests(self, path: str, count: int, timeout: float = 15) -> list[dict]:
        return self.wait_for(lambda: (lambda found: found if len(found) >= count else None)(
            [r for r in self.requests if r["path"] == path]), f"{count} request(s) to {path}", timeout)

    def wait_connection(self, count: int = 1, timeout: float = 15) -> Connection:
        return self.wait_for(lambda: self.connections[count - 1] if len(self.connections) >= count else None,
                             f"connection {count}", timeout)

    def wait_frame(self, conn: Connection, predicate, what: str, timeout: float = 15):
        return self.wait_for(lambda: next((f for f in conn.frames if predicate(f)), None), what, timeout)

    def call(self, coro, timeout: float = 10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def send(self, conn: Connection, payload) -> None:
        text = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
        self.call(conn.ws.send(text))

    def send_oversized(self, conn: Connection, text: str) -> str:
        """Sends a frame the program is expected to refuse; returns how the connection ended ("" if open)."""
        try:
            self.send(conn, text)
        except websockets.ConnectionClosed as e:
            return str(e)
        return ""

    def drop(self, conn: Connection) -> None:
        """Cuts the connection without a close handshake."""
        async def cut():
            conn.ws.transport.abort()
        self.call(cut())

    def close(self, conn: Connection, code: int = 1000, reason: str = "") -> None:
        async def shut():
            try:
                await asyncio.wait_for(conn.ws.close(code, reason), 2)
            except Exception:
                conn.ws.transport.abort()
        self.call(shut())


def serve_main(platform: Platform) -> int:
    """Command line of a fake: starts it, prints ``PORT <http port>`` and serves until the parent lets go."""
    from fake_serving import wait_for_parent
    platform.start()
    print(f"PORT {platform._http.server_address[1]}", flush=True)
    wait_for_parent()
    platform.stop()
    return 0
