#!/usr/bin/env python3
"""A stand-in for the WeChat ilink bot API and its media CDN, on 127.0.0.1 only.

ilink (paths as the real service): ``GET /ilink/bot/get_bot_qrcode``, ``GET /ilink/bot/get_qrcode_status``,
``POST /ilink/bot/getupdates`` (a long poll: held until a message is injected or the hold time passes),
``POST /ilink/bot/sendmessage``, ``POST /ilink/bot/getuploadurl``. Authenticated calls must carry
``Authorization: Bearer <token>`` for the token set by control (default "tok") or get 401.
CDN under ``/c2c``: ``GET /c2c/download?encrypted_query_param=P``, ``POST /c2c/upload?...&filekey=K``.
Media are encrypted here with AES-128-ECB/PKCS#7 through the system's libcrypto, independently of the
code under test.

Control over HTTP (``/_control/...``, JSON bodies):

* ``inject``   ``{"msgs": [msg, ...]}``: handed to the current or next getupdates
* ``script``   ``{"path": "/ilink/bot/getupdates", "replies": [{"status", "body", "raw_body", "delay"}]}``:
               answers taken in order before the normal behaviour (any ilink or CDN path)
* ``config``   ``{"token", "hold", "qr_img", "qr_statuses": [...], "confirm": {...}, "status_delay"}``
* ``media``    ``{"param", "data_b64", "encoding": "raw"|"hexb64"|"hex"|"none", "corrupt": "truncate"|"badpad",
               "hang": bool}`` -> ``{"key": <key text in that encoding>}``
* ``requests`` -> every recorded ilink/CDN request ``{"method", "path", "query", "headers", "body", "time"}``
               (body: parsed JSON, or the length of a CDN body; time: the fake's monotonic clock)
* ``uploads``  -> ``[{"filekey", "param", "size", "data_b64", "md5_ok"}]`` (decrypted with the key announced
               by getuploadurl)

Command line: ``fake_ilink.py --port 0`` prints ``PORT <n>`` and serves until stdin ends.
"""

from __future__ import annotations

import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import http.server
import json
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from fake_serving import serve_http

_crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
_crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
_crypto.EVP_aes_128_ecb.restype = ctypes.c_void_p
_crypto.EVP_CipherInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
_crypto.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]


def _aes_ecb(data: bytes, key: bytes, encrypt: bool) -> bytes:
    assert len(key) == 16 and len(data) % 16 == 0
    ctx = _crypto.EVP_CIPHER_CTX_new()
    try:
        _crypto.EVP_CipherInit_ex(ctx, _crypto.EVP_aes_128_ecb(), None, key, None, 1 if encrypt else 0)
        _crypto.EVP_CIPHER_CTX_set_padding(ctx, 0)
        out = ctypes.create_string_buffer(len(data) + 16)
        n = ctypes.c_int(0)
        _crypto.EVP_CipherUpdate(ctx, out, ctypes.byref(n), data, len(data))
        return out.raw[: n.value]
    finally:
        _crypto.EVP_CIPHER_CTX_free(ctx)


def encrypt(plain: bytes, key: bytes) -> bytes:
    pad = 16 - len(plain) % 16
    return _aes_ecb(plain + bytes([pad]) * pad, key, True)


