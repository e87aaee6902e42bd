#!/usr/bin/env python3
"""A stand-in for the Telegram Bot API, on 127.0.0.1 only, speaking its documented JSON.

Bot API (``/bot<token>/<method>``, JSON, form or multipart bodies; every answer is ``{"ok": true, "result": ...}``
or ``{"ok": false, "error_code", "description"[, "parameters": {"retry_after"}]}``); a wrong token gets 401:

* ``getUpdates`` {offset, timeout, allowed_updates}: updates below ``offset`` are confirmed and forgotten; with
  none waiting the request is held up to ``timeout`` seconds (at most ``max_hold``) for an injected one
* ``getFile`` {file_id} -> {file_id, file_unique_id, file_size, file_path}; ``GET /file/bot<token>/<file_path>``
  gives the bytes
* ``sendMessage`` {chat_id, text, parse_mode, reply_markup}: with parse_mode "HTML" the text must use only the
  tags Telegram knows, properly nested, with ``<``, ``>``, ``&`` escaped ("Bad Request: can't parse entities:
  ..." otherwise); at most 4096 characters once parsed ("Bad Request: message is too long"); callback_data of
  inline buttons at most 64 bytes ("Bad Request: BUTTON_DATA_INVALID")
* ``sendPhoto`` / ``sendDocument`` (multipart with the file under "photo" / "document"), ``sendChatAction``,
  ``answerCallbackQuery``, ``editMessageReplyMarkup``, ``getMe``

Control (``/_control/<name>``, JSON bodies):

* ``inject``   ``{"updates": [update, ...]}`` (update_id given when missing)
* ``script``   ``{"method": "getUpdates", "replies": [{"status", "body", "hang": bool, "delay"}]}``: answers taken
               in order before the normal behaviour
* ``config``   ``{"token", "max_hold"}``
* ``file``     ``{"file_id", "file_path", "data_b64"}``
* ``requests`` -> every Bot API request ``{"method", "params", "files", "time"}`` (files: field -> {filename,
               size, data_b64})
* ``sent``     -> the messages the bot sent (sendMessage, sendPhoto, sendDocument), as requests

In a test process, ``FakeTelegram()`` runs it on a thread (a context manager); on the command line,
``fake_telegram.py --port 0`` prints ``PORT <n>`` and serves until stdin ends.
"""

from __future__ import annotations

import argparse
import base64
import html
import http.server
import json
import re
import threading
import time
import urllib.parse

ALLOWED_TAGS = {"b", "strong", "i", "em", "u", "ins", "s", "strike", "del", "a", "code", "pre", "blockquote",
                "span", "tg-spoiler", "tg-emoji"}
SENT_METHODS = ("sendMessage", "sendPhoto", "sendDocument")


def check_html(text: str) -> str | None:
    """Why Telegram would refuse `text` as HTML, or None. Also checks the length once parsed."""
    stack = []
    shown = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "<":
            m = re.match(r"<(/?)([a-z-]+)((?:\s+[a-z-]+=\"[^\"<>]*\")*)\s*>", text[i:])
            if not m:
                return f"can't parse entities: unsupported start tag at byte offset {i}"
            closing, name, attrs = m.group(1), m.group(2), m.group(3)
            if name not in ALLOWED_TAGS:
                return f'can\'t parse entities: unsupported start tag "{name}" at byte offset {i}'
            if closing:
                if not stack or stack[-1] != name:
                    return f'can\'t parse entities: can\'t find end tag corresponding to start tag "{name}"'
                stack.pop()
            else:
                if name == "a" and "href=" not in attrs:
                    return "can't parse entities: a tag without href"
                stack.append(name)
            i += m.end()
            continue
        if c == ">":
            return f"can't parse entities: unexpected > at byte offset {i}"
        if c == "&":
            m = re.match(r"&(#[0-9]+|#x[0-9a-fA-F]+|lt|gt|amp|quot);", text[i:])
            if not m:
                return f"can't parse entities: unsupported entity at byte offset {i}"
            shown.append(html.unescape(m.group(0)))
            i += m.end()
            continue
        shown.append(c)
        i += 1
    if stack:
        return f'can\'t parse entities: can\'t find end tag corresponding to start tag "{stack[-1]}"'
    if len("".join(shown)) > 4096:
        return "message is too long"
    return None


