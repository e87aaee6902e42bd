#!/usr/bin/env python3
"""A stand-in for the online read-aloud (speech synthesis) service, for tests.

It speaks the service's WebSocket protocol on 127.0.0.1 and checks what a client sends the way the
service depends on it:

* the upgrade: query ``TrustedClientToken`` (must equal ``--token``), ``ConnectionId`` (32 lower-case
  hex digits), ``Sec-MS-GEC`` (the SHA-256 token of this server's clock, see ``gec``) and
  ``Sec-MS-GEC-Version``; headers ``Origin``, ``User-Agent``, ``Cookie: muid=...;``, ``Pragma``,
  ``Cache-Control``, ``Accept-Language``. A wrong token or GEC is refused with HTTP 403 and a
  ``Date`` header giving this server's clock (``--skew`` seconds ahead of the real one);
* the first text frame must be the ``speech.config`` frame and the second the ``ssml`` frame, byte
  for byte in the service's format (headers, JavaScript-style dates, JSON, SSML with one voice and
  one prosody element, well-formed XML, at most 4096 bytes of text).

A request that passes is answered like the service does: ``turn.start``, ``response``, ``--frames``
binary audio frames (2-byte big-endian header length, ``Path:audio``, ``Content-Type:audio/mpeg``;
one header is padded past 255 bytes), an ``audio.metadata`` frame, the empty closing audio frame
and ``turn.end``. The audio bytes of frame i on accepted connection c are ``[c<c>f<i>]``. A request
that fails a check is closed with code 1008 and the failures are recorded.

Options: ``--reject-once`` refuses the first upgrade with 403 (+ Date); ``--no-audio`` answers
turn.start and turn.end only; ``--stall`` never answers after the upgrade; ``--close-early``
closes right after the ssml frame; ``--record FILE`` appends one JSON line per upgrade attempt
(``{"index", "path", "query", "headers", "frames", "text", "errors"}`` or ``{"rejected": 403, ...}``);
``--certfile/--keyfile`` serve wss.

Other paths, for WebSocket client tests: ``/echo`` sends every message back as it came (text or
binary); the text ``close`` makes the server close with code 4000 and reason "bye"; the text
``sni?`` is answered with the TLS server name the client sent (or ``none``). ``/silent`` accepts
and never sends.

Command line: ``fake_read_aloud.py --port 0 [options]`` prints ``PORT <n>`` once listening and serves
until stdin reaches end of file (when stdin is a pipe) or until killed.
"""

from __future__ import annotations

import argparse
import asyncio
import calendar
import email.utils
import hashlib
import http
import json
import re
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import websockets

from fake_serving import stdin_is_watchable, wait_for_parent

HOST = "127.0.0.1"
WIN_EPOCH = 11644473600
GEC_VERSION = "1-143.0.3650.75"
DEFAULT_TOKEN = "6A5AA1D4EAFF4E9FB37E23D68491D6F4"
ORIGIN = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"

JS_DATE = r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{4} \d{2}:\d{2}:\d{2} GMT\+0000 \(Coordinated Universal Time\)"
CONFIG_RE = re.compile(
    r"X-Timestamp:(?P<date>" + JS_DATE + r")\r\n"
    r"Content-Type:application/json; charset=utf-8\r\n"
    r"Path:speech\.config\r\n\r\n"
    r"(?P<body>[^\r\n]*)\r\n",
    re.S,
)
CONFIG_BODY = {
    "context": {
        "synthesis": {
            "audio": {
                "metadataoptions": {"sentenceBoundaryEnabled": "true", "wordBoundaryEnabled": "false"},
                "outputFormat": "audio-24khz-48kbitrate-mono-mp3",
            }
        }
    }
}
SSML_FRAME_RE = re.compile(
    r"X-RequestId:(?P<rid>[0-9a-f]{32})\r\n"
    r"Content-Type:application/ssml\+xml\r\n"
    r"X-Timestamp:(?P<date>" + JS_DATE + r")Z\r\n"
    r"Path:ssml\r\n\r\n"
    r"(?P<ssml>.*)",
    re.S,
)
SSML_RE = re.compile(
    r"<speak version='1\.0' xmlns='http://www\.w3\.org/2001/10/synthesis' xml:lang='en-US'>"
    r"<voice name='(?P<voice>[^'<>]*)'>"
    r"<prosody pitch='(?P<pitch>[+-]\d+Hz)' rate='(?P<rate>[+-]\d+%)' volume='(?P<volume>[+-]\d+%)'>"
    r"(?P<text>[^<]*)"
    r"</prosody></voice></speak>",
    re.S,
)
VOICE_RE = re.compile(r"Microsoft Server Speech Text to Speech Voice \(.+,.+\)")


