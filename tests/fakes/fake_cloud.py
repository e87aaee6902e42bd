#!/usr/bin/env python3
"""A stand-in for the maker's cloud API (everything except chat completions, see fake_llm.py).

Answers ``POST /api/activity/report`` (and any other path) from per-path queues of scripted replies;
without a scripted reply a path answers ``{"success": true}``. Every request outside ``/_control/`` is
recorded.

Control over HTTP:

* ``POST /_control/script``   body ``{"path": "/api/activity/report", "replies": [reply, ...]}``
                              reply members: status (default 200), body (JSON value) or raw_body (text), delay
* ``POST /_control/reset``    forget replies and recorded requests
* ``GET  /_control/requests`` -> ``[{"method", "path", "headers": {lower-case: value}, "body"}]``

Command line: ``fake_cloud.py --port 0`` prints ``PORT <n>`` once listening and serves until stdin
reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import http.server
import json
import sys
import threading
import time

from fake_serving import serve_http


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.replies: dict[str, list[dict]] = {}
        self.requests: list[dict] = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, payload: bytes, content_type="application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _json(self, status: int, value) -> None:
        self._send(status, json.dumps(value, ensure_ascii=False).encode())

    def _handle(self) -> None:
        raw = self._body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self._control(path, raw)
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        with self.state.lock:
            self.state.requests.append(
                {
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body,
                }
            )
            queue = self.state.replies.get(path) or []
            reply = queue.pop(0) if queue else {}
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        status = int(reply.get("status", 200))
        if "raw_body" in reply:
            return self._send(status, str(reply["raw_body"]).encode(), "text/plain")
        self._json(status, reply.get("body", {"success": True}))

    def _control(self, path: str, raw: bytes) -> None:
        if path == "/_control/script":
            plan = json.loads(raw or b"{}")
            with self.state.lock:
                self.state.replies.setdefault(plan["path"], []).extend(plan.get("replies", []))
            return self._json(200, {"ok": True})
        if path == "/_control/reset":
            with self.state.lock:
                self.state.replies.clear()
                self.state.requests.clear()
            return self._json(200, {"ok": True})
        if path == "/_control/requests":
            with self.state.lock:
                return self._json(200, list(self.state.requests))
        self._json(404, {"error": "unknown control path"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake cloud API for tests.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State()  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
