"""The chat page as the whole control surface, in real headless Chromium against the running gateway:
stopping and interrupting turns, WeChat binding against the fake ilink service, the saved model
choice, skills, components, team members, and the page's language, theme, keyboard and narrow
layout."""

import http.server
import json
import threading

import pytest

import browser
from browser import wait_for
from desktop import Gateway, Window, run  # first: it puts tests/fakes on the import path
import fake_ilink  # noqa: E402
from fake_llm import FakeLLM
from test_skills_requests import Store, skill_md

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium, chromedriver and selenium are needed")

LOGIN = {"TAVREL_AUTH_TOKEN": "standing-login"}


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture(scope="module")
def driver():
    with browser.chromium() as d, browser.hooked_socket(d):
        yield d


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path / "store")
    yield s
    s.close()


def css(driver, selector):
    return driver.find_elements("css selector", selector)


def by_id(driver, name):
    return driver.find_element("id", name)


def open_page(driver, gw):
    driver.get(f"http://127.0.0.1:{gw.port}/")
    driver.execute_script("localStorage.clear()")
    driver.get(f"http://127.0.0.1:{gw.port}/")
    wait_for(lambda: by_id(driver, "status").get_attribute("data-state") == "open", what="the page to connect")


def type_message(driver, text):
    by_id(driver, "input").send_keys(text)
    by_id(driver, "send").click()


def open_settings(driver):
    if not by_id(driver, "settings").is_displayed():
        by_id(driver, "toggle-settings").click()
    wait_for(lambda: by_id(driver, "settings").is_displayed(), what="the settings")


def sent_types(driver):
    return [f.get("type") for f in browser.sent_frames(driver)]


def test_stop_ends_the_turn_in_the_page_and_at_the_gateway(tavrel, llm, driver):
    llm.script([{"content": "too late", "delay": 8}])
    with Gateway(tavrel, llm.url, env=LOGIN) as gw:
        open_page(driver, gw)
        type_message(driver, "take your time")
        # While the model thinks before its first token: a waiting line in the turn's block.
        waiting = wait_for(lambda: css(driver, ".progress .waiting"), what="the waiting indicator")[0]
        assert waiting.is_displayed() and by_id(driver, "stop").is_displayed()
        gw.wait_log("[LLM] Sending request")
        by_id(driver, "stop").click()
        assert sent_types(driver)[-1] == "interrupt"
        block = css(driver, ".progress")[-1]
        assert "stopped" in block.get_attribute("class").split()
        assert block.get_attribute("open") is None and block.find_element("css selector", "summary").text == "Stopped"
        assert not css(driver, ".progress .waiting") and not by_id(driver, "stop").is_displayed()
        gw.wait_log("Task interrupted for session")
        # The next message gets its own answer; the stopped one never shows up.
        llm.script([{"content": "fresh answer"}])
        type_message(driver, "again")
        wait_for(lambda: any(e.text == "fresh answer" for e in css(driver, ".msg.assistant .body")), 30, "the answer")
        assert not any("too late" in e.text for e in css(driver, ".msg.assistant"))
        assert not css(driver, ".progress .waiting")


def test_a_message_sent_during_a_turn_shows_that_it_interrupted_it(tavrel, llm, driver):
    llm.script([{"content": "first answer", "delay": 8}, {"content": "second answer"}])
    with Gateway(tavrel, llm.url, env=LOGIN) as gw:
        open_page(driver, gw)
        type_message(driver, "one")
        wait_for(lambda: css(driver, ".progress .waiting"), what="the first turn")
        gw.wait_log("[LLM] Sending request")
        type_message(driver, "two")
        first = css(driver, ".progress")[0]
        assert first.get_attribute("data-end") == "interrupted"
        assert first.find_element("css selector", "summary").text == "Interrupted by your next message"
        wait_for(lambda: any(e.text == "second answer" for e in css(driver, ".msg.assistant .body")), 30, "answer two")
        gw.wait_log("Task interrupted for session")
        assert [e.text for e in css(driver, ".msg.user .body")] == ["one", "two"]
        assert not any("first answer" in e.text for e in css(driver, ".msg.assistant"))
        # A turn without tools leaves no empty block behind.
        assert len(css(driver, ".progress")) == 1