def gec(unix_seconds: float, token: str) -> str:
    ticks = int(unix_seconds) + WIN_EPOCH
    ticks -= ticks % 300
    return hashlib.sha256(f"{ticks * 10_000_000}{token}".encode("ascii")).hexdigest().upper()


def text_frame(path: str, body: str, request_id: str) -> str:
    return (
        f"X-RequestId:{request_id}\r\nContent-Type:application/json; charset=utf-8\r\n"
        f"Path:{path}\r\n\r\n{body}"
    )


def audio_frame(request_id: str, payload: bytes, pad: bool = False, content_type: bool = True) -> bytes:
    head = f"X-RequestId:{request_id}\r\n"
    if content_type:
        head += "Content-Type:audio/mpeg\r\n"
    head += "X-StreamId:0F0F0F0F\r\n"
    if pad:
        head += "X-Padding:" + "p" * 300 + "\r\n"
    head += "Path:audio\r\n"
    raw = head.encode()
    return len(raw).to_bytes(2, "big") + raw + payload


class Fake:
    def __init__(self, args):
        self.args = args
        self.accepted = 0
        self.rejected_once = False
        self.sni = {}

    def now(self) -> float:
        return time.time() + self.args.skew

    def record(self, entry: dict) -> None:
        if not self.args.record:
            return
        with open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def refuse(self, path, query, headers, reason):
        self.record({"rejected": 403, "reason": reason, "path": path, "query": query})
        date = email.utils.formatdate(self.now(), usegmt=True)
        return http.HTTPStatus.FORBIDDEN, [("Date", date)], b"Forbidden\n"

    async def process_request(self, path, request_headers):
        parsed = urllib.parse.urlsplit(path)
        if parsed.path in ("/echo", "/silent"):
            return None
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        if self.args.reject_once and not self.rejected_once:
            self.rejected_once = True
            return self.refuse(parsed.path, query, request_headers, "reject-once")
        if query.get("TrustedClientToken") != self.args.token:
            return self.refuse(parsed.path, query, request_headers, "token")
        now = self.now()
        # The client learns our clock from a Date header in whole seconds: allow for that.
        allowed = {gec(now + d, self.args.token) for d in (-3, 0, 3)}
        if query.get("Sec-MS-GEC") not in allowed:
            return self.refuse(parsed.path, query, request_headers, "Sec-MS-GEC")
        return None

    def check_upgrade(self, query, headers, errors):
        if not re.fullmatch(r"[0-9a-f]{32}", query.get("ConnectionId", "")):
            errors.append("ConnectionId: " + repr(query.get("ConnectionId")))
        if query.get("Sec-MS-GEC-Version") != GEC_VERSION:
            errors.append("Sec-MS-GEC-Version: " + repr(query.get("Sec-MS-GEC-Version")))
        expected = {
            "Origin": ORIGIN,
            "Pragma": "no-cache",
            "Cache-Control": "no-cache",
            "Accept-Language": "en-US,en;q=0.9",
        }
        for name, value in expected.items():
            if headers.get(name) != value:
                errors.append(f"header {name}: {headers.get(name)!r}")
        if not re.fullmatch(r"muid=[0-9A-F]{32};", headers.get("Cookie", "")):
            errors.append("Cookie: " + repr(headers.get("Cookie")))
        ua = headers.get("User-Agent", "")
        if not re.fullmatch(r"Mozilla/5\.0 .*Chrome/\d+\.0\.0\.0 Safari/537\.36 Edg/\d+\.0\.0\.0", ua):
            errors.append("User-Agent: " + repr(ua))

    @staticmethod
    def check_date(date: str, errors, what):
        try:
            then = calendar.timegm(time.strptime(date, "%a %b %d %Y %H:%M:%S GMT+0000 (Coordinated Universal Time)"))
        except ValueError as e:
            errors.append(f"{what} date {date!r}: {e}")
            return
        if abs(then - time.time()) > 300:
            errors.append(f"{what} date {date!r} is not now")

    def check_frames(self, frames, errors):
        entry = {}
        if len(frames) < 2:
            errors.append("expected two text frames")
            return entry
        m = CONFIG_RE.fullmatch(frames[0])
        if not m:
            errors.append("speech.config frame malformed: " + repr(frames[0][:300]))
        else:
            self.check_date(m.group("date"), errors, "speech.config")
            try:
                if json.loads(m.group("body")) != CONFIG_BODY:
                    errors.append("speech.config body: " + m.group("body"))
            except ValueError:
                errors.append("speech.config body is not JSON")
        m = SSML_FRAME_RE.fullmatch(frames[1])
        if not m:
            errors.append("ssml frame malformed: " + repr(frames[1][:300]))
            return entry
        self.check_date(m.group("date"), errors, "ssml")
        entry["request_id"] = m.group("rid")
        ssml = m.group("ssml")
        s = SSML_RE.fullmatch(ssml)
        if not s:
            errors.append("ssml markup malformed: " + repr(ssml[:300]))
            return entry
        entry.update(voice=s.group("voice"), pitch=s.group("pitch"), rate=s.group("rate"), volume=s.group("volume"),
                     escaped=s.group("text"))
        if not VOICE_RE.fullmatch(s.group("voice")):
            errors.append("voice: " + s.group("voice"))
        if len(s.group("text").encode("utf-8")) > 4096:
            errors.append("text longer than 4096 bytes")
        try:
            root = ET.fromstring(ssml)
            entry["text"] = "".join(root.itertext())
        except ET.ParseError as e:
            errors.append(f"ssml is not well-formed XML: {e}")
        return entry

    async def echo(self, ws):
        async for message in ws:
            if message == "close":
                await ws.close(4000, "bye")
                return
            if message == "sni?":
                ssl_object = ws.transport.get_extra_info("ssl_object")
                await ws.send(self.sni.get(id(ssl_object), "none") if ssl_object else "none")
                continue
            await ws.send(message)

    async def handler(self, ws, path=None):
        parsed = urllib.parse.urlsplit(ws.path)
        if parsed.path == "/echo":
            return await self.echo(ws)
        if parsed.path == "/silent":
            await asyncio.sleep(3600)
            return
        index = self.accepted
        self.accepted += 1
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        headers = {k: v for k, v in ws.request_headers.raw_items()}
        errors = []
        self.check_upgrade(query, headers, errors)
        frames = []
        try:
            while len(frames) < 2:
                message = await asyncio.wait_for(ws.recv(), 10)
                if not isinstance(message, str):
                    errors.append("binary frame from client")
                    break
                frames.append(message)
        except (asyncio.TimeoutError, websockets.ConnectionClosed) as e:
            errors.append(f"frames missing: {e!r}")
        entry = {"index": index, "path": parsed.path, "query": query, "headers": headers, "frames": frames}
        entry.update(self.check_frames(frames, errors))
        entry["errors"] = errors
        self.record(entry)
        if errors:
            await ws.close(1008, "; ".join(errors)[:120])
            return
        if self.args.stall:
            await asyncio.sleep(3600)
            return
        if self.args.close_early:
            await ws.close(1011, "internal error")
            return
        rid = entry["request_id"]
        await ws.send(text_frame("turn.start", '{"context":{"serviceTag":"fake"}}', rid))
        await ws.send(text_frame("response", '{"context":{"serviceTag":"fake"},"audio":{"type":"inline"}}', rid))
        if not self.args.no_audio:
            for i in range(self.args.frames):
                await ws.send(audio_frame(rid, f"[c{index}f{i}]".encode(), pad=(i == 1)))
                if i == 0:
                    meta = {"Metadata": [{"Type": "SentenceBoundary", "Data": {"Offset": 1000000, "Duration": 500000,
                                                                                "text": {"Text": "x"}}}]}
                    await ws.send(text_frame("audio.metadata", json.dumps(meta), rid))
            await ws.send(audio_frame(rid, b"", content_type=False))
        await ws.send(text_frame("turn.end", "{}", rid))
        try:
            await asyncio.wait_for(ws.wait_closed(), 10)
        except asyncio.TimeoutError:
            pass


async def serve(args) -> None:
    fake = Fake(args)
    context = None
    if args.certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certfile, args.keyfile)

        def on_sni(ssl_object, name, _ctx):
            fake.sni[id(ssl_object)] = name or "none"

        context.sni_callback = on_sni
    server = await websockets.serve(fake.handler, HOST, args.port, process_request=fake.process_request, ssl=context,
                                    max_size=2 ** 22)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    done = asyncio.get_running_loop().create_future()
    if stdin_is_watchable():
        loop = asyncio.get_running_loop()

        def watch():
            wait_for_parent()
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

        threading.Thread(target=watch, daemon=True).start()
    await done
    server.close()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default=DEFAULT_TOKEN)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--skew", type=float, default=0.0)
    parser.add_argument("--reject-once", action="store_true")
    parser.add_argument("--no-audio", action="store_true")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--close-early", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--certfile")
    parser.add_argument("--keyfile")
    args = parser.parse_args(argv)
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
