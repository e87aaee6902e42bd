#!/usr/bin/env python3
"""A stand-in for two web search APIs on one port, answering as their documentation describes.

* SearXNG: ``GET /search?q=...&format=json`` -> ``{"query", "number_of_results", "results": [{"url",
  "title", "content", "engine", "engines", "score", "category"}], "answers", "suggestions", ...}``. Like an
  instance whose settings do not enable the json format, ``format`` other than json answers 403 with an
  HTML page.
* Brave Search: ``GET /res/v1/web/search?q=...&count=N`` with ``X-Subscription-Token`` -> ``{"type":
  "search", "query": {"original"}, "web": {"type": "search", "results": [{"title", "url", "description",
  "profile": {"name"}, "meta_url": {"hostname"}}]}}``. A missing or wrong token answers 401; a count above 20
  answers 422; over the plan's rate 429 (both with Brave's error object).

The results are made from the query: ``n`` (a number in the query, "results:N") results, default 25.
``rate-limit`` in the query answers 429; ``slow`` waits 3 s first.

Control: ``GET /_control/requests`` -> ``[{"method", "path", "query": {name: value}, "headers"}]``.
Command line: ``fake_search.py --port 0 [--brave-key KEY]`` prints ``PORT <n>`` once listening.
"""

from __future__ import annotations

import argparse
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

from fake_serving import serve_http


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def _send(self, status: int, payload: bytes, content_type="application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _json(self, status: int, value) -> None:
        self._send(status, json.dumps(value, ensure_ascii=False).encode())

    def do_GET(self) -> None:
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        if url.path == "/_control/requests":
            with self.server.lock:  # type: ignore[attr-defined]
                return self._json(200, list(self.server.requests))  # type: ignore[attr-defined]
        with self.server.lock:  # type: ignore[attr-defined]
            self.server.requests.append(  # type: ignore[attr-defined]
                {
                    "method": self.command,
                    "path": url.path,
                    "query": query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                }
            )
        q = query.get("q", "")
        if "slow" in q:
            time.sleep(3)
        match = re.search(r"results:(\d+)", q)
        n = int(match.group(1)) if match else 25
        if url.path == "/search":
            return self._searxng(q, query, n)
        if url.path == "/res/v1/web/search":
            return self._brave(q, query, n)
        self._send(404, b"<html><body>Not Found</body></html>", "text/html")

    def _searxng(self, q: str, query: dict, n: int) -> None:
        if query.get("format") != "json":
            return self._send(403, b"<html><body>403 Forbidden</body></html>", "text/html")
        results = [
            {
                "url": f"https://example.org/{i}",
                "title": f"{q} result {i}",
                "content": f"About {q}, part {i}.",
                "engine": "duckduckgo",
                "engines": ["duckduckgo", "wikipedia"],
                "score": 1.0 / i,
                "category": "general",
            }
            for i in range(1, n + 1)
        ]
        self._json(
            200,
            {
                "query": q,
                "number_of_results": 0,
                "results": results,
                "answers": [],
                "corrections": [],
                "infoboxes": [],
                "suggestions": [],
                "unresponsive_engines": [],
            },
        )

    def _brave_error(self, status: int, code: str, detail: str) -> None:
        self._json(
            status,
            {"type": "ErrorResponse", "error": {"id": "0", "status": status, "code": code, "detail": detail}},
        )

    def _brave(self, q: str, query: dict, n: int) -> None:
        if self.headers.get("X-Subscription-Token") != self.server.brave_key:  # type: ignore[attr-defined]
            return self._brave_error(401, "SUBSCRIPTION_TOKEN_INVALID", "The provided subscription token is invalid.")
        if "rate-limit" in q:
            return self._brave_error(429, "RATE_LIMITED", "Request rate limit exceeded for plan.")
        count = int(query.get("count", "20"))
        if count > 20:
            return self._brave_error(422, "VALIDATION", "Unable to validate request parameter(s).")
        results = [
            {
                "title": f"{q} page {i}",
                "url": f"https://brave.example/{i}",
                "description": f"<strong>{q}</strong> described, {i}.",
                "profile": {"name": f"Site {i}", "url": f"https://brave.example/{i}"},
                "meta_url": {"hostname": "brave.example"},
            }
            for i in range(1, min(count, n) + 1)
        ]
        self._json(
            200,
            {"type": "search", "query": {"original": q}, "web": {"type": "search", "results": results}},
        )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake SearXNG and Brave Search APIs for tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--brave-key", default="brave-key")
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()  # type: ignore[attr-defined]
    server.requests = []  # type: ignore[attr-defined]
    server.brave_key = args.brave_key  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
