"""Permission questions of strict mode asked in the bot chat the turn came from (Telegram with buttons,
WeChat with numbered answers), shown on the desktop as well; the first answer decides, another message
ends the wait as a refusal, and tools.permissionTimeout refuses a question nobody answers."""

import asyncio
import http.server
import json
import threading
import time

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from fake_telegram import FakeTelegram
import fake_ilink

TOKEN = "4242:test-token"
WX_TOKEN = "bt-questions"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture
def telegram():
    with FakeTelegram(token=TOKEN) as fake:
        yield fake


@pytest.fixture
def outside(tavrel):
    folder = tavrel.home / "outside"
    folder.mkdir(parents=True)
    (folder / "notes.txt").write_text("the secret plan")
    return folder


def read_call(path, call_id="r1"):
    return {"tool_calls": [{"id": call_id, "name": "read_file", "arguments": {"path": str(path)}}]}


def tool_results(llm) -> list[str]:
    """The result of every tool call the model saw, once each, in order."""
    results = {}
    for r in llm.requests():
        for m in r["body"]["messages"]:
            if m.get("role") == "tool":
                results[m["tool_call_id"]] = m["content"].split("\n\n<system-reminder>")[0]
    return list(results.values())


def user_texts(llm) -> list[str]:
    """Every user message the model saw, once each, in order."""
    texts = {}
    for r in llm.requests():
        for m in r["body"]["messages"]:
            if m["role"] == "user" and isinstance(m["content"], str):
                texts[m["content"].split("\n\n<system-reminder>")[0]] = True
    return list(texts)


def telegram_gateway(tavrel, llm, telegram, timeout=None):
    tools = {"permissionMode": "strict"}
    if timeout is not None:
        tools["permissionTimeout"] = timeout
    return Gateway(tavrel, llm.url, config={
        "tools": tools,
        "channels": {"telegram": {"enabled": True, "token": TOKEN, "apiBase": telegram.url, "allowFrom": ["@alice"]}},
    }, env={"TAVREL_AUTH_TOKEN": "login-1"})


def questions(telegram):
    return [r for r in telegram.requests("sendMessage") if "reply_markup" in r["params"]]


def test_a_question_is_answered_with_a_telegram_button_while_the_desktop_sees_it_too(tavrel, llm, telegram, outside):
    llm.script([read_call(outside / "notes.txt"), {"content": "done reading"}])
    gw = telegram_gateway(tavrel, llm, telegram)

    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        telegram.inject(telegram.message("read my notes", user_id=1001, username="alice"))
        shown = await w.expect("permission_request", timeout=20)
        asked = await asyncio.to_thread(telegram.wait_for, lambda: questions(telegram), "a question with buttons")
        # Somebody else in the chat cannot answer it; alice's button can.
        message = {"message_id": 99, "chat": {"id": 1001, "type": "private"}, "date": 0}
        buttons = asked[0]["params"]["reply_markup"]["inline_keyboard"][0]
        telegram.inject(telegram.callback(buttons[0]["callback_data"], message, user_id=3003, username="eve"))
        refused = await asyncio.to_thread(telegram.wait_requests, "answerCallbackQuery", 1)
        telegram.inject(telegram.callback(buttons[0]["callback_data"], message))
        await asyncio.to_thread(telegram.wait_requests, "answerCallbackQuery", 2)
        final = await asyncio.to_thread(
            telegram.wait_for, lambda: [r for r in telegram.requests("sendMessage") if "done reading" in r["params"]["text"]],
            "the final answer")
        # The desktop answers too late: the chat's answer already decided.
        await w.send({"type": "permission_response", "request_id": shown["request_id"], "approved": False})
        await w.quiet(0.5)
        await w.close()
        return shown, asked[0], refused[0], final

    with gw:
        shown, asked, refused, final = run(main())
        answers = telegram.requests("answerCallbackQuery")
        edits = telegram.requests("editMessageReplyMarkup")
        log = gw.log()
    path = str(outside / "notes.txt")
    assert shown["path"] == path and shown["directory"] == str(outside) and shown["origin"] == "telegram:1001"
    params = asked["params"]
    assert params["chat_id"] == 1001 and params["parse_mode"] == "HTML"
    # In the chat's language (alice writes English), escaped for Telegram's HTML.
    assert params["text"] == f"Permission needed: may I access {path}?\n(&quot;Always allow&quot; trusts the folder {outside})"
    buttons = params["reply_markup"]["inline_keyboard"][0]
    assert [b["text"] for b in buttons] == ["Allow once", "Always allow", "Deny"]
    assert [b["callback_data"] for b in buttons] == [f"perm:{shown['request_id']}:{n}" for n in (1, 2, 3)]
    assert refused["params"]["text"] == "Only the sender of the request can answer"
    assert answers[1]["params"]["text"] == "Allow once"
    assert len(edits) == 1 and edits[0]["params"]["reply_markup"] == {"inline_keyboard": []}
    assert tool_results(llm) == ["the secret plan"]
    assert user_texts(llm) == ["read my notes"]
    assert f"Permission response for unknown request {shown['request_id']}" in log
    # Approved once: nothing was trusted for good.
    assert not (tavrel.data / "trusted_paths.json").exists()


