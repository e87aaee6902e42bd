"""A small HTTP(S) peer for the HTTP client tests, on 127.0.0.1 only.

Usage: http_test_server.py [--tls CERT KEY]
Prints the port it listens on as its first line, then serves until killed.

Routes (any method unless said):
  /echo              JSON {"method", "path", "headers" (lower-case names), "body"}
  /status/<code>     answers <code> with body "status <code>" and headers X-Test, X-Multi (twice)
  /bytes/<n>         n bytes, byte i = i % 251; honours "Range: bytes=a-b" / "bytes=a-" with 206
  /redirect/<n>      302 to /redirect/<n-1>; /redirect/0 answers "done"
  /slow?delay=S&tag=T  answers "slow" after S seconds; if the client hangs up first, T is
                     recorded as closed
  /drip?chunks=N&interval=S&tag=T[&length=0][&kib=K]  N pieces of K KiB (1), one every S seconds
                     (0: no pause); if the client
                     hangs up first, T is recorded as closed. length=0: no Content-Length, the
                     body ends with the connection
  /closed            JSON list of the tags whose client hung up during /slow or /drip
  /drop              promises 1000 bytes, sends 10, closes the connection
"""

import json
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

_closed_tags = []
_closed_lock = threading.Lock()


def _pattern(first, last):
    return bytes(i % 251 for i in range(first, last + 1))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle on, each answer waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=(), content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if status not in (204, 304):  # answers that never have a body must not announce one
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _client_hung_up_within(self, seconds):
        conn = self.connection
        if isinstance(conn, ssl.SSLSocket):  # no peeking through TLS; nothing here needs it
            time.sleep(seconds)
            return False
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            readable, _, _ = select.select([conn], [], [], 0.02)
            if readable:
                try:
                    if conn.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
        return False

    def _handle(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        parts = url.path.strip("/").split("/")
        body = self._body()
        route = parts[0]

        if route == "echo":
            payload = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            self._send(200, json.dumps(payload).encode(), content_type="application/json")
        elif route == "status":
            code = int(parts[1])
            body = b"" if code in (204, 304) else f"status {code}".encode()
            self._send(code, body,
                       headers=[("X-Test", "one"), ("X-Multi", "a"), ("X-Multi", "b")])
        elif route == "bytes":
            size = int(parts[1])
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes="):
                first, _, last = rng[len("bytes="):].partition("-")
                first = int(first)
                last = min(int(last), size - 1) if last else size - 1
                self._send(206, _pattern(first, last), content_type="application/octet-stream",
                           headers=[("Content-Range", f"bytes {first}-{last}/{size}")])
            else:
                self._send(200, _pattern(0, size - 1), content_type="application/octet-stream")
        elif route == "redirect":
            left = int(parts[1])
            if left <= 0:
                self._send(200, b"done")
            else:
                self._send(302, b"moved", headers=[("Location", f"/redirect/{left - 1}")])
        elif route == "slow":
            if self._client_hung_up_within(float(query.get("delay", "1"))):
                with _closed_lock:
                    _closed_tags.append(query.get("tag", ""))
                self.close_connection = True
                return
            self._send(200, b"slow")
        elif route == "drip":
            chunks = int(query.get("chunks", "10"))
            piece = b"x" * int(query.get("bytes", 1024 * int(query.get("kib", "1"))))
            interval = float(query.get("interval", "0.05"))
            self.send_response(200)
            if query.get("length", "1") == "1":
                self.send_header("Content-Length", str(chunks * len(piece)))
            else:  # the body ends when the connection does
                self.close_connection = True
            self.end_headers()
            try:
                for _ in range(chunks):
                    self.wfile.write(piece)
                    if interval > 0:
                        time.sleep(interval)
            except OSError:
                with _closed_lock:
                    _closed_tags.append(query.get("tag", ""))
                self.close_connection = True
        elif route == "closed":
            with _closed_lock:
                tags = list(_closed_tags)
            self._send(200, json.dumps(tags).encode(), content_type="application/json")
        elif route == "drop":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self._send(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up are part of the tests; anything else is worth a traceback.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        # The handshake runs in the handler thread, so a client that refuses the certificate
        # cannot stall the accept loop.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        original_finish = server.finish_request

        def finish_request(request, client_address):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
            original_finish(request, client_address)

        server.finish_request = finish_request
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