class Ilink:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), fake_ilink.Handler)
        self.server.daemon_threads = True
        self.state = fake_ilink.State()
        self.server.state = self.state
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_wechat_binding_with_the_locally_drawn_code_and_unbinding(tavrel, llm, driver):
    ilink = Ilink()
    ilink.state.qr_statuses = ["wait", "scaned", "confirmed"]
    ilink.state.confirm = {"botToken": "bt-page-secret", "ilinkUserId": "me@im.wechat"}
    config = {"channels": {"weixin": {"enabled": False, "apiBaseUrl": ilink.url, "botToken": ""}}}
    try:
        with Gateway(tavrel, llm.url, config=config) as gw:
            open_page(driver, gw)
            open_settings(driver)
            wait_for(lambda: by_id(driver, "wechat-status").text == "Not bound", what="the WeChat status")
            by_id(driver, "wechat-bind").click()
            code = wait_for(lambda: by_id(driver, "wechat-qr").is_displayed() and by_id(driver, "wechat-qr"),
                            what="the code")
            assert code.get_attribute("src").startswith("data:image/png;base64,")
            assert driver.execute_script("return arguments[0].naturalWidth", code) >= 29 * 8
            wait_for(lambda: by_id(driver, "wechat-status").text == "Bound", 20, "the binding")
            assert by_id(driver, "wechat-result").text == "微信绑定成功！"
            assert not by_id(driver, "wechat-code").is_displayed() and by_id(driver, "wechat-unbind").is_displayed()
            checks = [f for f in browser.sent_frames(driver) if f["type"] == "weixin_check_status"]
            assert len(checks) == 3 and {f["qrcode"] for f in checks} == {"qr-ticket-1"}
            saved = json.loads((tavrel.data / "config.json").read_text())
            assert saved["channels"]["weixin"]["botToken"] == "bt-page-secret"
            assert "bt-page-secret" not in driver.page_source

            by_id(driver, "wechat-unbind").click()
            wait_for(lambda: by_id(driver, "wechat-status").text == "Not bound", what="the unbinding")
            assert by_id(driver, "wechat-result").text == "微信已解除绑定"
            assert json.loads((tavrel.data / "config.json").read_text())["channels"]["weixin"]["botToken"] == ""

            # A code that expires stops the polling and offers a new one; a failing service says so there.
            ilink.state.qr_statuses = ["expired"]
            by_id(driver, "wechat-bind").click()
            wait_for(lambda: by_id(driver, "wechat-result").text == "二维码已过期，请重新获取", what="the expiry")
            assert by_id(driver, "wechat-bind").text == "New code" and not by_id(driver, "wechat-code").is_displayed()
            with ilink.state.lock:
                ilink.state.replies["/ilink/bot/get_bot_qrcode"] = [{"status": 502, "body": {"err": "down"}}]
            by_id(driver, "wechat-bind").click()
            wait_for(lambda: by_id(driver, "wechat-result").text.startswith("获取二维码失败"), 20, "the failure")
            assert by_id(driver, "wechat-result").get_attribute("data-ok") == "no"
            assert not css(driver, ".notice.error")  # shown in its section, not in the chat
    finally:
        ilink.close()


def test_model_choice_shown_from_the_gateway_without_its_key(tavrel, llm, driver):
    tavrel.data.mkdir(parents=True, exist_ok=True)
    (tavrel.data / "active_provider.json").write_text(json.dumps(
        {"type": "custom", "api_base": "http://127.0.0.1:9/v1", "model": "saved-model", "api_key": "sk-never-shown"}))

    async def ask(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "get_active_provider"})
        answer = await w.expect("active_provider")
        await w.close()
        return answer

    with Gateway(tavrel, llm.url) as gw:
        assert run(ask(gw)) == {"type": "active_provider", "provider": {
            "type": "custom", "model": "saved-model", "api_base": "http://127.0.0.1:9/v1", "has_key": True}}
        open_page(driver, gw)
        open_settings(driver)
        wait_for(lambda: "saved-model" in by_id(driver, "model-current").text, what="the saved choice")
        assert by_id(driver, "model-current").text == \
            "In use: custom API at http://127.0.0.1:9/v1, model saved-model, key saved"
        assert by_id(driver, "provider-custom").is_selected()
        assert by_id(driver, "custom-base").get_attribute("value") == "http://127.0.0.1:9/v1"
        assert by_id(driver, "custom-key").get_attribute("value") == ""
        assert "sk-never-shown" not in driver.page_source
        assert "sk-never-shown" not in driver.execute_script("return JSON.stringify(localStorage)")
        # Choosing the cloud is shown back as the gateway saved it.
        by_id(driver, "provider-cloud").click()
        by_id(driver, "cloud-model").clear()
        by_id(driver, "cloud-model").send_keys("cloud-pick")
        by_id(driver, "save-model").click()
        wait_for(lambda: by_id(driver, "model-current").text == "In use: Tavrel cloud, model cloud-pick",
                 what="the new choice")
        assert json.loads((tavrel.data / "active_provider.json").read_text()) == {"type": "cloud", "model": "cloud-pick"}