def test_another_message_ends_the_wait_and_an_unanswered_question_is_refused_at_the_limit(tavrel, llm, telegram,
                                                                                         outside):
    denied = "权限被拒绝: 访问路径 {} 的权限被拒绝。请请求用户授权后重试。".format(outside / "notes.txt")
    llm.script([read_call(outside / "notes.txt"), {"content": "could not read"},
                {"content": "ok, never mind"},
                read_call(outside / "notes.txt", "r2"), {"content": "gave up waiting"}])
    gw = telegram_gateway(tavrel, llm, telegram, timeout=2)
    with gw:
        telegram.inject(telegram.message("read my notes"))
        telegram.wait_for(lambda: questions(telegram), "the first question")
        # A message that is no answer: the question is refused and the message goes to the agent.
        telegram.inject(telegram.message("never mind"))
        telegram.wait_for(lambda: [r for r in telegram.requests("sendMessage") if "ok, never mind" in r["params"]["text"]],
                          "the answer to the new message")
        telegram.inject(telegram.message("try again"))
        telegram.wait_for(lambda: len(questions(telegram)) >= 2, "the second question")
        asked_at = time.monotonic()
        telegram.wait_for(lambda: [r for r in telegram.requests("sendMessage") if "gave up waiting" in r["params"]["text"]],
                          "the answer after the limit", timeout=20)
        waited = time.monotonic() - asked_at
        log = gw.log()
    assert tool_results(llm) == [denied, denied]
    assert user_texts(llm)[:1] == ["read my notes"] and "never mind" in user_texts(llm)
    assert "cancelled by user interrupt" in log
    assert "unanswered after 2 s, refused" in log
    assert 1.0 <= waited < 10


