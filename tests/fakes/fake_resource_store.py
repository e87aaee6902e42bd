#!/usr/bin/env python3
"""A download store for the resource manager's tests: serves the files of a directory over HTTP.

``GET`` and ``HEAD`` of ``/<path>`` answer the file ``<root>/<path>`` with its Content-Length; a
``Range: bytes=a-`` / ``bytes=a-b`` header is honoured with 206 and Content-Range (416 past the end).
Missing files answer 404. Every request outside ``/_control/`` is recorded.

Control over HTTP:

* ``POST /_control/zip``      body ``{"path": "resources/x.zip", "entries": {name: content}}`` builds a
                              ZIP archive (stored, not compressed) at ``<root>/<path>``; a content of
                              ``"random:N"`` is N random bytes. Answers ``{"sha256", "size"}``.
* ``POST /_control/behave``   body with any of: ``cut_after`` (bytes of a body after which the
                              connection is closed; null to stop), ``ignore_range`` (answer 200 with
                              the whole file), ``throttle`` (``{"chunk": bytes, "interval": seconds}``)
* ``GET  /_control/requests`` -> ``[{"method", "path", "range", "complete"}]``: range null when absent;
                              complete true once a GET body was sent whole, false when the
                              client hung up or the connection was cut, null before either

Command line: ``fake_resource_store.py --port 0 --root DIR`` prints ``PORT <n>`` once listening and
serves until stdin reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import hashlib
import http.server
import json
import os
import pathlib
import re
import socket
import sys
import threading
import time
import zipfile

from fake_serving import serve_http


class State:
    def __init__(self, root: pathlib.Path):
        self.root = root.resolve()
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.cut_after: int | None = None
        self.ignore_range = False
        self.throttle: dict | None = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _json(self, status: int, value) -> None:
        payload = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _empty(self, status: int, headers=()) -> None:
        self.send_response(status)
        self.send_header("Content-Length", "0")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def _handle(self) -> None:
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self._control(path, self._body())
        self._body()
        record = {"method": self.command, "path": path, "range": self.headers.get("Range"), "complete": None}
        with self.state.lock:
            self.state.requests.append(record)
            cut_after = self.state.cut_after
            ignore_range = self.state.ignore_range
            throttle = self.state.throttle

        file = (self.state.root / path.lstrip("/")).resolve()
        if self.state.root not in file.parents or not file.is_file():
            return self._json(404, {"error": "not found"})
        size = file.stat().st_size
        first, last, status = 0, size - 1, 200
        wanted = self.headers.get("Range")
        if wanted and not ignore_range:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
            if not m:
                return self._empty(400)
            first = int(m.group(1))
            last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            if first >= size:
                return self._empty(416, [("Content-Range", f"bytes */{size}")])
            status = 206

        self.send_response(status)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        if self.command == "HEAD":
            return
        complete = self._send_file(file, first, last - first + 1, cut_after, throttle)
        with self.state.lock:
            record["complete"] = complete

    def _send_file(self, file, offset, length, cut_after, throttle) -> bool:
        chunk = int(throttle["chunk"]) if throttle else 65536
        interval = float(throttle["interval"]) if throttle else 0.0
        sent = 0
        try:
            with open(file, "rb") as f:
                f.seek(offset)
                while sent < length:
                    n = min(chunk, length - sent)
                    if cut_after is not None:
                        n = min(n, cut_after - sent)
                        if n <= 0:
                            # A connection lost mid-body: the client sees fewer bytes than announced.
                            self.wfile.flush()
                            self.close_connection = True
                            self.connection.shutdown(socket.SHUT_RDWR)
                            return False
                    data = f.read(n)
                    self.wfile.write(data)
                    sent += len(data)
                    if interval:
                        self.wfile.flush()
                        time.sleep(interval)
        except OSError:  # the client hung up (a cancelled download)
            self.close_connection = True
            return False
        return True

    def _control(self, path: str, raw: bytes) -> None:
        body = json.loads(raw) if raw else {}
        if path == "/_control/zip":
            target = (self.state.root / body["path"]).resolve()
            target.parent.mkdir(parents=True, exist_ok=True)
            with zipfile.ZipFile(target, "w", zipfile.ZIP_STORED) as z:
                for name, content in body.get("entries", {}).items():
                    data = (os.urandom(int(content[len("random:"):])) if content.startswith("random:")
                            else content.encode())
                    z.writestr(name, data)
            data = target.read_bytes()
            return self._json(200, {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        if path == "/_control/behave":
            with self.state.lock:
                if "cut_after" in body:
                    self.state.cut_after = body["cut_after"]
                if "ignore_range" in body:
                    self.state.ignore_range = bool(body["ignore_range"])
                if "throttle" in body:
                    self.state.throttle = body["throttle"]
            return self._json(200, {"ok": True})
        if path == "/_control/requests":
            with self.state.lock:
                return self._json(200, list(self.state.requests))
        self._json(404, {"error": "unknown control path"})

    do_GET = do_POST = do_HEAD = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up are part of the tests; anything else is worth a traceback.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake resource store for tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    args = parser.parse_args(argv)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(pathlib.Path(args.root))  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