def test_skills_installed_with_progress_and_uninstalled(tavrel, llm, driver, store):
    url = store.publish("weather.zip", [
        {"name": "weather/SKILL.md", "data": skill_md("Forecasts", {"tavrel": {"emoji": "🌤", "source": "store"}})},
        {"name": "weather/data.bin", "data": "x" * 300000},
    ])
    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        open_settings(driver)
        names = lambda: [e.text.split("\n")[0] for e in css(driver, "#skills-list li strong")]  # noqa: E731
        wait_for(lambda: names(), what="the skills list")
        assert "weather" not in " ".join(names())
        assert css(driver, "#skills-list .tag")  # built-in skills cannot be uninstalled
        by_id(driver, "skill-name").send_keys("weather")
        by_id(driver, "skill-url").send_keys(url)
        by_id(driver, "skill-install").click()
        wait_for(lambda: by_id(driver, "skills-result").text == "技能 weather 安装成功", 30, "the installation")
        wait_for(lambda: "🌤 weather" in names(), what="the new skill in the list")
        progress = [f for f in browser.sent_frames(driver) if f["type"] == "install_skill"]
        assert progress == [{"type": "install_skill", "skill_name": "weather", "download_url": url}]
        assert (tavrel.data / "workspace" / "skills" / "weather" / "SKILL.md").exists()
        row = next(li for li in css(driver, "#skills-list li") if "🌤 weather" in li.text)
        row.find_element("css selector", "button").click()
        wait_for(lambda: by_id(driver, "skills-result").text == "技能 weather 卸载成功", what="the uninstall")
        wait_for(lambda: "🌤 weather" not in names(), what="the list without it")
        assert not (tavrel.data / "workspace" / "skills" / "weather").exists()


def test_components_listed_and_a_failed_download_reported(tavrel, llm, driver):
    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        open_settings(driver)
        rows = wait_for(lambda: len(css(driver, "#resources-list li")) == 3 and css(driver, "#resources-list li"),
                        what="the components")
        assert [r.get_attribute("data-name") for r in rows] == ["vosk", "chromium", "vosk-large"]
        # The start-up downloads fail at once here, but a slow machine may still show them under way.
        wait_for(lambda: all("not installed" in r.text for r in css(driver, "#resources-list li")), 20,
                 "every component shown as not installed")
        rows = css(driver, "#resources-list li")
        # The store is unreachable in tests: the download is refused and the page says why.
        rows[1].find_element("css selector", "button").click()
        wait_for(lambda: by_id(driver, "resources-result").text, 20, "the outcome")
        assert by_id(driver, "resources-result").get_attribute("data-ok") == "no"
        assert {"type": "resource_download", "name": "chromium"} in browser.sent_frames(driver)


def test_team_member_created_and_talked_to(tavrel, llm, driver):
    llm.script([{"content": "member here"}])
    with Gateway(tavrel, llm.url, env=LOGIN) as gw:
        open_page(driver, gw)
        open_settings(driver)
        wait_for(lambda: by_id(driver, "team-list").text == "None yet.", what="the empty team")
        by_id(driver, "member-create").click()
        wait_for(lambda: by_id(driver, "team-result").text == "创建失败：请填写成员昵称", what="the refusal")
        by_id(driver, "member-nickname").send_keys("Ada")
        by_id(driver, "member-identity").send_keys("Writes reports")
        by_id(driver, "member-create").click()
        wait_for(lambda: "Ada" in by_id(driver, "team-list").text, what="the new member")
        members = json.loads((tavrel.data / "workspace" / "team" / "members.json").read_text())
        assert [m["nickname"] for m in members] == ["Ada"]
        by_id(driver, "team-list").find_element("css selector", "button").click()
        wait_for(lambda: by_id(driver, "member-chat").is_displayed(), what="the member chat")
        by_id(driver, "member-input").send_keys("hello Ada")
        by_id(driver, "member-send").click()
        wait_for(lambda: "member here" in by_id(driver, "member-messages").text, 30, "the member's answer")
        assert not css(driver, ".msg.assistant")  # the main conversation is left alone


