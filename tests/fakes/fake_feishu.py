#!/usr/bin/env python3
"""A stand-in for the Feishu open platform, on 127.0.0.1 only: the HTTP API and the long connection.

HTTP (paths as the real platform):

* ``POST /callback/ws/endpoint`` ``{"AppID", "AppSecret"}`` -> ``{"code": 0, "data": {"URL": "ws://.../ws?
  device_id=..&service_id=..", "ClientConfig": {...}}}``; a wrong id or secret gets ``BAD_CREDENTIALS``.
  ``endpoint_script`` holds ``(status, body)`` answers taken in order before the normal one.
* ``POST /open-apis/auth/v3/tenant_access_token/internal`` ``{"app_id", "app_secret"}`` -> a fresh token
  ``t-<n>`` valid for ``token_expire`` seconds.
* ``POST /open-apis/im/v1/messages?receive_id_type=..`` and ``POST /open-apis/im/v1/messages/<id>/reactions``:
  need ``Authorization: Bearer <token>`` for an issued, unexpired, unrevoked token, else code 99991663.

The long connection speaks pbbp2 frames (protobuf, encoded here independently of the code under test):
each client ping is recorded and answered with a pong whose payload carries the client configuration
(``ping_interval``), unless ``answer_pings`` is off; each data frame from the client is recorded as an
acknowledgement. With ``drop_after_pong`` on, every connection is cut right after its first pong (a
platform that accepts and then sends every client away). The test pushes events with ``push_event`` (optionally split over several frames, in any
order), raw bytes or text with ``send_raw``, and cuts the connection without a close handshake with ``drop``.

Command line: ``fake_feishu.py --port 0`` prints ``PORT <n>`` (the HTTP port) and serves until stdin ends.
"""

from __future__ import annotations

import argparse
import asyncio
import http.server
import itertools
import json
import threading
import time
import urllib.parse

import websockets

from fake_serving import wait_for_parent

APP_ID = "cli_test_app"
APP_SECRET = "feishu-secret-42"
SERVICE_ID = 321
BAD_CREDENTIALS = {"code": 10014, "msg": "app secret invalid"}
INVALID_TOKEN = {"code": 99991663, "msg": "Invalid access token for authorization"}


# ---- pbbp2 -------------------------------------------------------------------------------------

def _varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _field_bytes(no: int, data: bytes) -> bytes:
    return _varint(no << 3 | 2) + _varint(len(data)) + data


def _field_int(no: int, v: int) -> bytes:
    return _varint(no << 3) + _varint(v)


def encode_frame(seq_id=0, log_id=0, service=SERVICE_ID, method=1, headers=(), payload=None,
                 payload_encoding="", payload_type="", log_id_new="") -> bytes:
    out = _field_int(1, seq_id) + _field_int(2, log_id) + _field_int(3, service) + _field_int(4, method)
    for key, value in headers:
        out += _field_bytes(5, _field_bytes(1, key.encode()) + _field_bytes(2, value.encode()))
    out += _field_bytes(6, payload_encoding.encode()) + _field_bytes(7, payload_type.encode())
    if payload is not None:
        out += _field_bytes(8, payload)
    return out + _field_bytes(9, log_id_new.encode())


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    v, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        if not b & 0x80:
            return v, pos
        shift += 7


def _fields(data: bytes):
    pos = 0
    while pos < len(data):
        tag, pos = _read_varint(data, pos)
        no, wire = tag >> 3, tag & 7
        if wire == 0:
            v, pos = _read_varint(data, pos)
        elif wire == 2:
            n, pos = _read_varint(data, pos)
            v, pos = data[pos:pos + n], pos + n
            if len(v) != n:
                raise ValueError("truncated")
        else:
            raise ValueError(f"wire type {wire}")
        yield no, v


def decode_frame(data: bytes) -> dict:
    f = {"seq_id": 0, "log_id": 0, "service": 0, "method": 0, "headers": [], "payload": None}
    for no, v in _fields(data):
        if no in (1, 2, 3, 4):
            if no in (3, 4) and v >= 1 << 31:
                v -= 1 << 64
            f[("seq_id", "log_id", "service", "method")[no - 1]] = v
        elif no == 5:
            h = dict(_fields(v))
            f["headers"].append((h[1].decode(), h[2].decode()))
        elif no == 8:
            f["payload"] = v
    return f


def header(frame: dict, key: str):
    return next((v for k, v in frame["headers"] if k == key), None)


