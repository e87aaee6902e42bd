"""The chat page the gateway serves on its desktop port, in real headless Chromium."""

import asyncio
import http.client
import http.server
import json
import os
import threading

import pytest
import websockets
import websockets.exceptions

import browser
from browser import wait_for
from desktop import Gateway, Window, run, write_session
from fake_llm import FakeLLM

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium, chromedriver and selenium are needed")

STANDING = "standing-login-6d1f0e"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture(scope="module")
def driver():
    with browser.chromium() as d:
        yield d


def get(port: int, path: str, host: str | None = None, method: str = "GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, headers={"Host": host or f"127.0.0.1:{port}"})
        r = conn.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        conn.close()


def open_page(driver, gw, host="127.0.0.1"):
    driver.get(f"http://{host}:{gw.port}/")
    driver.execute_script("localStorage.clear()")
    driver.get(f"http://{host}:{gw.port}/")
    wait_for(lambda: driver.find_element("id", "status").text == "connected", what="the page to connect")


def by_css(driver, css):
    return driver.find_elements("css selector", css)


def type_message(driver, text):
    box = driver.find_element("id", "input")
    box.send_keys(text)
    driver.find_element("id", "send").click()


def open_settings(driver):
    if not driver.find_element("id", "settings").is_displayed():
        driver.find_element("id", "toggle-settings").click()


def test_files_served_with_types_and_policy_and_only_to_loopback_hosts(tavrel, llm):
    with Gateway(tavrel, llm.url) as gw:
        for path, kind in [("/", "text/html"), ("/index.html", "text/html"), ("/app.js", "text/javascript"),
                           ("/markdown.js", "text/javascript"), ("/app.css", "text/css"), ("/?x=1", "text/html"),
                           ("/highlight.js", "text/javascript"), ("/i18n.js", "text/javascript"),
                           ("/stream.js", "text/javascript"), ("/settings.js", "text/javascript"),
                           ("/favicon.svg", "image/svg+xml")]:
            status, headers, body = get(gw.port, path)
            assert status == 200 and headers["content-type"].startswith(kind), (path, headers)
            assert headers["content-security-policy"].startswith("default-src 'self'")
            assert "script-src" not in headers["content-security-policy"]  # scripts: own files only
            assert headers["x-content-type-options"] == "nosniff"
            assert body
        status, headers, _ = get(gw.port, "/../etc/passwd")
        assert status == 404 and headers["x-content-type-options"] == "nosniff"
        assert get(gw.port, "/", method="POST")[0] == 405
        status, _, body = get(gw.port, "/", method="HEAD")
        assert status == 200 and body == b""
        for host in ["localhost", "[::1]", "127.0.0.1"]:
            assert get(gw.port, "/", host=f"{host}:{gw.port}")[0] == 200
        # A name that resolves here by DNS rebinding, or the right name with another port.
        for host in [f"rebind.example:{gw.port}", f"127.0.0.1:{gw.port + 1}", "127.0.0.1"]:
            assert get(gw.port, "/", host=host)[0] == 403, host


def test_page_off_by_configuration(tavrel, llm):
    async def main(gw):
        with pytest.raises(websockets.exceptions.InvalidStatusCode):
            await Window.open(gw, origin=f"http://127.0.0.1:{gw.port}")

    with Gateway(tavrel, llm.url, config={"channels": {"web": {"chatPage": False}}}) as gw:
        assert get(gw.port, "/")[0] == 403
        run(main(gw))


def test_chat_turn_with_tool_progress_and_model_text_kept_inert(tavrel, llm, driver):
    llm.script([
        {"tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}]},
        {"content": "Here is **bold**, a [link](https://example.org) and "
                    "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>\n\n"
                    "- one\n- two\n\n```\ncode <b>x</b>\n```"},
    ])
    with Gateway(tavrel, llm.url, env={"TAVREL_AUTH_TOKEN": STANDING}) as gw:
        open_page(driver, gw)
        type_message(driver, "list the workspace")
        answer = wait_for(lambda: by_css(driver, ".msg.assistant .body"), 30, "the answer")[-1]
        assert "<img src=x onerror=" in answer.text and "<script>" in answer.text
        assert answer.find_elements("css selector", "img, script") == []
        assert driver.execute_script("return window.__pwned === undefined")
        assert answer.find_element("css selector", "strong").text == "bold"
        assert answer.find_element("css selector", "a").get_attribute("href") == "https://example.org/"
        assert [li.text for li in answer.find_elements("css selector", "li")] == ["one", "two"]
        assert answer.find_element("css selector", "pre code").text == "code <b>x</b>"
        # The tool's progress stays in the page, folded, above the answer.
        names = [e.get_attribute("textContent") for e in by_css(driver, ".progress .tool-name")]
        assert "list_dir" in names
        user = by_css(driver, ".msg.user .body")[-1]
        assert user.text == "list the workspace"
        # The browser never saw the standing token, and the gateway never wrote it down.
        assert STANDING not in driver.page_source
        assert llm.requests()[0]["headers"]["authorization"] == f"Bearer {STANDING}"
    assert STANDING not in gw.log()


def test_permission_question_answered_always_in_the_page(tavrel, llm, driver, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "a.txt").write_text("alpha")
    (outside / "b.txt").write_text("beta")
    llm.script([
        {"tool_calls": [{"id": "c1", "name": "read_file", "arguments": {"path": str(outside / "a.txt")}}]},
        {"content": "read a"},
        {"tool_calls": [{"id": "c2", "name": "read_file", "arguments": {"path": str(outside / "b.txt")}}]},
        {"content": "read b"},
    ])
    with Gateway(tavrel, llm.url, config={"tools": {"permissionMode": "strict"}}) as gw:
        open_page(driver, gw)
        open_settings(driver)
        wait_for(lambda: driver.find_element("id", "permission-mode").get_attribute("value") == "strict",
                 what="the permission mode")
        driver.find_element("id", "token").send_keys("page-token")
        driver.find_element("id", "save-token").click()
        type_message(driver, "read a")
        card = wait_for(lambda: by_css(driver, ".permission"), 30, "the question")[0]
        assert str(outside / "a.txt") in card.text
        card.find_element("css selector", "button[data-choice=always]").click()
        wait_for(lambda: any(e.text == "read a" for e in by_css(driver, ".msg.assistant .body")), 30, "answer a")
        trusted = json.loads((tavrel.data / "trusted_paths.json").read_text())
        assert [d["path"] for d in trusted["trusted_directories"]] == [str(outside)]
        # The same folder is not asked about again.
        type_message(driver, "read b")
        wait_for(lambda: any(e.text == "read b" for e in by_css(driver, ".msg.assistant .body")), 30, "answer b")
        assert len(by_css(driver, ".permission")) == 1
        # The page's token reached the model as the login.
        assert {r["headers"]["authorization"] for r in llm.requests()} == {"Bearer page-token"}
        # The trusted folder shows in the settings (after the page asks again).
        driver.refresh()
        wait_for(lambda: driver.find_element("id", "status").text == "connected", what="reconnect")
        open_settings(driver)
        wait_for(lambda: str(outside) in driver.find_element("id", "trusted-list").text, what="trusted list")


def test_history_pages_in_on_scroll(tavrel, llm, driver):
    messages = []
    for i in range(95):
        messages.append({"role": "user" if i % 2 == 0 else "assistant", "content": f"entry {i:03d}",
                         "timestamp": f"2026-12-01T10:{i // 60:02d}:{i % 60:02d}"})
    write_session(tavrel, "main:desktop", messages)
    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        shown = lambda: [e.text for e in by_css(driver, ".msg .body")]  # noqa: E731
        wait_for(lambda: len(shown()) >= 50, what="the first page")
        assert shown()[-1] == "entry 094"
        for _ in range(5):
            driver.execute_script("document.getElementById('messages').scrollTop = 0")
            try:
                wait_for(lambda: len(shown()) == 95, 2, "older pages")
                break
            except AssertionError:
                continue
        assert shown() == [f"entry {i:03d}" for i in range(95)]
        assert not driver.find_element("id", "history-note").is_displayed()


def test_model_choice_saved_as_the_file_the_agent_reads(tavrel, llm, driver):
    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        open_settings(driver)
        driver.find_element("id", "provider-custom").click()
        driver.find_element("id", "custom-base").send_keys(llm.url + "/v1")
        driver.find_element("id", "custom-model").send_keys("page-model")
        driver.find_element("id", "custom-key").send_keys("sk-page")
        driver.find_element("id", "test-model").click()
        wait_for(lambda: driver.find_element("id", "model-result").text.startswith("✓"), 20, "the test result")
        driver.find_element("id", "save-model").click()
        path = tavrel.data / "active_provider.json"
        wait_for(path.exists, what="the choice file")
        assert json.loads(path.read_text()) == {"type": "custom", "api_base": llm.url + "/v1", "model": "page-model",
                                                "api_key": "sk-page"}
        assert os.stat(path).st_mode & 0o777 == 0o600
        # The key stays out of the browser's storage.
        assert "sk-page" not in driver.execute_script("return JSON.stringify(localStorage)")
    shown = tavrel.run("model", "show")
    assert "page-model" in shown.stdout


class OtherSite(http.server.BaseHTTPRequestHandler):
    """A page of another origin that tries to open the gateway's socket."""

    target = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = (
            "<!doctype html><title>pending</title><script>"
            f"const ws = new WebSocket('ws://127.0.0.1:{self.target}/');"
            "ws.onopen = () => { document.title = 'opened'; };"
            "ws.onclose = () => { if (document.title === 'pending') document.title = 'refused'; };"
            "</script>"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def test_other_origins_cannot_open_the_socket(tavrel, llm, driver):
    with Gateway(tavrel, llm.url) as gw:
        OtherSite.target = gw.port
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherSite)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
            wait_for(lambda: driver.title != "pending", what="the socket attempt")
            assert driver.title == "refused"
        finally:
            server.shutdown()
            server.server_close()
        assert f"Refused WebSocket upgrade from web origin http://127.0.0.1:{server.server_address[1]}" in gw.log()
        # The page's own origins, by either loopback name, are let in.
        open_page(driver, gw, host="localhost")

        async def origins():
            for origin in (f"http://127.0.0.1:{gw.port}", f"http://localhost:{gw.port}"):
                w = await Window.open(gw, origin=origin)
                assert (await w.recv())["type"] == "connected"
                await w.close()
            for origin in (f"http://127.0.0.1:{gw.port + 1}", f"https://127.0.0.1:{gw.port}", "null"):
                with pytest.raises(websockets.exceptions.InvalidStatusCode):
                    await Window.open(gw, origin=origin)

        run(origins())


def test_standing_token_survives_new_windows_and_logout(tavrel, llm):
    """The token given at start is where "a new connection" and "logout" return to."""

    async def main(gw):
        def last_bearer():
            return llm.requests()[-1]["headers"].get("authorization")

        async def answered(w, text):
            # Replies go to every window of the conversation: skip those of earlier turns.
            while not (await w.expect("message", 30))["content"].startswith("echo: " + text):
                pass

        a = await Window.open(gw)
        await a.expect("connected")
        await a.send({"content": "one"})
        await answered(a, "one")
        assert last_bearer() == f"Bearer {STANDING}"

        await a.send({"type": "auth", "token": "window-token"})
        await a.send({"content": "two"})
        await answered(a, "two")
        assert last_bearer() == "Bearer window-token"

        b = await Window.open(gw)  # a new window: the process-wide token goes back to the standing one
        await b.expect("connected")
        await b.send({"type": "ping"})  # answered once its start (the token reset included) is over
        await b.expect("pong")
        await a.send({"content": "three"})
        await answered(a, "three")
        assert last_bearer() == f"Bearer {STANDING}"

        await a.send({"type": "auth", "token": "window-token"})
        await a.send({"type": "logout"})
        await b.send({"content": "four"})
        await answered(b, "four")
        assert last_bearer() == f"Bearer {STANDING}"

        await b.send({"type": "auth", "token": ""})  # no token of its own: the standing one again
        await b.send({"content": "five"})
        await answered(b, "five")
        assert last_bearer() == f"Bearer {STANDING}"
        await a.close()
        await b.close()

    with Gateway(tavrel, llm.url, env={"TAVREL_AUTH_TOKEN": STANDING}) as gw:
        run(main(gw))
        assert STANDING not in gw.log()
    status = tavrel.run("status", env={"TAVREL_AUTH_TOKEN": STANDING})
    assert "Login token (TAVREL_AUTH_TOKEN): set" in status.stdout and STANDING not in status.stdout
    assert "Login token (TAVREL_AUTH_TOKEN): not set" in tavrel.run("status").stdout
    agent = tavrel.run("agent", "-m", "six", "--no-markdown", "--logs",
                       env={"TAVREL_AUTH_TOKEN": STANDING, "TAVREL_CLOUD_API_BASE": llm.url}, timeout=60)
    assert "echo: six" in agent.stdout, agent.stdout + agent.stderr
    assert STANDING not in agent.stdout + agent.stderr


PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6364f8cf50"
    "0f0003860180a5a3476b0000000049454e44ae426082")


def test_image_upload_reaches_the_model(tavrel, llm, driver, tmp_path):
    picture = tmp_path / "dot.png"
    picture.write_bytes(PNG)
    with Gateway(tavrel, llm.url, env={"TAVREL_AUTH_TOKEN": STANDING}) as gw:
        open_page(driver, gw)
        field = driver.find_element("id", "image-input")
        driver.execute_script("arguments[0].style.display = 'block'", field)
        field.send_keys(str(picture))
        wait_for(lambda: by_css(driver, "#attachments img"), what="the preview")
        type_message(driver, "what is this?")
        wait_for(lambda: by_css(driver, ".msg.assistant .body"), 30, "the answer")
        # Shown in the page, stored in the workspace's uploads, named to the model.
        assert by_css(driver, ".msg.user img.media")
        assert by_css(driver, "#attachments img") == []
        uploads = list((tavrel.data / "workspace" / "uploads").glob("upload_*.png"))
        assert len(uploads) == 1 and uploads[0].read_bytes() == PNG
        assert str(uploads[0]) in json.dumps(llm.requests()[0]["body"]["messages"][-1])