def test_keyboard_theme_and_narrow_layout(tavrel, llm, driver):
    from selenium.webdriver.common.keys import Keys

    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        # Attach is reached by keyboard, right before the message field.
        box = by_id(driver, "input")
        box.click()
        box.send_keys(Keys.SHIFT, Keys.TAB)
        assert driver.execute_script("return document.activeElement.id") == "attach"
        assert by_id(driver, "input").get_attribute("aria-label") == "Message"
        # Esc closes the settings and gives the focus back to their button.
        open_settings(driver)
        driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(lambda: not by_id(driver, "settings").is_displayed(), what="the settings to close")
        assert driver.execute_script("return document.activeElement.id") == "toggle-settings"
        # The theme: system, light, dark, and kept over a reload.
        background = lambda: driver.execute_script("return getComputedStyle(document.documentElement).backgroundColor")  # noqa
        by_id(driver, "theme").click()
        light = background()
        by_id(driver, "theme").click()
        assert by_id(driver, "theme").get_attribute("aria-label") == "Theme: dark" and background() != light
        driver.refresh()
        wait_for(lambda: by_id(driver, "theme").get_attribute("aria-label") == "Theme: dark", what="the theme after a reload")
        assert driver.execute_script("return document.documentElement.dataset.theme") == "dark"
        by_id(driver, "theme").click()
        assert driver.execute_script("return document.documentElement.dataset.theme") is None
        # 375 px: nothing wider than the screen, a usable message field, settings over the whole screen.
        browser.viewport(driver, 375, 740, mobile=True)
        try:
            wait_for(lambda: driver.execute_script("return window.innerWidth") == 375, what="the narrow viewport")
            assert driver.execute_script("return document.documentElement.scrollWidth") <= 375
            assert by_id(driver, "input").size["width"] >= 180 and by_id(driver, "send").is_displayed()
            open_settings(driver)
            rect = driver.execute_script("return document.getElementById('settings').getBoundingClientRect().toJSON()")
            assert rect["x"] == 0 and rect["width"] == 375 and rect["y"] == 0
            by_id(driver, "close-settings").click()
            assert not by_id(driver, "settings").is_displayed()
        finally:
            browser.reset_viewport(driver)


def test_code_blocks_coloured_and_copied_tables_aligned(tavrel, llm, driver):
    code = 'def f(x):\n    # add one\n    return x + 1  # "not a string"\n'
    llm.script([{"content": f"| left | mid | right |\n|:--|:-:|--:|\n| a | b | c |\n\n```python\n{code}```"}])
    with Gateway(tavrel, llm.url, env=LOGIN) as gw:
        open_page(driver, gw)
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": f"http://127.0.0.1:{gw.port}", "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        type_message(driver, "show me")
        answer = wait_for(lambda: css(driver, ".msg.assistant .code-block"), 30, "the answer")[0]
        shown = answer.find_element("css selector", "pre code")
        assert shown.get_attribute("textContent") == code.rstrip("\n")
        tokens = {(s.get_attribute("class"), s.text) for s in shown.find_elements("css selector", "span")}
        assert {("tok-keyword", "def"), ("tok-function", "f"), ("tok-comment", "# add one"), ("tok-keyword", "return"),
                ("tok-number", "1"), ("tok-comment", '# "not a string"')} <= tokens
        assert not shown.find_elements("css selector", ".tok-string")
        answer.find_element("css selector", ".copy").click()
        wait_for(lambda: answer.find_element("css selector", ".copy").text == "Copied", what="the copy")
        pasted = driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; navigator.clipboard.readText().then(done, (e) => done(String(e)))")
        assert pasted == code.rstrip("\n")
        cells = css(driver, ".msg.assistant td")
        assert [c.get_attribute("class") for c in cells] == ["align-left", "align-center", "align-right"]
        assert [c.value_of_css_property("text-align") for c in cells] == ["left", "center", "right"]


