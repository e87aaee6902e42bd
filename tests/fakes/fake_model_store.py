#!/usr/bin/env python3
"""A stand-in for the resource store that serves the small speech model archive, on 127.0.0.1.

``GET /<layout>/vosk-model-small-cn-0.22.zip`` answers an archive whose shape the first path part
chooses, so a test points the store base address at ``http://127.0.0.1:<port>/<layout>``:

* ``exact``    a ZIP holding ``vosk-model-small-cn-0.22/`` (README, am/final.mdl, conf/model.conf)
* ``nested``   the same files under ``model-vosk-model-small-cn-0.22-full/``
* ``noname``   the same files under ``something-else/``
* ``evil``     a ZIP whose second entry is ``../escaped.txt``
* ``garbage``  200 with bytes that are no archive
* anything else: 404

``GET /_control/requests`` answers the JSON list of paths requested so far (control paths aside).

Command line: ``fake_model_store.py --port 0`` prints ``PORT <n>`` once listening and serves until
stdin reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import http.server
import io
import json
import random
import sys
import threading
import zipfile

from fake_serving import serve_http

MODEL_NAME = "vosk-model-small-cn-0.22"
README = b"Small Chinese model for tests\n"
# Stored, not compressed, so that the transfer spans many reads and the progress calls show it.
PAYLOAD = random.Random(7).randbytes(300_000)


def _zip(top: str, extra: list[tuple[str, bytes]] | None = None) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"{top}/README", README)
        for name, data in extra or []:
            z.writestr(name, data)
        z.writestr(f"{top}/am/final.mdl", PAYLOAD)
        z.writestr(f"{top}/conf/model.conf", b"--min-active=200\n")
    return buf.getvalue()


ARCHIVES = {
    "exact": _zip(MODEL_NAME),
    "nested": _zip(f"model-{MODEL_NAME}-full"),
    "noname": _zip("something-else"),
    "evil": _zip(MODEL_NAME, [("../escaped.txt", b"outside")]),
    "garbage": b"this is not an archive " * 100,
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        server = self.server
        if self.path == "/_control/requests":
            with server.lock:  # type: ignore[attr-defined]
                paths = list(server.requests)  # type: ignore[attr-defined]
            return self._send(200, json.dumps(paths).encode(), "application/json")
        with server.lock:  # type: ignore[attr-defined]
            server.requests.append(self.path)  # type: ignore[attr-defined]
        parts = self.path.strip("/").split("/")
        if len(parts) == 2 and parts[1] == f"{MODEL_NAME}.zip" and parts[0] in ARCHIVES:
            return self._send(200, ARCHIVES[parts[0]], "application/zip")
        self._send(404, b"not found", "text/plain")

    do_HEAD = do_GET


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake resource store for the speech model.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()  # type: ignore[attr-defined]
    server.requests = []  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
