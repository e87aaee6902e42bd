"""Who may reach the desktop WebSocket, and what one window can do to the others and to the log.

A web page in a browser must never open the socket that runs tools; a window that stops reading must
not hold up the other windows; a window that floods bad frames must not flood the log.
"""

import asyncio
import http.server
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from desktop import Gateway, Window, run, write_session  # puts tests/fakes on the path

import fake_llm
from fake_llm import FakeLLM

CHROMIUM = pathlib.Path("/usr/lib/chromium/chromium")


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


# --- Browsers -------------------------------------------------------------------------------------

ATTEMPT = """
<script>
function attempt(label, url) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (how) => { if (!done) { done = true; resolve(label + ":" + how); } };
    let ws;
    try { ws = new WebSocket(url); } catch (e) { finish("throw"); return; }
    ws.onopen = () => { finish("open"); ws.close(); };
    ws.onerror = () => finish("error");
    ws.onclose = () => finish("closed");
    setTimeout(() => finish("timeout"), 8000);
  });
}
attempt("%(label)s", "ws://127.0.0.1:%(ws_port)d/")
  .then((r) => fetch("/report?" + encodeURIComponent(r), {mode: "no-cors"}));
</script>
"""


class Site:
    """A local web site (one origin) that serves pages and records what they report."""

    def __init__(self, pages: dict[str, str], reports: list[str]):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parsed = urllib.parse.urlsplit(self.path)
                if parsed.path == "/report":
                    reports.append(urllib.parse.unquote(parsed.query))
                    body = b""
                elif parsed.path in site.pages:
                    body = site.pages[parsed.path].encode()
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.pages = pages
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.skipif(not CHROMIUM.exists(), reason="Chromium is not installed")
def test_pages_in_a_browser_cannot_open_the_socket(tavrel, llm, tmp_path):
    reports: list[str] = []
    # Two origins: the pages of `friendly` are listed in channels.web.allowedOrigins and prove that
    # the harness would see a connection; the page of `hostile` and a sandboxed frame are refused.
    with Site({}, reports) as friendly, Site({}, reports) as hostile:
        gw = Gateway(tavrel, llm.url, config={"channels": {"web": {"allowedOrigins": [friendly.origin]}}})
        with gw:
            friendly.pages["/frame.html"] = ATTEMPT % {"label": "allowed-frame", "ws_port": gw.port}
            hostile.pages["/sandboxed.html"] = ATTEMPT % {"label": "sandboxed", "ws_port": gw.port}
            hostile.pages["/page.html"] = (
                "<!doctype html><html><body>"
                + ATTEMPT % {"label": "page", "ws_port": gw.port}
                + '<iframe sandbox="allow-scripts" src="/sandboxed.html"></iframe>'
                + f'<iframe src="{friendly.origin}/frame.html"></iframe>'
                + "</body></html>"
            )
            browser = subprocess.Popen(
                [str(CHROMIUM), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={tmp_path / 'chromium'}", f"{hostile.origin}/page.html"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                deadline = time.time() + 45
                while len(reports) < 3 and time.time() < deadline and browser.poll() is None:
                    time.sleep(0.1)
            finally:
                if browser.poll() is None:
                    os.killpg(browser.pid, signal.SIGKILL)
                browser.wait(timeout=10)

            outcome = dict(r.split(":", 1) for r in reports)
            assert outcome.get("allowed-frame") == "open", reports
            assert outcome.get("page") in ("error", "closed"), reports
            assert outcome.get("sandboxed") in ("error", "closed"), reports

            # The desktop application sends no Origin and still connects.
            async def desktop():
                w = await Window.open(gw)
                assert (await w.recv())["type"] == "connected"
                await w.close()

            run(desktop())
            log = gw.wait_log("from web origin null")
            assert f"Refused WebSocket upgrade from web origin {hostile.origin} (127.0.0.1:" in log
            assert f"from web origin {friendly.origin}" not in log


def test_origins_and_hosts_refused_with_403(tavrel, llm):
    """Headers a browser page, a rebinding attack or a confused client may send."""

    def upgrade_status(port: int, headers: list[str]) -> int:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            request = ["GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13", *headers, "", ""]
            s.sendall("\r\n".join(request).encode("latin-1"))
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(1024)
                if not chunk:
                    break
                head += chunk
            return int(head.split(b" ")[1])

    with Gateway(tavrel, llm.url, config={"channels": {"web": {"allowedOrigins": ["tavrel-app://desktop"]}}}) as gw:
        host = f"Host: 127.0.0.1:{gw.port}"
        cases = [
            ([host], 101),
            ([f"Host: localhost:{gw.port}", "Origin: file://"], 101),
            ([host, "Origin: tavrel-app://desktop"], 101),
            ([host, "Origin: null"], 403),
            ([host, "Origin: https://evil.example"], 403),
            ([host, "Origin: chrome-extension://abcdefghijklmnop"], 403),
            ([host, "Origin: data:"], 403),
            ([host, "Origin: file://", "Origin: file://"], 403),
            ([host, "Origin: https://x\t\xff" + "a" * 5000], 403),
            ([host, "Origin: bad\x01value"], 403),  # the parser refuses it
            ([f"Host: attacker.example:{gw.port}"], 403),
            ([f"Host: 127.0.0.1:{gw.port + 1}"], 403),
        ]
        for headers, status in cases:
            assert upgrade_status(gw.port, headers) == status, headers
        log = gw.wait_log("for non-local Host attacker.example")
        assert "Refused WebSocket upgrade with 2 Origin headers" in log
        # A hostile value reaches the log escaped and cut.
        refused = [line for line in log.splitlines() if "https://x" in line]
        assert refused and "https://x\\x09\\xffaaa" in refused[0] and len(refused[0]) < 400, refused
        assert "Refused malformed WebSocket upgrade" in log


# --- A window that stops reading ------------------------------------------------------------------

def stalled_window(port: int) -> socket.socket:
    """A desktop window that upgrades and then never reads: its small receive buffer fills at once."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):  # one byte at a time: not a byte of the frames after it
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


@pytest.fixture
def quick_llm(monkeypatch):
    """The fake model without Nagle's algorithm: its header and body writes otherwise wait for a
    delayed ACK (40 ms a reply), which would hide what this test measures."""
    monkeypatch.setattr(fake_llm._Handler, "disable_nagle_algorithm", True)
    with FakeLLM(strict=False) as fake:
        yield fake


def test_a_window_that_stops_reading_delays_no_other_and_is_closed(tavrel, quick_llm):
    llm = quick_llm
    # A history frame of several megabytes: the stalled window's writer is stuck from the start.
    uploads = tavrel.data / "workspace" / "uploads"
    uploads.mkdir(parents=True)
    (uploads / "big.png").write_bytes(os.urandom(6 * 1024 * 1024))
    write_session(tavrel, "main:desktop", [
        {"role": "user", "content": "a picture", "timestamp": "2026-12-01T10:00:00",
         "media": [str(uploads / "big.png")]},
        {"role": "assistant", "content": "nice", "timestamp": "2026-12-01T10:00:01"},
    ])
    # Some turns with tool progress first, so the stalled window is sent progress frames as well.
    llm.script([step for _ in range(10) for step in (
        {"tool_calls": [{"id": "c", "name": "list_dir", "arguments": {"path": "."}}]}, {"content": "listed"})])
    deadline_ms = 3000
    latencies: list[float] = []
    unstalled: list[float] = []
    local = ""

    async def main(gw, stalled):
        active = await Window.open(gw)
        await active.expect("connected")
        await active.expect("history", timeout=20)
        await active.send({"type": "auth", "token": "tok"})
        for i in range(10):
            await active.send({"type": "message", "content": f"list {i}"})
            reply = await active.expect("message", timeout=10)
            assert reply["content"] == "listed"
        async def turns(n, into):
            for i in range(n):
                started = time.perf_counter()
                await active.send({"type": "message", "content": f"turn {len(into)}"})
                reply = await active.expect("message", timeout=10)
                into.append(time.perf_counter() - started)
                assert reply["content"].startswith(f"echo: turn {len(into) - 1}\n"), reply

        await turns(100, latencies)
        # The same turns once the stalled window is gone: what a reply costs on this machine now.
        closed = f"Closing WebSocket connection {local}: no frame written within {deadline_ms} ms"
        for _ in range(int(deadline_ms / 100) + 100):
            if closed in gw.log():
                break
            await asyncio.sleep(0.1)
        await turns(30, unstalled)
        await active.close()

    env = {"TAVREL_DESKTOP_WRITE_TIMEOUT_MS": str(deadline_ms)}
    with Gateway(tavrel, llm.url, env=env) as gw:
        stalled = stalled_window(gw.port)
        local = "127.0.0.1:%d" % stalled.getsockname()[1]  # read by main()
        try:
            run(main(gw, stalled))
            log = gw.wait_log(f"Closing WebSocket connection {local}: no frame written within {deadline_ms} ms",
                              timeout=deadline_ms / 1000 + 10)
            # The server has let go of it: what the kernel held arrives, then the end.
            stalled.settimeout(10)
            while stalled.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        finally:
            stalled.close()
        assert "Client web_1 removed" in gw.wait_log("Client web_1 removed")
    assert len(latencies) == 100 and len(unstalled) == 30
    # Under 10 ms on an idle machine; on a busy one, no slower than twice the turns without the stall.
    bound = max(0.010, 2 * statistics.median(unstalled))
    assert statistics.median(latencies) < bound, (sorted(latencies)[::10], statistics.median(unstalled))


# --- Log floods -----------------------------------------------------------------------------------

def test_a_window_flooding_bad_frames_gets_one_warning_a_second(tavrel, llm):
    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        for _ in range(500):
            await w.send("{not json")
            await w.send(b"\x00\x01")  # audio while not dictating
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.wait_log("Client web_1 removed")
    invalid = [line for line in log.splitlines() if "Invalid JSON from client web_1" in line]
    audio = [line for line in log.splitlines() if "Received binary audio but STT not active for web_1" in line]
    # One a second of each kind, however fast the frames come; the rest are counted.
    assert 1 <= len(invalid) <= 5 and 1 <= len(audio) <= 5, (len(invalid), len(audio))
    assert "more warnings suppressed before it went away" in log or "similar lines suppressed" in log