def parse_multipart(content_type: str, raw: bytes) -> tuple[dict, dict]:
    m = re.search(r'boundary="?([^";]+)"?', content_type)
    if not m:
        return {}, {}
    boundary = b"--" + m.group(1).encode()
    params, files = {}, {}
    for part in raw.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, body = part.lstrip(b"\r\n").partition(b"\r\n\r\n")
        body = body[:-2] if body.endswith(b"\r\n") else body
        disposition = head.decode(errors="replace")
        name = re.search(r'name="([^"]*)"', disposition)
        filename = re.search(r'filename="([^"]*)"', disposition)
        if not name:
            continue
        if filename:
            files[name.group(1)] = {"filename": filename.group(1), "size": len(body),
                                    "data_b64": base64.b64encode(body).decode()}
        else:
            params[name.group(1)] = body.decode(errors="replace")
    return params, files


class State:
    def __init__(self, token: str):
        self.lock = threading.Condition()
        self.token = token
        self.max_hold = 30.0
        self.updates: list[dict] = []
        self.next_update_id = 1000
        self.next_message_id = 1
        self.scripts: dict[str, list[dict]] = {}
        self.requests: list[dict] = []
        self.files: dict[str, tuple[str, bytes]] = {}
        self.stopping = threading.Event()


def error(code: int, description: str, retry_after: int | None = None) -> tuple[int, dict]:
    body = {"ok": False, "error_code": code, "description": description}
    if retry_after is not None:
        body["parameters"] = {"retry_after": retry_after}
    return code, body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, TimeoutError):
            pass  # the client gave up on a held poll

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _send(self, status: int, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _read(self) -> tuple[dict, dict]:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        content_type = self.headers.get("Content-Type", "")
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        if content_type.startswith("multipart/form-data"):
            params, files = parse_multipart(content_type, raw)
            return {**query, **params}, files
        if content_type.startswith("application/x-www-form-urlencoded"):
            return {**query, **dict(urllib.parse.parse_qsl(raw.decode()))}, {}
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            if isinstance(body, dict):
                return {**query, **body}, {}
        return query, {}

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def _dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        st = self.state
        if path.startswith("/_control/"):
            params, _ = self._read()
            try:
                answer = self._control(path[len("/_control/"):], params)
            except (KeyError, TypeError, ValueError) as e:
                self._send(400, {"ok": False, "description": f"bad control request: {e!r}"})
                return
            self._send(200, answer)
            return
        m = re.fullmatch(r"/file/bot([^/]+)/(.+)", path)
        if m:
            with st.lock:
                ok = m.group(1) == st.token
                found = [data for fp, data in st.files.values() if fp == m.group(2)]
            if not ok:
                self._send(*error(401, "Unauthorized"))
            elif not found:
                self._send(*error(404, "Not Found"))
            else:
                self._send(200, found[0], "application/octet-stream")
            return
        m = re.fullmatch(r"/bot([^/]+)/([A-Za-z]+)", path)
        if not m:
            self._send(*error(404, "Not Found"))
            return
        params, files = self._read()
        method = m.group(2)
        with st.lock:
            st.requests.append({"method": method, "params": params, "files": files, "time": time.monotonic()})
            st.lock.notify_all()
            good_token = m.group(1) == st.token
            script = st.scripts.get(method)
            reply = script.pop(0) if script else None
        if reply is not None:
            if reply.get("hang"):
                st.stopping.wait()
                return
            if reply.get("delay"):
                time.sleep(reply["delay"])
            self._send(reply.get("status", 200), reply.get("body", {"ok": True, "result": True}))
            return
        if not good_token:
            self._send(*error(401, "Unauthorized"))
            return
        status, body = self._method(method, params, files)
        if status is not None:
            self._send(status, body)

    def _message(self, chat_id, **extra) -> dict:
        st = self.state
        with st.lock:
            st.next_message_id += 1
            mid = st.next_message_id
        chat = {"id": int(chat_id) if str(chat_id).lstrip("-").isdigit() else chat_id, "type": "private"}
        return {"message_id": mid, "date": int(time.time()), "chat": chat, **extra}

    def _method(self, method: str, params: dict, files: dict):
        st = self.state
        if method == "getMe":
            return 200, {"ok": True, "result": {"id": 4242, "is_bot": True, "first_name": "Tavrel",
                                                "username": "tavrel_test_bot"}}
        if method == "getUpdates":
            offset = int(params.get("offset") or 0)
            hold = min(float(params.get("timeout") or 0), st.max_hold)
            deadline = time.monotonic() + hold
            with st.lock:
                st.updates = [u for u in st.updates if u["update_id"] >= offset]
                while not st.updates and not st.stopping.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    st.lock.wait(min(left, 0.2))
                result = list(st.updates)
            return 200, {"ok": True, "result": result}
        if method == "getFile":
            with st.lock:
                entry = st.files.get(str(params.get("file_id", "")))
            if not entry:
                return error(400, "Bad Request: invalid file_id")
            return 200, {"ok": True, "result": {"file_id": params["file_id"], "file_unique_id": "u-" + params["file_id"],
                                                "file_size": len(entry[1]), "file_path": entry[0]}}
        if method in SENT_METHODS or method in ("sendChatAction", "answerCallbackQuery", "editMessageReplyMarkup"):
            if method != "answerCallbackQuery" and not params.get("chat_id"):
                return error(400, "Bad Request: chat_id is empty")
        if method == "sendMessage":
            text = params.get("text", "")
            if not isinstance(text, str) or not text.strip():
                return error(400, "Bad Request: message text is empty")
            if params.get("parse_mode") == "HTML":
                problem = check_html(text)
                if problem:
                    return error(400, "Bad Request: " + problem)
            elif len(text) > 4096:
                return error(400, "Bad Request: message is too long")
            markup = params.get("reply_markup")
            if isinstance(markup, str):
                try:
                    markup = json.loads(markup)
                except ValueError:
                    return error(400, "Bad Request: can't parse reply keyboard markup JSON object")
            if markup:
                for row in markup.get("inline_keyboard", []):
                    for button in row:
                        if len(button.get("callback_data", "").encode()) > 64:
                            return error(400, "Bad Request: BUTTON_DATA_INVALID")
            return 200, {"ok": True, "result": self._message(params["chat_id"], text=text)}
        if method in ("sendPhoto", "sendDocument"):
            field = "photo" if method == "sendPhoto" else "document"
            if field not in files:
                return error(400, f"Bad Request: there is no {field} in the request")
            return 200, {"ok": True, "result": self._message(params["chat_id"])}
        if method in ("sendChatAction", "answerCallbackQuery", "editMessageReplyMarkup"):
            return 200, {"ok": True, "result": True}
        return error(404, "Not Found: method not found")

    def _control(self, name: str, params: dict):
        st = self.state
        with st.lock:
            if name == "inject":
                for update in params.get("updates", []):
                    if "update_id" not in update:
                        update["update_id"] = st.next_update_id
                    st.next_update_id = max(st.next_update_id, update["update_id"]) + 1
                    st.updates.append(update)
                st.lock.notify_all()
                return {"ok": True}
            if name == "script":
                st.scripts.setdefault(params["method"], []).extend(params.get("replies", []))
                return {"ok": True}
            if name == "config":
                if "token" in params:
                    st.token = params["token"]
                if "max_hold" in params:
                    st.max_hold = float(params["max_hold"])
                return {"ok": True}
            if name == "file":
                st.files[params["file_id"]] = (params["file_path"], base64.b64decode(params["data_b64"]))
                return {"ok": True}
            if name == "requests":
                return [{k: v for k, v in r.items()} for r in st.requests]
            if name == "sent":
                return [r for r in st.requests if r["method"] in SENT_METHODS]
        return {"ok": False}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class FakeTelegram:
    """The fake on a thread of the test process, with helpers that build updates as Telegram sends them."""

    def __init__(self, token: str = "4242:test-token"):
        self.state = State(token)
        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.state = self.state
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._next_update = 1

    def __enter__(self):
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.state.stopping.set()
        with self.state.lock:
            self.state.lock.notify_all()
        self._server.shutdown()
        self._server.server_close()

    # -- building updates ----------------------------------------------------------------------
    def inject(self, *updates: dict) -> None:
        self._handler_control("inject", {"updates": list(updates)})

    def script(self, method: str, *replies: dict) -> None:
        self._handler_control("script", {"method": method, "replies": list(replies)})

    def add_file(self, file_id: str, file_path: str, data: bytes) -> None:
        self._handler_control("file", {"file_id": file_id, "file_path": file_path,
                                       "data_b64": base64.b64encode(data).decode()})

    def _handler_control(self, name: str, params: dict):
        handler = Handler.__new__(Handler)
        handler.server = self._server
        return Handler._control(handler, name, params)

    @staticmethod
    def user(user_id: int = 1001, username: str | None = "alice") -> dict:
        out = {"id": user_id, "is_bot": False, "first_name": (username or "user").title(), "language_code": "zh-hans"}
        if username:
            out["username"] = username
        return out

    def message(self, text: str | None = None, user_id: int = 1001, username: str | None = "alice",
                chat_id: int | None = None, **extra) -> dict:
        mid = self._next_update
        self._next_update += 1
        msg = {"message_id": mid, "from": self.user(user_id, username), "date": int(time.time()),
               "chat": {"id": chat_id if chat_id is not None else user_id,
                        "type": "private" if chat_id is None or chat_id == user_id else "group"}}
        if text is not None:
            msg["text"] = text
        msg.update(extra)
        return {"message": msg}

    def callback(self, data: str, message: dict, user_id: int = 1001, username: str | None = "alice") -> dict:
        qid = f"cb-{self._next_update}"
        self._next_update += 1
        return {"callback_query": {"id": qid, "from": self.user(user_id, username), "chat_instance": "ci-1",
                                   "message": message, "data": data}}

    # -- reading what the bot did ----------------------------------------------------------------
    def requests(self, method: str | None = None) -> list[dict]:
        with self.state.lock:
            return [r for r in self.state.requests if method is None or r["method"] == method]

    def sent(self) -> list[dict]:
        with self.state.lock:
            return [r for r in self.state.requests if r["method"] in SENT_METHODS]

    def wait_for(self, check, what: str, timeout: float = 15):
        deadline = time.monotonic() + timeout
        with self.state.lock:
            while True:
                value = check()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake Telegram: {what} not seen; requests: "
                                         f"{[r['method'] for r in self.state.requests]}")
                self.state.lock.wait(min(left, 0.2))

    def wait_sent(self, count: int, timeout: float = 15) -> list[dict]:
        return self.wait_for(lambda: (lambda s: s if len(s) >= count else None)(
            [r for r in self.state.requests if r["method"] in SENT_METHODS]), f"{count} sent messages", timeout)

    def wait_requests(self, method: str, count: int = 1, timeout: float = 15) -> list[dict]:
        return self.wait_for(lambda: (lambda s: s if len(s) >= count else None)(
            [r for r in self.state.requests if r["method"] == method]), f"{count} {method}", timeout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="4242:test-token")
    args = parser.parse_args()
    state = State(args.token)
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = state
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    import sys
    try:
        sys.stdin.read()
    finally:
        state.stopping.set()
        server.shutdown()


if __name__ == "__main__":
    main()