class Ilink:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), fake_ilink.Handler)
        self.server.daemon_threads = True
        self.state = fake_ilink.State()
        self.state.token = WX_TOKEN
        self.state.hold = 1.0
        self.server.state = self.state
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def inject(self, *msgs):
        with self.state.lock:
            self.state.pending.extend(msgs)
            self.state.lock.notify_all()

    def sent_texts(self) -> list[str]:
        with self.state.lock:
            return [item["text_item"]["text"] for r in self.state.requests if r["path"] == "/ilink/bot/sendmessage"
                    for item in r["body"]["msg"]["item_list"] if item.get("type") == 1]

    def wait_text(self, needle: str, timeout: float = 20) -> list[str]:
        deadline = time.time() + timeout
        while time.time() < deadline:
            texts = self.sent_texts()
            if any(needle in t for t in texts):
                return texts
            time.sleep(0.05)
        raise AssertionError(f"no WeChat message with {needle!r}: {self.sent_texts()}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wx(text: str, user: str = "alice@im.wechat") -> dict:
    return {"from_user_id": user, "context_token": "ctx-" + user,
            "item_list": [{"type": 1, "text_item": {"text": text}}]}


def test_a_wechat_question_is_answered_with_2_and_the_folder_is_trusted(tavrel, llm, outside):
    ilink = Ilink()
    llm.script([read_call(outside / "notes.txt"), {"content": "read it"}])
    gw = Gateway(tavrel, llm.url, config={
        "tools": {"permissionMode": "strict"},
        "channels": {"weixin": {"enabled": True, "apiBaseUrl": ilink.url, "botToken": WX_TOKEN}},
    }, env={"TAVREL_WEIXIN_CDN_BASE_URL": ilink.url + "/c2c", "TAVREL_AUTH_TOKEN": "login-1"})
    try:
        with gw:
            ilink.inject(wx("帮我读一下笔记"))
            texts = ilink.wait_text("回复数字")
            ilink.inject(wx("2"))
            texts = ilink.wait_text("read it")
    finally:
        ilink.close()
    path = str(outside / "notes.txt")
    question = next(t for t in texts if "回复数字" in t)
    assert question == (f"需要你的授权：允许访问 {path} 吗？\n（“总是允许”会信任文件夹 {outside}）\n"
                        "回复数字：1 允许一次 / 2 总是允许 / 3 拒绝")
    assert tool_results(llm) == ["the secret plan"]
    assert user_texts(llm) == ["帮我读一下笔记"]
    trusted = json.loads((tavrel.data / "trusted_paths.json").read_text())["trusted_directories"]
    assert [e["path"] for e in trusted] == [str(outside)] and trusted[0]["source"] == "user_approval"


def test_a_feishu_question_is_a_card_with_buttons_and_a_click_answers_it(tavrel, llm, outside):
    from fake_feishu import APP_ID, APP_SECRET, FakeFeishu, message_event

    fake = FakeFeishu()
    llm.script([read_call(outside / "notes.txt"), {"content": "not allowed then"}])
    gw = Gateway(tavrel, llm.url, config={
        "tools": {"permissionMode": "strict"},
        "channels": {"feishu": {"enabled": True, "appId": APP_ID, "appSecret": APP_SECRET}},
    }, env={"TAVREL_FEISHU_BASE_URL": fake.url, "TAVREL_AUTH_TOKEN": "login-1"})
    try:
        with gw:
            gw.wait_log("Feishu long connection established")
            fake.push_event(message_event("om_1", "帮我读一下笔记", open_id="ou_alice"))
            question = fake.sent_messages(1)[0]
            card = json.loads(question["body"]["content"])
            buttons = card["elements"][-1]["actions"]
            # A click by someone else changes nothing; alice's "deny" answers.
            click = {"schema": "2.0", "header": {"event_id": "ev-c1", "event_type": "card.action.trigger",
                                                 "app_id": APP_ID, "tenant_key": "tk"},
                     "event": {"operator": {"open_id": "ou_eve"}, "action": {"value": buttons[2]["value"], "tag": "button"},
                               "context": {"open_chat_id": "oc_chat"}}}
            fake.push_event(click)
            click = json.loads(json.dumps(click))
            click["header"]["event_id"] = "ev-c2"
            click["event"]["operator"]["open_id"] = "ou_alice"
            fake.push_event(click)
            reply = fake.sent_messages(2)[1]
            log = gw.log()
    finally:
        fake.close()
    path = str(outside / "notes.txt")
    assert question["body"]["receive_id"] == "ou_alice" and question["body"]["msg_type"] == "interactive"
    assert card["elements"][0] == {"tag": "markdown", "content": f"需要你的授权：允许访问 {path} 吗？\n（“总是允许”会信任文件夹 {outside}）\n"
                                                                  "回复数字：1 允许一次 / 2 总是允许 / 3 拒绝"}
    assert [b["text"]["content"] for b in buttons] == ["允许一次", "总是允许", "拒绝"]
    assert [b["value"]["choice"] for b in buttons] == ["1", "2", "3"]
    assert "not allowed then" in reply["body"]["content"]
    assert tool_results(llm) == [f"权限被拒绝: 访问路径 {path} 的权限被拒绝。请请求用户授权后重试。"]
    assert "ignored (closed, or not the asker's)" in log
