#!/usr/bin/env python3
"""A stand-in for the mobile relay service, for tests: a wss:// server on 127.0.0.1 whose certificate
comes from a throw-away test CA made with openssl in a temporary directory. The program under test
trusts it through SSL_CERT_FILE (``relay.ca_file``).

The back end connects to ``/ws?token=<login token>&source=backend``; the test plays the phone:
``send()`` writes a frame to the back end's current connection, ``expect()`` waits for a frame of a
type from it. Every connection attempt is recorded (``attempts``), refused ones included.

    with FakeRelay() as relay:
        env = {"TAVREL_RELAY_URL": relay.url, "SSL_CERT_FILE": relay.ca_file}
        conn = relay.wait_connection()
        relay.send({"type": "message", "content": "hi"})
        reply = relay.expect("message")

``refuse_tokens`` makes the upgrade fail with 401 for those tokens; ``drop()`` cuts the current
connection without a close handshake; ``mute=True`` accepts TCP and TLS and then never answers the
upgrade (a relay that hangs).
"""

from __future__ import annotations

import asyncio
import http
import json
import os
import pathlib
import queue
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

import websockets


def make_test_ca(directory: pathlib.Path) -> tuple[str, str, str]:
    """A CA and a server certificate for 127.0.0.1 and localhost; returns (ca, cert, key) paths."""
    d = pathlib.Path(directory)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=tavrel test relay CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
        "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return str(d / "ca.pem"), str(d / "server.pem"), str(d / "server.key")


class Connection:
    def __init__(self, ws, query: dict):
        self.ws = ws
        self.query = query
        self.frames: "queue.Queue[dict | str]" = queue.Queue()
        self.closed = threading.Event()
        self.seen: list = []


class FakeRelay:
    def __init__(self, mute: bool = False):
        self.mute = mute
        self.refuse_tokens: set[str] = set()
        self.attempts: list[dict] = []  # {"query": {...}, "time": monotonic, "refused": bool}
        self.connections: list[Connection] = []
        self._new = threading.Condition()
        self._tmp = tempfile.TemporaryDirectory(prefix="fake-relay-")
        self.ca_file, cert, key = make_test_ca(pathlib.Path(self._tmp.name))
        self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ssl.load_cert_chain(cert, key)
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="fake-relay", daemon=True)
        self.port = 0
        self._muted_sockets: list = []

    # -- life cycle --------------------------------------------------------------------------
    def start(self) -> "FakeRelay":
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("fake relay did not start")
        return self

    def stop(self) -> None:
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._stop_event.set)
            self._thread.join(timeout=10)
        self._tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self) -> str:
        return f"wss://127.0.0.1:{self.port}/ws"

    def _serve(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self) -> None:
        self._stop_event = asyncio.Event()
        if self.mute:
            server = await asyncio.start_server(self._muted, "127.0.0.1", 0, ssl=self._ssl)
        else:
            server = await websockets.serve(self._handler, "127.0.0.1", 0, ssl=self._ssl,
                                            process_request=self._process_request, max_size=None,
                                            ping_interval=None)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop_event.wait()
        server.close()
        for conn in self.connections:
            try:
                await asyncio.wait_for(conn.ws.close(), 1)
            except Exception:
                pass
        for writer in self._muted_sockets:
            writer.close()
        await server.wait_closed()

    async def _muted(self, reader, writer) -> None:
        self.attempts.append({"query": {}, "time": time.monotonic(), "refused": False})
        self._muted_sockets.append(writer)
        with self._new:
            self._new.notify_all()
        await self._stop_event.wait()

    async def _process_request(self, path, headers):
        parsed = urllib.parse.urlsplit(path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        refused = parsed.path != "/ws" or query.get("token") in self.refuse_tokens
        with self._new:
            self.attempts.append({"query": query, "time": time.monotonic(), "refused": refused})
            self._new.notify_all()
        if refused:
            return http.HTTPStatus.UNAUTHORIZED, [], b"invalid token\n"
        return None

    async def _handler(self, ws, path) -> None:
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query))
        conn = Connection(ws, query)
        with self._new:
            self.connections.append(conn)
            self._new.notify_all()
        try:
            async for message in ws:
                try:
                    conn.frames.put(json.loads(message))
                except ValueError:
                    conn.frames.put(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed.set()

    # -- the test's side -----------------------------------------------------------------------
    def wait_connection(self, count: int = 1, timeout: float = 15) -> Connection:
        """The `count`-th accepted connection (1-based), once it exists."""
        deadline = time.monotonic() + timeout
        with self._new:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"relay saw {len(self.connections)} connections, wanted {count}; "
                                         f"attempts: {self.attempts}")
                self._new.wait(left)
            return self.connections[count - 1]

    def wait_attempts(self, count: int, timeout: float = 15) -> list[dict]:
        deadline = time.monotonic() + timeout
        with self._new:
            while len(self.attempts) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"relay saw {len(self.attempts)} attempts, wanted {count}")
                self._new.wait(left)
            return list(self.attempts)

    @property
    def current(self) -> Connection:
        if not self.connections:
            raise AssertionError("no relay connection")
        return self.connections[-1]

    def send(self, payload, conn: Connection | None = None) -> None:
        conn = conn or self.current
        text = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
        asyncio.run_coroutine_threadsafe(conn.ws.send(text), self._loop).result(10)

    def expect(self, type_: str, timeout: float = 15, conn: Connection | None = None) -> dict:
        """The next frame of that type from the back end; other frames before it are kept in `seen`."""
        conn = conn or self.current
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {type_!r} frame from the back end; saw {conn.seen}")
            try:
                frame = conn.frames.get(timeout=left)
            except queue.Empty:
                continue
            conn.seen.append(frame)
            if isinstance(frame, dict) and frame.get("type") == type_:
                return frame

    def drop(self, conn: Connection | None = None) -> None:
        """Cuts the connection at the TCP level (no close frame), as a network failure would."""
        conn = conn or self.current

        def cut():
            transport = conn.ws.transport
            if transport is not None:
                transport.abort()

        self._loop.call_soon_threadsafe(cut)
        if not conn.closed.wait(10):
            raise AssertionError("dropped relay connection did not end")