def decrypt(cipher: bytes, key: bytes) -> bytes:
    plain = _aes_ecb(cipher, key, False)
    n = plain[-1]
    if not 1 <= n <= 16 or plain[-n:] != bytes([n]) * n:
        raise ValueError("bad padding")
    return plain[:-n]


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.token = "tok"
        self.hold = 30.0
        self.pending = []
        self.cursor = 0
        self.replies = {}
        self.requests = []
        self.media = {}  # param -> {"data": ciphertext, "hang": bool}
        self.upload_keys = {}  # filekey -> (hex key, md5, rawsize)
        self.uploads = []
        self.qr_img = ""
        self.qr_statuses = []
        self.confirm = {}
        self.status_delay = 0.0
        self.qr_count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, TimeoutError):
            pass  # the client gave up on a held poll; nothing to tell anyone

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, payload: bytes, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)

    def _json(self, status, value, headers=()):
        self._send(status, json.dumps(value, ensure_ascii=False).encode(), headers=headers)

    def _handle(self):
        url = urlsplit(self.path)
        path, query = url.path, {k: v[0] for k, v in parse_qs(url.query).items()}
        raw = self._body()
        if path.startswith("/_control/"):
            return self._control(path, raw)
        try:
            body = json.loads(raw) if raw and not path.startswith("/c2c/") else None
        except ValueError:
            body = None
        st = self.state
        with st.lock:
            st.requests.append({
                "method": self.command, "path": path, "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body if body is not None else len(raw), "time": time.monotonic(),
            })
            queue = st.replies.get(path)
            reply = queue.pop(0) if queue else None
        if reply is not None:
            if reply.get("delay"):
                time.sleep(float(reply["delay"]))
            headers = list((reply.get("headers") or {}).items())
            if "raw_body" in reply:
                return self._send(int(reply.get("status", 200)), str(reply["raw_body"]).encode(), "text/plain", headers)
            return self._json(int(reply.get("status", 200)), reply.get("body", {}), headers)
        if path == "/ilink/bot/get_bot_qrcode":
            with st.lock:
                st.qr_count += 1
                code = f"qr-ticket-{st.qr_count}"
            return self._json(200, {"qrcode": code, "qrcode_img_content": st.qr_img})
        if path == "/ilink/bot/get_qrcode_status":
            if st.status_delay:
                time.sleep(st.status_delay)
            with st.lock:
                status = st.qr_statuses.pop(0) if st.qr_statuses else "wait"
            answer = {"status": status}
            if status == "confirmed":
                answer.update(st.confirm)
            return self._json(200, answer)
        if path.startswith("/ilink/bot/"):
            if self.headers.get("Authorization") != f"Bearer {st.token}":
                return self._json(401, {"ret": -14, "errmsg": "session expired"})
            if path == "/ilink/bot/getupdates":
                return self._getupdates()
            if path == "/ilink/bot/sendmessage":
                return self._json(200, {"ret": 0})
            if path == "/ilink/bot/getuploadurl":
                with st.lock:
                    st.upload_keys[body["filekey"]] = (body["aeskey"], body["rawfilemd5"], body["rawsize"])
                return self._json(200, {"upload_param": "up/" + body["filekey"]})
        if path == "/c2c/download":
            with st.lock:
                item = st.media.get(query.get("encrypted_query_param", ""))
            if item is None:
                return self._send(404, b"no such media", "text/plain")
            if item.get("hang"):
                time.sleep(60)
            return self._send(200, item["data"], "application/octet-stream")
        if path == "/c2c/upload":
            filekey = query.get("filekey", "")
            with st.lock:
                known = st.upload_keys.get(filekey)
            if known is None or query.get("encrypted_query_param") != "up/" + filekey:
                return self._send(400, b"unknown upload", "text/plain", [("x-error-message", "unknown upload")])
            key_hex, md5, rawsize = known
            plain = decrypt(raw, bytes.fromhex(key_hex))
            param = "dl/" + filekey
            with st.lock:
                st.media[param] = {"data": raw}
                st.uploads.append({"filekey": filekey, "param": param, "size": len(plain),
                                   "cipher_size": len(raw), "data_b64": base64.b64encode(plain).decode(),
                                   "md5_ok": hashlib.md5(plain).hexdigest() == md5 and len(plain) == rawsize})
            return self._send(200, b"", "text/plain", [("x-encrypted-param", param)])
        self._json(404, {"error": "not found"})

    def _getupdates(self):
        st = self.state
        deadline = time.monotonic() + st.hold
        with st.lock:
            while not st.pending:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                st.lock.wait(left)
            msgs, st.pending = st.pending, []
            st.cursor += 1
            cursor = f"cursor-{st.cursor}"
        self._json(200, {"ret": 0, "msgs": msgs, "get_updates_buf": cursor})

    def _control(self, path, raw):
        st = self.state
        plan = json.loads(raw or b"{}") if raw else {}
        with st.lock:
            if path == "/_control/inject":
                st.pending.extend(plan.get("msgs", []))
                st.lock.notify_all()
                return self._json(200, {"ok": True})
            if path == "/_control/script":
                st.replies.setdefault(plan["path"], []).extend(plan.get("replies", []))
                return self._json(200, {"ok": True})
            if path == "/_control/config":
                for name in ("token", "hold", "qr_img", "qr_statuses", "confirm", "status_delay"):
                    if name in plan:
                        setattr(st, name, plan[name])
                return self._json(200, {"ok": True})
            if path == "/_control/media":
                key = os.urandom(16)
                data = encrypt(base64.b64decode(plan["data_b64"]), key)
                if plan.get("corrupt") == "truncate":
                    data = data[:-5]
                elif plan.get("corrupt") == "badpad":
                    data = _aes_ecb(base64.b64decode(plan["data_b64"]).ljust(32, b"\x00")[:32], key, True)
                encoding = plan.get("encoding", "raw")
                if encoding == "none":
                    data = base64.b64decode(plan["data_b64"])
                st.media[plan["param"]] = {"data": data, "hang": bool(plan.get("hang"))}
                text = {"raw": base64.b64encode(key).decode(), "hexb64": base64.b64encode(key.hex().encode()).decode(),
                        "hex": key.hex(), "none": ""}[encoding]
                return self._json(200, {"key": text})
            if path == "/_control/requests":
                return self._json(200, list(st.requests))
            if path == "/_control/uploads":
                return self._json(200, list(st.uploads))
        self._json(404, {"error": "unknown control path"})

    do_GET = do_POST = _handle


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Fake ilink bot API and CDN for tests.")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State()  # type: ignore[attr-defined]
    return serve_http(server)


if __name__ == "__main__":
    sys.exit(main())
