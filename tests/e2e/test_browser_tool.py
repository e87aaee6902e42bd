"""The browser tool inside the running gateway: the model opens a local page, and however the
gateway ends (an interrupt, or killed outright), no Chromium it started is left running."""

import os
import pathlib
import shutil
import signal
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from test_desktop_resources import wait_for

CHROMIUM = pathlib.Path("/usr/lib/chromium/chromium")
pytestmark = pytest.mark.skipif(not CHROMIUM.exists(), reason="no Chromium installed")


class _Page(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>Local page</title><button>Press</button>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def page():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture
def scratch():
    """A temporary directory for the gateway, short enough for Chromium's socket paths."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="tb-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def chromium_marked(mark):
    """Chromium processes whose environment carries `mark` (inherited from the gateway)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if "chrom" not in os.readlink(f"/proc/{entry}/exe"):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def open_page_in_a_turn(gw, llm, url):
    llm.script([{"tool_calls": [{"id": "c1", "name": "browser", "arguments": {"action": "open", "url": url}}]},
                {"content": "opened"}])

    async def turn():
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "open the page"})
        return await w.expect("message", timeout=60)

    return run(turn())


@pytest.mark.parametrize("how", ["interrupt", "kill"])
def test_no_browser_outlives_the_gateway(tavrel, llm, page, how, scratch):
    mark = f"TAVREL_E2E_BROWSER={os.getpid()}-{how}"
    gw = Gateway(tavrel, llm.url, env={mark.split("=")[0]: mark.split("=")[1], "TMPDIR": str(scratch)})
    with gw:
        answer = open_page_in_a_turn(gw, llm, page)
        assert answer.get("content") == "opened", gw.log()
        # The model saw the page the browser loaded.
        tool_results = [m for r in llm.requests() for m in r["body"]["messages"] if m.get("role") == "tool"]
        assert tool_results and tool_results[0]["content"].startswith(f"Opened tab 1: Local page\nURL: {page}\n"), gw.log()
        assert chromium_marked(mark), "the browser was not started"
        assert list(scratch.glob("tavrel-chromium-*")), "no browser profile in use"
        started = time.monotonic()
        if how == "interrupt":
            gw.proc.send_signal(signal.SIGINT)
            assert gw.proc.wait(timeout=15) == 0, gw.log()
            assert time.monotonic() - started < 6
            # An orderly stop: the browser quit and its profile went with it.
            assert not list(scratch.glob("tavrel-chromium-*"))
        else:
            gw.proc.kill()
            gw.proc.wait(timeout=15)
        wait_for(lambda: not chromium_marked(mark), timeout=10, what="every Chromium process to end")