def test_page_words_follow_the_browsers_language(tavrel, llm):
    with Gateway(tavrel, llm.url) as gw, browser.chromium(lang="zh-CN") as zh:
        zh.get(f"http://127.0.0.1:{gw.port}/")
        wait_for(lambda: by_id(zh, "status").text == "已连接", what="the page in Chinese")
        assert zh.execute_script("return document.documentElement.lang") == "zh-CN"
        assert by_id(zh, "send").text == "发送" and by_id(zh, "toggle-settings").text == "设置"
        assert by_id(zh, "input").get_attribute("placeholder").startswith("给 tavrel 发消息")
        assert zh.find_element("css selector", "link[rel=icon]").get_attribute("href").endswith("/favicon.svg")


def test_feishu_status_binding_and_unbinding(tavrel, llm, driver, tmp_path):
    from conftest import ROOT

    cli = tmp_path / "fake-cli"
    cli.mkdir()
    env = {"FAKE_LARK_CLI_DIR": str(cli), "TAVREL_LARK_CLI_PATH": str(ROOT / "tests" / "fakes" / "fake_lark_cli.py")}
    with Gateway(tavrel, llm.url, env=env) as gw:
        open_page(driver, gw)
        open_settings(driver)
        wait_for(lambda: by_id(driver, "feishu-status").text == "Not bound", what="the Feishu status")
        by_id(driver, "feishu-bind").click()
        wait_for(lambda: by_id(driver, "feishu-status").text == "Bound as Ada", 30, "the binding")
        assert by_id(driver, "feishu-result").text == "飞书接入成功"
        assert not by_id(driver, "feishu-link").is_displayed() and not by_id(driver, "feishu-cancel").is_displayed()
        # The flow's links open in a new tab; anything but http(s) is not shown at all.
        browser.inject(driver, {"type": "feishu_qrcode", "url": "https://accounts.feishu.test/verify?c=7", "stage": "login"})
        link = by_id(driver, "feishu-link").find_element("css selector", "a")
        assert link.get_attribute("href") == "https://accounts.feishu.test/verify?c=7"
        assert link.get_attribute("rel") == "noopener noreferrer" and link.get_attribute("target") == "_blank"
        browser.inject(driver, {"type": "feishu_qrcode", "url": "javascript:alert(1)", "stage": "login"})
        assert not by_id(driver, "feishu-link").find_elements("css selector", "a")
        by_id(driver, "feishu-unbind").click()
        wait_for(lambda: by_id(driver, "feishu-status").text == "Not bound", what="the unbinding")
        assert by_id(driver, "feishu-result").text == "飞书已解除绑定"
        # A Feishu tool short of permissions: the chat offers the authorization, with the retry.
        by_id(driver, "close-settings").click()
        browser.inject(driver, {"type": "feishu_scope_required", "timestamp": "2026-12-01T10:00:00",
                                "required_scopes": ["calendar:read"], "retry_content": "my week?", "retry_attempt": 0})
        card = css(driver, ".permission")[-1]
        assert "calendar:read" in card.text
        card.find_element("css selector", "button").click()
        asked = [f for f in browser.sent_frames(driver) if f["type"] == "feishu_scope_authorize"]
        assert asked == [{"type": "feishu_scope_authorize", "scopes": ["calendar:read"], "retry_content": "my week?",
                          "retry_attempt": 0}]
        assert by_id(driver, "settings").is_displayed()  # where the flow's steps and link are shown


def test_a_question_about_an_mcp_tool_names_the_server_and_the_tool(tavrel, llm, driver):
    with Gateway(tavrel, llm.url) as gw:
        open_page(driver, gw)
        browser.inject(driver, {"type": "permission_request", "request_id": "q1", "kind": "mcp_tool",
                                "server": "everything", "tool": "echo", "message": "允许运行 MCP 服务器 everything 的工具 echo 吗？"})
        card = css(driver, ".permission")[-1]
        assert "MCP server" in card.text and "everything / echo" in card.text
        always = card.find_element("css selector", "button[data-choice=always]")
        assert always.text == "Always allow this tool"
        always.click()
        answered = [f for f in browser.sent_frames(driver) if f["type"] == "permission_response"]
        assert answered[-1]["request_id"] == "q1" and answered[-1]["trust_type"] == "permanent"