def message_event(message_id: str, text: str | None = None, *, chat_type="p2p", chat_id="oc_chat",
                  open_id="ou_alice", sender_type="user", message_type="text", content=None,
                  event_id=None) -> dict:
    if content is None:
        content = json.dumps({"text": text}, ensure_ascii=False)
    return {
        "schema": "2.0",
        "header": {"event_id": event_id or "ev-" + message_id, "event_type": "im.message.receive_v1",
                   "create_time": str(int(time.time() * 1000)), "token": "", "app_id": APP_ID,
                   "tenant_key": "tk"},
        "event": {
            "sender": {"sender_id": {"open_id": open_id, "union_id": "on_x", "user_id": None},
                       "sender_type": sender_type, "tenant_key": "tk"},
            "message": {"message_id": message_id, "root_id": "", "parent_id": "",
                        "create_time": str(int(time.time() * 1000)), "chat_id": chat_id, "chat_type": chat_type,
                        "message_type": message_type, "content": content, "mentions": []},
        },
    }


# ---- the fake ------------------------------------------------------------------------------------

class Connection:
    def __init__(self, ws, query: dict):
        self.ws = ws
        self.query = query
        self.closed = threading.Event()


class FakeFeishu:
    def __init__(self, token_expire: int = 7200, ping_interval: int = 120):
        self.token_expire = token_expire
        self.ping_interval = ping_interval
        self.answer_pings = True  # False: pings go unanswered (a connection that died silently)
        self.drop_after_pong = False  # True: each connection is cut once its first ping is answered
        self.cond = threading.Condition()
        self.requests: list[dict] = []      # every HTTP request: {"method", "path", "query", "headers", "body", "time"}
        self.endpoint_script: list[tuple[int, dict]] = []
        self.tokens: dict[str, dict] = {}   # token -> {"issued", "expires", "revoked"}
        self.rejected: list[dict] = []      # API calls refused for their token
        self.connections: list[Connection] = []
        self.pings: list[dict] = []         # decoded ping frames, with "time"
        self.acks: list[dict] = []          # decoded data frames from the client, payload parsed
        self.frames_from_client: list[dict] = []
        self._seq = itertools.count(1)
        self._token_no = itertools.count(1)
        self._reply_no = itertools.count(1)

        fake = self

        class Handler(_Handler):
            owner = fake

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}"

        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("fake Feishu WebSocket did not start")

    # -- WebSocket side ----------------------------------------------------------------------
    def _serve(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self) -> None:
        self._stop = asyncio.Event()
        server = await websockets.serve(self._handler, "127.0.0.1", 0, max_size=None, ping_interval=None)
        self.ws_port = server.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop.wait()
        server.close()
        for conn in self.connections:
            conn.ws.transport.abort()
        await server.wait_closed()

    async def _handler(self, ws, path) -> None:
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query))
        conn = Connection(ws, query)
        with self.cond:
            self.connections.append(conn)
            self.cond.notify_all()
        try:
            async for message in ws:
                if isinstance(message, str):
                    continue
                frame = decode_frame(message)
                frame["time"] = time.monotonic()
                with self.cond:
                    self.frames_from_client.append(frame)
                    if frame["method"] == 0 and header(frame, "type") == "ping":
                        self.pings.append(frame)
                    elif frame["method"] == 1:
                        frame["payload"] = json.loads(frame["payload"])
                        self.acks.append(frame)
                    self.cond.notify_all()
                if frame["method"] == 0 and header(frame, "type") == "ping" and self.answer_pings:
                    config = {"PingInterval": self.ping_interval, "ReconnectCount": -1,
                              "ReconnectInterval": 120, "ReconnectNonce": 30}
                    await ws.send(encode_frame(method=0, headers=[("type", "pong")],
                                               payload=json.dumps(config).encode()))
                    if self.drop_after_pong:
                        ws.transport.abort()
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed.set()
            with self.cond:
                self.cond.notify_all()

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    # -- the test's side -----------------------------------------------------------------------
    def close(self) -> None:
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)
        self.http.shutdown()
        self.http.server_close()

    def wait(self, what: str, predicate, timeout: float = 20):
        """Waits until predicate() (called under the lock) is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake Feishu: {what} not seen in {timeout} s")
                self.cond.wait(min(left, 0.2))

    def calls(self, path_prefix: str) -> list[dict]:
        with self.cond:
            return [r for r in self.requests if r["path"].startswith(path_prefix)]

    def wait_calls(self, path_prefix: str, count: int, timeout: float = 20) -> list[dict]:
        return self.wait(f"{count} call(s) to {path_prefix}",
                         lambda: (found := [r for r in self.requests if r["path"].startswith(path_prefix)])
                         and len(found) >= count and found, timeout)

    def sent_messages(self, count: int) -> list[dict]:
        """The first `count` send-message calls, once they have all arrived."""
        return self.wait(f"{count} sent message(s)",
                         lambda: (found := [r for r in self.requests if r["path"] == "/open-apis/im/v1/messages"])
                         and len(found) >= count and found[:count])

    def reactions(self) -> list[dict]:
        with self.cond:
            return [r for r in self.requests if r["path"].endswith("/reactions")]

    def wait_connection(self, count: int = 1, timeout: float = 20) -> Connection:
        return self.wait(f"connection {count}", lambda: len(self.connections) >= count and self.connections[count - 1],
                         timeout)

    @property
    def current(self) -> Connection:
        with self.cond:
            return self.connections[-1]

    def push_event(self, event: dict, parts: int = 1, order=None, conn: Connection | None = None) -> int:
        """Sends the event as `parts` data frames (in `order` of their seq numbers); returns its SeqID."""
        conn = conn or self.current
        payload = json.dumps(event, ensure_ascii=False).encode()
        size = -(-len(payload) // parts)
        pieces = [payload[i * size:(i + 1) * size] for i in range(parts)]
        seq_id = next(self._seq)
        message_id = "push-" + str(seq_id)
        for i in order if order is not None else range(parts):
            frame = encode_frame(seq_id=seq_id, log_id=seq_id * 10, method=1, payload=pieces[i],
                                 headers=[("type", "event"), ("message_id", message_id), ("sum", str(parts)),
                                          ("seq", str(i)), ("trace_id", "tr-" + str(seq_id)),
                                          ("timestamp", str(int(time.time() * 1000)))])
            self._run(conn.ws.send(frame))
        return seq_id

    def send_raw(self, data, conn: Connection | None = None) -> None:
        conn = conn or self.current
        self._run(conn.ws.send(data))

    def drop(self, conn: Connection | None = None) -> None:
        conn = conn or self.current
        self._loop.call_soon_threadsafe(conn.ws.transport.abort)
        if not conn.closed.wait(10):
            raise AssertionError("connection did not end")

    def revoke_tokens(self) -> None:
        with self.cond:
            for t in self.tokens.values():
                t["revoked"] = True

    def ack_for(self, seq_id: int, timeout: float = 20) -> dict:
        return self.wait(f"acknowledgement of frame {seq_id}",
                         lambda: next((a for a in self.acks if a["seq_id"] == seq_id), None), timeout)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner: FakeFeishu

    def log_message(self, format, *args):
        pass

    def _json(self, status: int, value: dict, headers=()) -> None:
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, v in headers:
            self.send_header(name, v)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self) -> None:
        fake = self.owner
        parts = urllib.parse.urlsplit(self.path)
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        record = {"method": "POST", "path": parts.path, "query": dict(urllib.parse.parse_qsl(parts.query)),
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body, "time": time.monotonic()}
        with fake.cond:
            fake.requests.append(record)
            fake.cond.notify_all()
        path = parts.path
        if path == "/callback/ws/endpoint":
            with fake.cond:
                scripted = fake.endpoint_script.pop(0) if fake.endpoint_script else None
            if scripted:
                return self._json(*scripted)
            if not isinstance(body, dict) or body.get("AppID") != APP_ID or body.get("AppSecret") != APP_SECRET:
                return self._json(200, BAD_CREDENTIALS)
            n = len(fake.connections) + 1
            url = f"ws://127.0.0.1:{fake.ws_port}/ws?device_id=dev-{n}&service_id={SERVICE_ID}&access_key=ak"
            config = {"ReconnectCount": -1, "ReconnectInterval": 120, "ReconnectNonce": 30,
                      "PingInterval": fake.ping_interval}
            return self._json(200, {"code": 0, "msg": "ok", "data": {"URL": url, "ClientConfig": config}})
        if path == "/open-apis/auth/v3/tenant_access_token/internal":
            if not isinstance(body, dict) or body.get("app_id") != APP_ID or body.get("app_secret") != APP_SECRET:
                return self._json(200, BAD_CREDENTIALS)
            token = f"t-{next(fake._token_no)}"
            now = time.monotonic()
            with fake.cond:
                fake.tokens[token] = {"issued": now, "expires": now + fake.token_expire, "revoked": False}
            return self._json(200, {"code": 0, "msg": "ok", "tenant_access_token": token,
                                    "expire": fake.token_expire})
        if path.startswith("/open-apis/im/v1/messages"):
            auth = self.headers.get("Authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            with fake.cond:
                t = fake.tokens.get(token)
                ok = t is not None and not t["revoked"] and time.monotonic() < t["expires"]
                if not ok:
                    fake.rejected.append(record)
            if not ok:
                return self._json(200, INVALID_TOKEN)
            if path.endswith("/reactions"):
                return self._json(200, {"code": 0, "msg": "success",
                                        "data": {"reaction_id": "r-1", "reaction_type": {"emoji_type": "THUMBSUP"}}})
            return self._json(200, {"code": 0, "msg": "success",
                                    "data": {"message_id": f"om_reply_{next(fake._reply_no)}"}},
                              headers=[("X-Tt-Logid", "log-123")])
        self._json(404, {"code": 404, "msg": "not found"})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="accepted for symmetry with the other fakes; "
                        "the ports are always chosen by the system")
    parser.parse_args()
    fake = FakeFeishu()
    print(f"PORT {fake.http.server_address[1]}", flush=True)
    wait_for_parent()
    fake.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
