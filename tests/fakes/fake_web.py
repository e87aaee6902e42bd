#!/usr/bin/env python3
"""A small web site for the fetch tests, on 127.0.0.1: pages shaped like real sites and the ways
real servers misbehave.

Routes:
  /page/<file>        a page from tests/unit/html/pages, as text/html without a charset (the page's
                      own <meta> names it)
  /api/items          JSON with non-ASCII text, application/json; charset=utf-8
  /plain              plain text, text/plain; charset=utf-8
  /repeat?n=N&c=C     N times the character C as plain text
  /doctype-octets     an HTML document served as application/octet-stream
  /invalid-utf8       an HTML page whose text holds bytes that are not UTF-8, charset=utf-8 declared
  /deep?n=N           an article paragraph inside N nested <div>s
  /redirect/<n>       302 to /redirect/<n-1>; /redirect/0 answers "arrived" as plain text
  /loop               302 to itself
  /status/<code>      answers <code>
  /slow?delay=S       answers after S seconds
  /huge?declared=0|1  100 MB of text, with or without a Content-Length, until the client hangs up
  /requests           JSON list of {"path", "user_agent"} for every request so far

Command line: ``fake_web.py --port 0`` prints ``PORT <n>`` once listening and serves until stdin
reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import http.server
import json
import pathlib
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from fake_serving import serve_http

PAGES = pathlib.Path(__file__).resolve().parents[1] / "unit" / "html" / "pages"

_requests: list[dict] = []
_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _huge(self, declared: bool):
        total = 100 << 20
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if declared:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"x" * 65536
        sent = 0
        try:
            while sent < total:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        parts = urlsplit(self.path)
        path = parts.path
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        with _lock:
            _requests.append({"path": self.path, "user_agent": self.headers.get("User-Agent")})
        if path.startswith("/page/"):
            file = PAGES / path[len("/page/"):]
            if not file.is_file():
                return self._send(404, b"no such page")
            return self._send(200, file.read_bytes(), "text/html")
        if path == "/api/items":
            body = {"items": [{"id": 1, "name": "茶"}, {"id": 2, "name": "café"}], "total": 2}
            return self._send(200, json.dumps(body, ensure_ascii=False).encode(), "application/json; charset=utf-8")
        if path == "/plain":
            return self._send(200, "line one\n  line two, 第二行\n".encode())
        if path == "/repeat":
            return self._send(200, (query.get("c", "a") * int(query.get("n", "10"))).encode())
        if path == "/doctype-octets":
            page = b"<!DOCTYPE html><html><head><title>Octets</title></head><body><p>Served with the wrong type, still a page.</p></body></html>"
            return self._send(200, page, "application/octet-stream")
        if path == "/invalid-utf8":
            page = b"<html><head><title>Broken</title></head><body><p>Before \xff\xfe\xc3( after, a paragraph of text that is long enough.</p></body></html>"
            return self._send(200, page, "text/html; charset=utf-8")
        if path == "/deep":
            n = int(query.get("n", "100000"))
            page = b"<html><body>" + b"<div>" * n + b"<p>Deep inside, the article text is still here, readable.</p>" + b"</div>" * n + b"</body></html>"
            return self._send(200, page, "text/html")
        if path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n <= 0:
                return self._send(200, b"arrived")
            return self._send(302, b"", headers=[("Location", f"/redirect/{n - 1}")])
        if path == "/loop":
            return self._send(302, b"", headers=[("Location", "/loop")])
        if path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            return self._send(code, f"status {code}".encode())
        if path == "/slow":
            time.sleep(float(query.get("delay", "5")))
            return self._send(200, b"slow")
        if path == "/huge":
            return self._huge(query.get("declared", "0") == "1")
        if path == "/requests":
            with _lock:
                return self._send(200, json.dumps(_requests).encode(), "application/json")
        self._send(404, b"not found")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake web site for fetch tests.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
