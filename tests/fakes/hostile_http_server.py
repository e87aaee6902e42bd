"""An HTTP peer that misbehaves on purpose, for the HTTP client's tests; 127.0.0.1 only.

Usage: hostile_http_server.py [--tls CERT KEY]
Prints the port it listens on as its first line, then serves until killed. Every connection
reads one request head and answers by its path (the query is ignored):
  /slowloris       a status line, then one header byte every 0.2 s, never ending the head
  /silent          reads the request and sends nothing
  /endless         a chunked body that never ends (1 KiB chunks as fast as the client reads)
  /bad-chunk       a chunked body whose second chunk size is not hexadecimal
  /huge-head       headers that never end (a new 1 KiB header line after another)
  /garbage         a reply that is not HTTP
  /empty           closes without a byte
  /loop            302 to itself
  /gzip /deflate /raw-deflate   "compressed " * 1000, encoded so (Content-Encoding says which)
  /gzip-chunked    the gzip body in 7-byte chunks
  /bad-gzip        Content-Encoding: gzip on bytes that are not
  /reuse           "connection N", where N counts this server's connections; keeps them open
Anything else: 404.
"""

import gzip
import socket
import ssl
import sys
import threading
import time
import zlib

BODY = b"compressed " * 1000
_connections = 0
_lock = threading.Lock()


def head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None
        data += piece
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def answer(status, body, headers=()):
    lines = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", *headers, "", ""]
    return "\r\n".join(lines).encode() + body


def serve(sock, number):
    try:
        while True:
            line = head(sock)
            if line is None:
                return
            path = line.split(" ")[1].split("?")[0] if " " in line else ""
            if path == "/slowloris":
                sock.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                while True:
                    time.sleep(0.2)
                    sock.sendall(b"a")
            elif path == "/silent":
                time.sleep(30)
                return
            elif path == "/endless":
                sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                chunk = b"400\r\n" + b"e" * 1024 + b"\r\n"
                while True:
                    sock.sendall(chunk * 16)
            elif path == "/bad-chunk":
                sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n")
                time.sleep(1)
                return
            elif path == "/huge-head":
                sock.sendall(b"HTTP/1.1 200 OK\r\n")
                while True:
                    sock.sendall(b"X-Filler: " + b"f" * 1024 + b"\r\n")
            elif path == "/garbage":
                sock.sendall(b"SSH-2.0-OpenSSH_9.2\r\n\r\n")
                time.sleep(0.5)
                return
            elif path == "/empty":
                return
            elif path == "/loop":
                sock.sendall(answer("302 Found", b"again", ["Location: /loop"]))
            elif path in ("/gzip", "/gzip-chunked"):
                packed = gzip.compress(BODY)
                if path == "/gzip":
                    sock.sendall(answer("200 OK", packed, ["Content-Encoding: gzip"]))
                else:
                    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n")
                    for i in range(0, len(packed), 7):
                        part = packed[i:i + 7]
                        sock.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                    sock.sendall(b"0\r\n\r\n")
            elif path == "/deflate":
                sock.sendall(answer("200 OK", zlib.compress(BODY), ["Content-Encoding: deflate"]))
            elif path == "/raw-deflate":
                c = zlib.compressobj(wbits=-15)
                sock.sendall(answer("200 OK", c.compress(BODY) + c.flush(), ["Content-Encoding: deflate"]))
            elif path == "/bad-gzip":
                sock.sendall(answer("200 OK", b"this is not gzip at all", ["Content-Encoding: gzip"]))
            elif path == "/reuse":
                sock.sendall(answer("200 OK", f"connection {number}".encode()))
            else:
                sock.sendall(answer("404 Not Found", b"no such route"))
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    global _connections
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    ctx = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    print(listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        with _lock:
            _connections += 1
            number = _connections

        def run(sock=sock, number=number):
            if ctx is not None:
                try:
                    sock.settimeout(10)
                    sock = ctx.wrap_socket(sock, server_side=True)
                    sock.settimeout(None)
                except (ssl.SSLError, OSError):
                    sock.close()
                    return
            serve(sock, number)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
