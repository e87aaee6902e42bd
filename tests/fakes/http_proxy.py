"""A tiny HTTP proxy for the HTTP client's tests, on 127.0.0.1 only: CONNECT tunnels (for https)
and absolute-form requests (for http), forwarded to 127.0.0.1 targets only.

Usage: http_proxy.py [--auth USER:PASSWORD]
Prints the port it listens on as its first line, then serves until killed. With --auth, requests
without "Proxy-Authorization: Basic <USER:PASSWORD>" get 407. A request in origin form for /log
answers the JSON list of the request lines it has handled (CONNECT and absolute forms).
"""

import base64
import json
import select
import socket
import sys
import threading
from urllib.parse import urlsplit

_seen = []
_lock = threading.Lock()
_auth = None


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pipe(a, b):
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def reply(sock, status, body=b""):
    sock.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)


def handle(client):
    try:
        head, rest = read_head(client)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if method != "CONNECT" and target == "/log":
            with _lock:
                reply(client, "200 OK", json.dumps(_seen).encode())
            return
        with _lock:
            _seen.append(f"{method} {target}")
        if _auth is not None:
            expected = "Basic " + base64.b64encode(_auth.encode()).decode()
            if headers.get("proxy-authorization") != expected:
                reply(client, "407 Proxy Authentication Required")
                return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host != "127.0.0.1":
                reply(client, "403 Forbidden")
                return
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            pipe(client, upstream)
            upstream.close()
            return
        url = urlsplit(target)
        if url.scheme != "http" or url.hostname != "127.0.0.1":
            reply(client, "403 Forbidden")
            return
        upstream = socket.create_connection((url.hostname, url.port or 80))
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        kept = [line for line in lines[1:] if not line.lower().startswith(("proxy-", "connection"))]
        upstream.sendall(f"{method} {path} HTTP/1.1\r\n".encode() + "\r\n".join(kept + ["Connection: close", "", ""]).encode()
                         + rest)
        # One request per connection on this side: the answer ends when the target closes.
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            client.sendall(data)
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def main():
    global _auth
    if len(sys.argv) == 3 and sys.argv[1] == "--auth":
        _auth = sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
