#!/usr/bin/env python3
"""Release downloads with published digests, and a skill store: the peers of the lark-cli installer
and of the desktop's skill installation.

``GET /<path>`` answers the file ``<root>/<path>`` (404 when missing). Query options of a GET:

* ``nolength=1``       the body without Content-Length, ended by closing the connection
* ``drip=S``           the body in pieces of 1 KiB, one every S seconds

``POST /api/skills/<name>/install`` (the store's install notice) answers ``{"ok": true}``.
Every request outside ``/_control/`` is recorded.

Control over HTTP:

* ``POST /_control/archive``  body ``{"path", "format": "zip" | "tar.gz", "entries": [entry, ...],
                              "digest": "right" | "wrong" | "other" | "none"}`` builds the archive
                              at ``<root>/<path>`` and, unless ``digest`` is "none", adds its line to
                              ``checksums.txt`` in the same directory ("wrong": a digest of other
                              bytes; "other": the line names another file). An entry: ``{"name", "data"}`` for a file (``"mode"`` optional,
                              ``"zeros": N`` for N zero bytes instead of data, written in pieces),
                              ``{"name", "symlink": target}``, ``{"name", "dir": true}``. Entry names
                              are written as given (``../x`` and ``/x`` included). Answers
                              ``{"sha256", "size"}``.
* ``POST /_control/fail``     body ``{"status": N, "delay": S}``: from now on every GET outside
                              ``/_control/`` is answered with status N after S seconds (``{}`` ends it)
* ``GET  /_control/requests`` -> ``[{"method", "path", "query", "start", "end"}]`` (the fake's
                              monotonic clock; ``end`` is null while the answer is being sent)
* ``GET  /_control/in_flight`` -> ``{"now": n, "most": n}``: GETs being answered at once

Command line: ``fake_release_store.py --port 0 --root DIR`` prints ``PORT <n>`` once listening and
serves until stdin reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import hashlib
import http.server
import io
import json
import os
import pathlib
import tarfile
import threading
import time
import urllib.parse
import zipfile

from fake_serving import serve_http


class State:
    def __init__(self, root: pathlib.Path):
        self.root = root.resolve()
        self.lock = threading.Lock()
        self.requests: list[dict] = []
        self.fail: dict = {}
        self.in_flight = 0
        self.most_in_flight = 0


def _zip(path: pathlib.Path, entries: list[dict]) -> None:
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for e in entries:
            if "symlink" in e:
                info = zipfile.ZipInfo(e["name"])
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
                zf.writestr(info, e["symlink"])
            elif e.get("dir"):
                zf.writestr(zipfile.ZipInfo(e["name"].rstrip("/") + "/"), b"")
            elif "zeros" in e:
                info = zipfile.ZipInfo(e["name"])
                info.compress_type = zipfile.ZIP_DEFLATED
                with zf.open(info, "w", force_zip64=True) as out:
                    left = int(e["zeros"])
                    block = bytes(1 << 20)
                    while left > 0:
                        n = min(left, len(block))
                        out.write(block[:n])
                        left -= n
            else:
                info = zipfile.ZipInfo(e["name"])
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = 3
                info.external_attr = (0o100000 | int(e.get("mode", 0o644))) << 16
                zf.writestr(info, e.get("data", "").encode())


def _tar(path: pathlib.Path, entries: list[dict]) -> None:
    with tarfile.open(path, "w:gz") as tf:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1700000000
            if "symlink" in e:
                info.type = tarfile.SYMTYPE
                info.linkname = e["symlink"]
                tf.addfile(info)
            elif e.get("dir"):
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tf.addfile(info)
            else:
                data = e.get("data", "").encode()
                info.size = len(data)
                info.mode = int(e.get("mode", 0o644))
                tf.addfile(info, io.BytesIO(data))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _json(self, status: int, value) -> None:
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _record(self, url) -> dict:
        record = {"method": self.command, "path": url.path, "query": url.query, "start": time.monotonic(), "end": None}
        with self.state.lock:
            self.state.requests.append(record)
        return record

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control/requests":
            with self.state.lock:
                return self._json(200, [dict(r) for r in self.state.requests])
        if url.path == "/_control/in_flight":
            with self.state.lock:
                return self._json(200, {"now": self.state.in_flight, "most": self.state.most_in_flight})
        record = self._record(url)
        with self.state.lock:
            self.state.in_flight += 1
            self.state.most_in_flight = max(self.state.most_in_flight, self.state.in_flight)
            fail = dict(self.state.fail)
        try:
            if fail:
                time.sleep(float(fail.get("delay", 0)))
                return self._json(int(fail.get("status", 503)), {"error": "unavailable"})
            return self._answer_file(url)
        finally:
            with self.state.lock:
                self.state.in_flight -= 1
                record["end"] = time.monotonic()

    def _answer_file(self, url) -> None:
        query = dict(urllib.parse.parse_qsl(url.query))
        target = (self.state.root / urllib.parse.unquote(url.path).lstrip("/")).resolve()
        if self.state.root not in target.parents or not target.is_file():
            return self._json(404, {"error": "not found"})
        data = target.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if query.get("nolength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        drip = float(query.get("drip", 0))
        if not drip:
            self.wfile.write(data)
            return
        for i in range(0, len(data), 1024):
            self.wfile.write(data[i:i + 1024])
            self.wfile.flush()
            time.sleep(drip)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        if url.path == "/_control/fail":
            with self.state.lock:
                self.state.fail = json.loads(body) if body else {}
            return self._json(200, self.state.fail)
        if url.path == "/_control/archive":
            plan = json.loads(body)
            path = self.state.root / plan["path"]
            path.parent.mkdir(parents=True, exist_ok=True)
            (_zip if plan.get("format", "zip") == "zip" else _tar)(path, plan["entries"])
            digest = hashlib.sha256(path.read_bytes()).hexdigest()
            mode = plan.get("digest", "right")
            if mode != "none":
                published = hashlib.sha256(b"other bytes").hexdigest() if mode == "wrong" else digest
                listed = path.name + ".other" if mode == "other" else path.name
                sums = path.parent / "checksums.txt"
                with open(sums, "a") as f:
                    f.write(f"{published}  {listed}\n")
            return self._json(200, {"sha256": digest, "size": path.stat().st_size})
        self._record(url)
        if url.path.startswith("/api/skills/") and url.path.endswith("/install"):
            return self._json(200, {"ok": True})
        return self._json(404, {"error": "not found"})


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    root.mkdir(parents=True, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(root)  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    raise SystemExit(main())
