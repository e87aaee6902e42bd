#!/usr/bin/env python3
"""A small MCP server over HTTP on 127.0.0.1, for tests of the MCP client's HTTP transports.

Usage: fake_mcp_http.py [--port P] [--legacy] [--record FILE]
Prints the port it listens on as its first line, then serves at /mcp until killed. Started again
with the same --port it comes back where it was, with none of its sessions.

Streamable HTTP (default): every message is a POST to /mcp. initialize hands out an Mcp-Session-Id
that every later request must carry (an unknown one is answered 404, a missing one 400); GET is
answered 405 (no server stream); DELETE ends the session. Answers are JSON, except for the tool
"progress", whose answer is an event stream: two notifications/progress for the call's
progressToken, then the answer, then the stream is held open (": waiting" comments) until the
client hangs up.

--legacy: the older HTTP+SSE transport. POST /mcp is refused with 405; GET /mcp opens an event
stream whose first event, `endpoint`, names /messages?session=<id>; messages POSTed there are
answered 202 and their answers sent on that stream.

Tools: "echo" {text} -> "echo: <text>", "progress" (see above).

--record FILE appends every message taken (one JSON line each; not those refused for their session), "pid <n>" at start and
"hung up <id>" when a client hung up on a held answer stream.
"""

import argparse
import json
import os
import queue
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

args = None
record_lock = threading.Lock()
sessions = {}  # id -> queue of messages for the legacy stream (None for Streamable HTTP)
sessions_lock = threading.Lock()

TOOLS = [
    {"name": "echo", "description": "Echoes text.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "progress", "description": "Reports progress, answers, keeps the stream open.",
     "inputSchema": {"type": "object", "properties": {}}},
]


def record(entry):
    if args.record:
        with record_lock, open(args.record, "a") as f:
            f.write((entry if isinstance(entry, str) else json.dumps(entry)) + "\n")


def answer_for(msg):
    """The answer to a request (None for a notification or a response)."""
    method, id_ = msg.get("method"), msg.get("id")
    if method is None or id_ is None:
        return None
    if method == "initialize":
        result = {"protocolVersion": msg["params"]["protocolVersion"] if not args.legacy else "2024-11-05",
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "fake-http", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        params = msg.get("params") or {}
        text = "echo: " + str((params.get("arguments") or {}).get("text"))
        if params.get("name") == "progress":
            text = "progress done"
        result = {"content": [{"type": "text", "text": text}]}
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": id_, "error": {"code": -32601, "message": f"Method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": id_, "result": result}


def event(data, name=None):
    return ((f"event: {name}\n" if name else "") + f"data: {data}\n\n").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def _reply(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _stream_start(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def _message(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            return json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return None

    def do_GET(self):
        if urlsplit(self.path).path != "/mcp":
            return self._reply(404, b"no such path", "text/plain")
        if not args.legacy:
            return self._reply(405, b"no server stream", "text/plain", [("Allow", "POST, DELETE")])
        sid = uuid.uuid4().hex
        q = queue.Queue()
        with sessions_lock:
            sessions[sid] = q
        self._stream_start()
        try:
            self.wfile.write(event(f"/messages?session={sid}", "endpoint"))
            self.wfile.flush()
            while True:
                try:
                    msg = q.get(timeout=0.5)
                    self.wfile.write(event(json.dumps(msg), "message"))
                except queue.Empty:
                    self.wfile.write(b": waiting\n\n")
                self.wfile.flush()
        except OSError:
            pass
        finally:
            with sessions_lock:
                sessions.pop(sid, None)

    def do_POST(self):
        url = urlsplit(self.path)
        msg = self._message()
        if args.legacy:
            if url.path != "/messages":
                return self._reply(405, b"POST the endpoint named by the event stream", "text/plain")
            sid = (parse_qs(url.query).get("session") or [""])[0]
            with sessions_lock:
                q = sessions.get(sid)
            if q is None:
                return self._reply(404, b"unknown session", "text/plain")
            record(msg)
            self._reply(202)
            answer = answer_for(msg) if isinstance(msg, dict) else None
            if answer is not None:
                q.put(answer)
            return
        if url.path != "/mcp" or not isinstance(msg, dict):
            return self._reply(400, b"bad request", "text/plain")
        headers = []
        if msg.get("method") == "initialize":
            sid = uuid.uuid4().hex
            with sessions_lock:
                sessions[sid] = None
            headers.append(("Mcp-Session-Id", sid))
        else:
            sid = self.headers.get("Mcp-Session-Id")
            if not sid:
                return self._reply(400, b"missing session", "text/plain")
            with sessions_lock:
                known = sid in sessions
            if not known:
                return self._reply(404, json.dumps({"jsonrpc": "2.0", "id": None, "error": {
                    "code": -32001, "message": "Session not found"}}).encode())
        record(msg)
        answer = answer_for(msg)
        if answer is None:
            return self._reply(202)
        params = msg.get("params") or {}
        if msg.get("method") == "tools/call" and params.get("name") == "progress":
            token = (params.get("_meta") or {}).get("progressToken")
            self._stream_start()
            try:
                for step in (1, 2):
                    note = {"jsonrpc": "2.0", "method": "notifications/progress",
                            "params": {"progressToken": token, "progress": step, "total": 2}}
                    self.wfile.write(event(json.dumps(note)))
                    self.wfile.flush()
                self.wfile.write(event(json.dumps(answer)))
                self.wfile.flush()
                for _ in range(1200):  # at most a minute
                    time.sleep(0.05)
                    self.wfile.write(b": waiting\n\n")
                    self.wfile.flush()
            except OSError:
                record(f"hung up {msg.get('id')}")
            return
        self._reply(200, json.dumps(answer).encode(), headers=headers)

    def do_DELETE(self):
        with sessions_lock:
            gone = sessions.pop(self.headers.get("Mcp-Session-Id") or "", "missing")
        self._reply(404 if gone == "missing" else 200)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--legacy", action="store_true")
    p.add_argument("--record")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    record(f"pid {os.getpid()}")
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
