"""The WeChat channel inside a running gateway, against the fake ilink API and CDN (tests/fakes/fake_ilink.py),
and the desktop's four WeChat binding requests."""

import base64
import http.server
import io
import json
import os
import stat
import threading
import time

import pytest
from PIL import Image

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
import fake_ilink

TOKEN = "bt-secret-77"


class Ilink:
    """The fake served on a thread of the test process, so its state can be read and set directly."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), fake_ilink.Handler)
        self.server.daemon_threads = True
        self.state = fake_ilink.State()
        self.state.token = TOKEN
        self.state.hold = 1.0
        self.server.state = self.state
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def inject(self, *msgs):
        with self.state.lock:
            self.state.pending.extend(msgs)
            self.state.lock.notify_all()

    def store(self, param: str, data: bytes, key: bytes) -> None:
        with self.state.lock:
            self.state.media[param] = {"data": fake_ilink.encrypt(data, key)}

    def requests(self, path: str) -> list[dict]:
        with self.state.lock:
            return [r for r in self.state.requests if r["path"] == path]

    def wait_requests(self, path: str, count: int, timeout: float = 20) -> list[dict]:
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.requests(path)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"{count} request(s) to {path} expected, saw {len(self.requests(path))}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def ilink():
    fake = Ilink()
    yield fake
    fake.close()


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def user_texts(request) -> list[str]:
    out = []
    for m in request["body"]["messages"]:
        if m["role"] == "user":
            c = m["content"]
            out.append(c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p.get("type") == "text"))
    return out


def weixin_gateway(tavrel, llm, ilink, enabled=True, token=TOKEN):
    return Gateway(tavrel, llm.url,
                   config={"channels": {"weixin": {"enabled": enabled, "apiBaseUrl": ilink.url, "botToken": token}}},
                   env={"TAVREL_WEIXIN_CDN_BASE_URL": ilink.url + "/c2c"})


def log_in(gw, token="login-1"):
    """The desktop user logs in; WeChat messages then carry that login token."""
    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": token})
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()
    run(main())


def sent_items(ilink, count):
    return [(r["body"]["msg"]["to_user_id"], r["body"]["msg"]["context_token"], r["body"]["msg"]["item_list"][0])
            for r in ilink.wait_requests("/ilink/bot/sendmessage", count)]


def test_text_and_image_reach_the_model_and_replies_come_back_as_items(tavrel, llm, ilink, tmp_path):
    picture = bytes(range(256)) * 40
    key = os.urandom(16)
    ilink.store("img/7", picture, key)
    reply_picture = tmp_path / "chart.png"
    reply_picture.write_bytes(b"\x89PNG" + os.urandom(3000))
    llm.script([
        {"content": "hello back"},
        {"tool_calls": [{"id": "c1", "name": "message",
                         "arguments": {"images": [str(reply_picture)]}}]},
        {"content": "sent you a chart"},
    ])
    gw = weixin_gateway(tavrel, llm, ilink)
    with gw:
        gw.wait_log("WeChat channel started")
        log_in(gw)
        ilink.inject({"from_user_id": "alice@im.wechat", "context_token": "ctx-1",
                      "item_list": [{"type": 1, "text_item": {"text": "hi there"}}]})
        assert sent_items(ilink, 1) == [("alice@im.wechat", "ctx-1", {"type": 1, "text_item": {"text": "hello back"}})]

        # The same picture key once as hex ("aeskey"), as phones send it.
        ilink.inject({"from_user_id": "alice@im.wechat", "context_token": "ctx-2",
                      "item_list": [{"type": 2, "image_item": {"media": {"encrypt_query_param": "img/7"},
                                                               "aeskey": key.hex()}}]})
        items = sent_items(ilink, 3)
        gw.wait_log("Message sent to alice@im.wechat successfully")
    requests = llm.requests()
    assert requests[0]["headers"]["authorization"] == "Bearer login-1"
    assert user_texts(requests[0])[-1].startswith("hi there")
    text = user_texts(requests[1])[-1]
    assert text.startswith("[图片] \n\n媒体文件已保存到：\n- 图片: ")
    saved = text.split("- 图片: ", 1)[1].split("\n", 1)[0]
    assert saved.startswith(str(tavrel.data / "media" / "alice_im.wechat" / "image_"))
    assert open(saved, "rb").read() == picture
    # Replies go to the latest context token: the uploaded picture first, then the closing text.
    (to, ctx, image), (_, _, closing) = items[1], items[2]
    assert (to, ctx, image["type"]) == ("alice@im.wechat", "ctx-2", 2)
    assert closing == {"type": 1, "text_item": {"text": "sent you a chart"}}
    uploads = ilink.state.uploads
    assert len(uploads) == 1 and uploads[0]["md5_ok"]
    assert base64.b64decode(uploads[0]["data_b64"]) == reply_picture.read_bytes()
    media = image["image_item"]["media"]
    assert media["encrypt_query_param"] == uploads[0]["param"]
    assert base64.b64decode(media["aes_key"]).decode() == image["image_item"]["aeskey"]
    assert image["image_item"]["mid_size"] == uploads[0]["cipher_size"] == (3004 // 16 + 1) * 16
    # Every authenticated call carried the token; no log line did.
    assert all(r["headers"]["authorization"] == f"Bearer {TOKEN}" for r in ilink.requests("/ilink/bot/getupdates"))
    assert TOKEN not in gw.log()


def test_bad_updates_and_media_leave_polling_running(tavrel, llm, ilink):
    key = os.urandom(16)
    ilink.store("file/1", b"payload", key)
    with ilink.state.lock:
        ilink.state.media["trunc/1"] = {"data": fake_ilink.encrypt(b"x" * 40, key)[:-3]}
    llm.script([{"content": "got it"}])
    gw = weixin_gateway(tavrel, llm, ilink)
    with gw:
        gw.wait_log("WeChat channel started")
        log_in(gw)
        hexb64 = base64.b64encode(key.hex().encode()).decode()
        ilink.inject(
            "garbage",
            {"from_user_id": "../../x", "context_token": "c",
             "item_list": [
                 {"type": 4, "file_item": {"file_name": "../../../escape.txt",
                                           "media": {"encrypt_query_param": "file/1", "aes_key": hexb64}}},
                 {"type": 5, "video_item": {"media": {"encrypt_query_param": "trunc/1", "aes_key": hexb64}}},
                 {"type": 2, "image_item": {"media": {"encrypt_query_param": "file/1", "aes_key": "!!"}}},
                 {"type": 3, "voice_item": {}},
                 {"type": 1, "text_item": None},
             ]})
        sent_items(ilink, 1)
        gw.wait_log("Failed to download video")
        # Still polling afterwards.
        count = len(ilink.requests("/ilink/bot/getupdates"))
        ilink.wait_requests("/ilink/bot/getupdates", count + 1, timeout=10)
    text = user_texts(llm.requests()[0])[-1]
    saved = tavrel.data / "media" / "x" / "escape.txt"
    assert text.startswith("[文件: ../../../escape.txt] [视频] [图片] [语音] \n\n媒体文件已保存到：\n- 文件: " + str(saved))
    assert saved.read_bytes() == b"payload"
    files = [p for p in tavrel.data.rglob("*") if p.is_file() and "media" in p.parts]
    assert files == [saved]
    assert "Voice item missing media information" in gw.log()


def test_desktop_binding_requests(tavrel, llm, ilink):
    async def ask(w, payload, expect_type, timeout=10):
        await w.send(payload)
        return await w.expect(expect_type, timeout=timeout)

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        assert (await ask(w, {"type": "weixin_get_status"}, "weixin_status"))["is_bound"] is False

        code = await ask(w, {"type": "weixin_get_qrcode"}, "weixin_qrcode")
        assert code["qrcode"] == "qr-ticket-1"
        assert code["qrcode_url"].startswith("data:image/png;base64,")
        png = base64.b64decode(code["qrcode_url"].split(",", 1)[1])
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        # Drawn here: a quiet zone of 4 modules of 8 pixels, then the dark corner of a finder pattern.
        image = Image.open(io.BytesIO(png)).convert("L")
        assert image.size[0] == image.size[1] and image.size[0] % 8 == 0 and image.size[0] >= (21 + 8) * 8
        assert image.getpixel((0, 0)) == 255 and image.getpixel((31, 31)) == 255
        assert image.getpixel((32, 32)) == 0 and image.getpixel((image.size[0] - 33, 32)) == 0

        ilink.state.qr_statuses = ["wait", "scaned", "expired", "confirmed"]
        ilink.state.confirm = {"botToken": "bt-new-5", "ilinkUserId": "me@im.wechat"}
        for want in ("weixin_waiting", "weixin_scaned", "weixin_expired"):
            await ask(w, {"type": "weixin_check_status", "qrcode": code["qrcode"]}, want)
        bound = await ask(w, {"type": "weixin_check_status", "qrcode": code["qrcode"]}, "weixin_bound")
        assert bound["bot_token"] == "bt-new-5" and bound["ilink_user_id"] == "me@im.wechat"
        assert bound["message"] == "微信绑定成功！"
        assert (await ask(w, {"type": "weixin_get_status"}, "weixin_status"))["is_bound"] is True

        ilink.state.qr_statuses = ["confirmed"]
        ilink.state.confirm = {}
        err = await ask(w, {"type": "weixin_check_status", "qrcode": "q"}, "error")
        assert err["message"] == "微信扫码已确认，但未拿到登录令牌，请重试"
        err = await ask(w, {"type": "weixin_check_status"}, "error")
        assert err["message"] == "缺少 qrcode 参数"

        # A code server that does not answer within 5 seconds counts as waiting.
        ilink.state.status_delay = 8
        started = time.monotonic()
        await ask(w, {"type": "weixin_check_status", "qrcode": "slow"}, "weixin_waiting", timeout=8)
        assert time.monotonic() - started < 7.5
        ilink.state.status_delay = 0

        assert (await ask(w, {"type": "weixin_unbind"}, "weixin_unbound"))["message"] == "微信已解除绑定"
        assert (await ask(w, {"type": "weixin_get_status"}, "weixin_status"))["is_bound"] is False
        await w.close()

    gw = weixin_gateway(tavrel, llm, ilink, enabled=False, token="")
    with gw:
        run(main(gw))
    config_path = tavrel.data / "config.json"
    saved = json.loads(config_path.read_text())
    assert saved["channels"]["weixin"]["botToken"] == ""
    assert saved["channels"]["weixin"]["apiBaseUrl"] == ilink.url
    assert saved["channels"]["web"]["port"] == gw.port
    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600
    assert "bt-new-5" not in gw.log()
    # The ticket never left for anywhere but the login service.
    assert [r["query"].get("qrcode") for r in ilink.requests("/ilink/bot/get_qrcode_status")][:1] == ["qr-ticket-1"]


def test_a_message_delivered_again_is_answered_once(tavrel, llm, ilink):
    llm.script([{"content": "answered once"}, {"content": "next one"}])
    gw = weixin_gateway(tavrel, llm, ilink)
    repeat = {"message_id": 7001, "from_user_id": "alice@im.wechat", "context_token": "ctx-1",
              "item_list": [{"type": 1, "text_item": {"text": "are you there?"}}]}
    with gw:
        gw.wait_log("WeChat channel started")
        log_in(gw)
        # The service hands the same message out 100 times, over several polls.
        ilink.inject(*[repeat] * 50)
        ilink.wait_requests("/ilink/bot/getupdates", 2)
        polled = len(ilink.requests("/ilink/bot/getupdates"))
        ilink.inject(*[repeat] * 50)
        ilink.wait_requests("/ilink/bot/getupdates", polled + 1)
        # A new message afterwards is answered: every earlier delivery has been dealt with by then.
        ilink.inject({**repeat, "message_id": 7002, "item_list": [{"type": 1, "text_item": {"text": "hello?"}}]})
        sent = sent_items(ilink, 2)
        gw.wait_log("Message sent to alice@im.wechat successfully")
    assert [user_texts(r)[-1].split("\n\n<system-reminder>")[0] for r in llm.requests()] == ["are you there?", "hello?"]
    assert [item["text_item"]["text"] for _, _, item in sent] == ["answered once", "next one"]
