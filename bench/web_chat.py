#!/usr/bin/python3
"""The browser chat page: first paint on loopback, the gateway's idle memory with and without it,
and (with --screenshot) the picture of the page used in the README.

Starts `build/tavrel gateway` with a private HOME on a free port and drives headless Chromium
(chromium and chromium-driver, python3-selenium).

    /usr/bin/python3 bench/web_chat.py [--loads 20] [--screenshot docs/web-chat.png]

First paint is Chromium's own "first-contentful-paint" entry of a fresh load of http://127.0.0.1:PORT/
(cache disabled), median and worst of --loads loads. Idle RSS is VmRSS five seconds after start:
once with channels.web.chatPage off, once with it on after the page has been loaded and connected.
"""

import argparse
import http.server
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

import browser  # noqa: E402
from fake_llm import FakeLLM  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


class Gateway:
    def __init__(self, home: pathlib.Path, llm_url: str, chat_page: bool):
        self.port = free_port()
        data = home / ".tavrel"
        data.mkdir(parents=True, exist_ok=True)
        cfg = {"channels": {"web": {"port": self.port, "chatPage": chat_page}, "weixin": {"enabled": False}}}
        (data / "config.json").write_text(json.dumps(cfg))
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("TAVREL_")}
        env.update({"HOME": str(home), "TAVREL_CLOUD_API_BASE": llm_url, "TAVREL_AUTH_TOKEN": "bench-login",
                    "TAVREL_RESOURCES_DIR": str(home / "resources"),
                    "TAVREL_RESOURCES_BASE_URL": "http://127.0.0.1:9/resources", "TAVREL_TTS_URL": "ws://127.0.0.1:9/"})
        self.log = open(home / "gateway.log", "w")
        self.proc = subprocess.Popen([str(BIN), "gateway"], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("gateway did not start")

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Plain(http.server.BaseHTTPRequestHandler):
    """A one-line page: what first paint costs on this machine with nothing to load."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"<!doctype html><title>plain</title><p>hello</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def first_paints(driver, url: str, loads: int) -> list[float]:
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    out = []
    for _ in range(loads):
        driver.get("about:blank")
        driver.get(url)
        paint = browser.wait_for(lambda: driver.execute_script(
            "const e = performance.getEntriesByName('first-contentful-paint')[0]; return e ? e.startTime : 0"),
            what="first paint")
        out.append(paint)
    return out


def take_screenshot(driver, gw: Gateway, llm: FakeLLM, path: pathlib.Path) -> None:
    llm.script([
        {"content": "先看看工作区里有什么。",
         "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}]},
        {"content": "Your workspace holds the assistant's own notes:\n\n"
                    "| File | What it is |\n|---|---|\n| `IDENTITY.md` | who the assistant is |\n"
                    "| `USER.md` | what it has learned about you |\n| `memory/MEMORY.md` | long-term memory |\n\n"
                    "Edit **USER.md** to tell it about yourself, for example:\n\n"
                    "```markdown\n- Name: Ada\n- Language: English\n```"},
    ])
    driver.set_window_size(1100, 720)
    driver.get(f"http://127.0.0.1:{gw.port}/")
    browser.wait_for(lambda: driver.find_element("id", "status").text == "connected", what="connection")
    driver.find_element("id", "input").send_keys("What is in my workspace?")
    driver.find_element("id", "send").click()
    browser.wait_for(lambda: driver.find_elements("css selector", ".msg.assistant table"), 30, "the answer")
    driver.find_element("id", "toggle-settings").click()
    time.sleep(0.3)
    browser.screenshot(driver, path)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--loads", type=int, default=20)
    ap.add_argument("--screenshot", type=pathlib.Path)
    args = ap.parse_args()
    with FakeLLM(strict=False) as llm, tempfile.TemporaryDirectory() as tmp, browser.chromium() as driver:
        home_off = pathlib.Path(tmp) / "off"
        home_on = pathlib.Path(tmp) / "on"
        off = Gateway(home_off, llm.url, chat_page=False)
        time.sleep(5)
        rss_off = rss_kb(off.proc.pid)
        off.stop()

        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plain)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        baseline = first_paints(driver, f"http://127.0.0.1:{plain.server_address[1]}/", args.loads)
        plain.shutdown()
        plain.server_close()

        on = Gateway(home_on, llm.url, chat_page=True)
        url = f"http://127.0.0.1:{on.port}/"
        paints = first_paints(driver, url, args.loads)
        browser.wait_for(lambda: driver.find_element("id", "status").text == "connected", what="connection")
        time.sleep(5)
        rss_on = rss_kb(on.proc.pid)
        if args.screenshot:
            take_screenshot(driver, on, llm, args.screenshot)
        on.stop()
    print(f"first paint over {len(paints)} loads: median {statistics.median(paints):.1f} ms, "
          f"worst {max(paints):.1f} ms (a one-line page on this machine: median "
          f"{statistics.median(baseline):.1f} ms)")
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"idle RSS: page off {rss_off} kB, page on and served {rss_on} kB, difference {rss_on - rss_off:+d} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
