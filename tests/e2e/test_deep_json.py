"""JSON nested far too deep (100,000 levels), and JSON followed by a NUL byte, on every surface that reads
JSON from outside: each is refused as invalid JSON, the way that surface treats any unreadable JSON, and
the program goes on."""

import asyncio
import http.server
import json
import stat
import threading

import pytest

from desktop import Gateway, Window, run, write_session
from fake_dingtalk import FakeDingTalk, robot_message
import fake_ilink
from fake_llm import FakeLLM
from fake_qq import FakeQQ
from fake_relay import FakeRelay

DEPTH = 100_000
DEEP_ARRAYS = "[" * DEPTH + "]" * DEPTH
DEEP_OBJECTS = '{"a":' * DEPTH + "1" + "}" * DEPTH
DEEP = {"arrays": DEEP_ARRAYS, "objects": DEEP_OBJECTS}


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def test_desktop_frames_too_deep_or_ending_in_nul_are_invalid_json(tavrel, llm):
    frames = [DEEP_ARRAYS, DEEP_OBJECTS, '{"type": "message", "content": ' + DEEP_ARRAYS + "}",
              '{"type": "ping"}\x00', '{"type": "ping"}\x00{"type": "ping"}']

    async def main(gw):
        # One window per frame: a window's repeated warnings are rate-limited. No login is needed.
        for frame in frames:
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send(frame)
            await w.send({"type": "ping"})
            await w.expect("pong")
            await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        gw.wait_log("Invalid JSON from client web_5")
        assert gw.proc.poll() is None
        # Each frame was refused as invalid JSON, none answered as the ping it starts with.
        assert gw.log().count("Invalid JSON from client") == len(frames)
    assert llm.requests() == []


def test_model_answers_too_deep_fail_like_unreadable_ones(tavrel, llm):
    def answer_with_content(content: str) -> dict:
        return {"content_type": "application/json",
                "raw_body": '{"id": "x", "object": "chat.completion", "choices": [{"index": 0, "message": '
                            '{"role": "assistant", "content": ' + content + '}, "finish_reason": "stop"}]}'}

    # (what the model sends, what it is compared with: the same answer made unreadable otherwise)
    cases = [(answer_with_content(DEEP_ARRAYS), answer_with_content("{not json")),
             (answer_with_content(DEEP_OBJECTS), answer_with_content("{not json")),
             ({"raw_body": DEEP_ARRAYS, "content_type": "application/json"},
              {"raw_body": "{not json", "content_type": "application/json"})]
    for deep in DEEP.values():
        cases.append(([{"tool_calls": [{"id": "deep", "name": "exec", "arguments_raw": deep}]}, {"content": "ok"}],
                      [{"tool_calls": [{"id": "bad", "name": "exec", "arguments_raw": "{not json"}]},
                       {"content": "ok"}]))

    def tool_results(start: int) -> list[str]:
        return [m["content"].split("\n\n<system-reminder>")[0] for r in llm.requests()[start:]
                for m in r["body"]["messages"] if m["role"] == "tool" and m["tool_call_id"] in ("deep", "bad")]

    async def turn(w, plans) -> tuple[str, list[str]]:
        start = len(llm.requests())
        llm.script(plans)
        await w.send({"type": "message", "content": "go"})
        reply = (await w.expect("message", timeout=30))["content"]
        return reply, sorted(set(tool_results(start)))

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        for deep, unreadable in cases:
            assert await turn(w, deep) == await turn(w, unreadable)
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        assert gw.proc.poll() is None
    # Every turn reached the model; none was cut short by a crash.
    assert llm.pending() == 0


def test_status_with_stored_files_too_deep_reports_them_unreadable(tavrel):
    tavrel.data.mkdir()
    config = tavrel.data / "config.json"
    choice = tavrel.data / "active_provider.json"

    def status(path, text):
        # The model line is shown only with a configuration file.
        config.write_text("{}")
        choice.unlink(missing_ok=True)
        path.write_text(text)
        r = tavrel.run("status", timeout=30)
        assert r.returncode == 0, (path.name, r.returncode, r.stderr[-500:])
        return r

    for name, deep in DEEP.items():
        r = status(config, deep)
        lines = r.stdout.splitlines()
        assert lines[0].startswith(f"Warning: Failed to load config from {config}: parse error at line 1, column "), name
        assert lines[0].endswith("nesting deeper than 512 levels"), (name, lines[0])
        assert lines[1:] == status(config, "{not json").stdout.splitlines()[1:], name

        r = status(choice, deep)
        assert r.stdout == status(choice, "{not json").stdout, name
        assert f"Failed to read model choice {choice}: not valid JSON" in r.stderr, name
        assert "Model: openai/tavrel (Tavrel cloud)" in r.stdout


def test_session_file_with_a_line_too_deep_is_kept_aside_and_replaced(tavrel, llm):
    llm.script([{"content": "fresh start"}])
    live = write_session(tavrel, "main:desktop", [{"role": "user", "content": "kept", "timestamp": "2026-12-01T09:00:00"}])
    with live.open("a") as f:
        f.write('{"role": "user", "content": ' + DEEP_ARRAYS + "}\n")
    original = live.read_bytes()

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "hello?"})
        assert (await w.expect("message", timeout=30))["content"] == "fresh start"
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.log()
    assert "Failed to load session main:desktop" in log
    assert "nesting deeper than 512 levels" in log
    assert stat.S_ISREG(live.lstat().st_mode) and "fresh start" in live.read_text()
    aside = list(live.parent.glob("main_desktop.jsonl.corrupt-*"))
    assert [p.read_bytes() for p in aside] == [original]


class Ilink:
    """The fake WeChat API on a thread of the test process."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), fake_ilink.Handler)
        self.server.daemon_threads = True
        self.state = fake_ilink.State()
        self.state.token = "bt-deep"
        self.state.hold = 1.0
        self.server.state = self.state
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_wechat_poll_answers_too_deep_are_poll_errors_and_polling_goes_on(tavrel, llm):
    llm.script([{"content": "still polling"}])
    ilink = Ilink()
    try:
        with ilink.state.lock:
            ilink.state.replies["/ilink/bot/getupdates"] = [{"raw_body": deep} for deep in DEEP.values()]
        gw = Gateway(tavrel, llm.url, config={"channels": {"weixin": {
            "enabled": True, "apiBaseUrl": ilink.url, "botToken": "bt-deep"}}})
        with gw:
            gw.wait_log("WeChat channel started")
            with ilink.state.lock:
                ilink.state.pending.append({"from_user_id": "alice@im.wechat", "context_token": "ctx-1",
                                            "item_list": [{"type": 1, "text_item": {"text": "hi"}}]})
                ilink.state.lock.notify_all()
            # Each unreadable answer costs one retry pause before the next poll.
            gw.wait_log("Message sent to alice@im.wechat successfully", timeout=40)
            log = gw.log()
        assert log.count("Poll error: parse error at line 1, column ") == 2
        assert log.count("nesting deeper than 512 levels") == 2
    finally:
        ilink.close()


def test_relay_frames_too_deep_or_ending_in_nul_are_invalid_json(tavrel, llm):
    with FakeRelay() as relay:
        async def main(gw):
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send({"type": "auth", "token": "tok-deep"})
            await in_thread(relay.wait_connection)
            await in_thread(relay.expect, "backend_online")
            # A request the back end would answer, were the NUL taken for the end of the frame.
            for bad in [DEEP_ARRAYS, DEEP_OBJECTS, '{"type": "history_request"}\x00']:
                await in_thread(relay.send, bad)
            await in_thread(relay.send, {"type": "ping"})
            await in_thread(relay.expect, "pong")
            assert [f for f in relay.current.seen if isinstance(f, dict) and f.get("type") == "history"] == []
            await in_thread(relay.send, {"type": "message", "content": "from the phone"})
            reply = await in_thread(relay.expect, "message")
            assert reply["content"].startswith("echo: from the phone")
            await w.close()

        with Gateway(tavrel, llm.url, env={"TAVREL_RELAY_URL": relay.url, "SSL_CERT_FILE": relay.ca_file}) as gw:
            run(main(gw))
            assert "[relay] Invalid JSON from relay" in gw.log()


def dingtalk_case(tavrel, llm, fake):
    gw = Gateway(tavrel, llm.url,
                 config={"channels": {"dingtalk": {"enabled": True, "clientId": "ding-app", "clientSecret": "ding-secret"}}},
                 env={"TAVREL_DINGTALK_API_BASE": fake.http_url, "TAVREL_AUTH_TOKEN": "login-1"})

    def drive(conn):
        # Pings the program would acknowledge, were the frames read: too deep, or ending in a NUL byte.
        refused = []
        for name, deep in DEEP.items():
            message_id, frame = fake.frame("SYSTEM", "ping", "")
            refused.append(message_id)
            fake.send(conn, json.dumps(frame)[:-1].replace('"data": ""', '"data": ' + deep) + "}")
        message_id, frame = fake.frame("SYSTEM", "ping", {"opaque": "nul"})
        refused.append(message_id)
        fake.send(conn, json.dumps(frame) + "\x00")
        # A readable frame whose robot message is too deep is answered as one that is not JSON.
        acks = [fake.wait_ack(conn, fake.push(conn, text)) for text in [*DEEP.values(), "{not json"]]
        assert {(a["code"], a["message"]) for a in acks} == {(200, "Error")}
        fake.wait_ack(conn, fake.push(conn, robot_message("after the deep ones")))
        fake.wait_requests("/v1.0/robot/oToMessages/batchSend", 1)
        assert [f for f in conn.frames if isinstance(f, dict) and f.get("headers", {}).get("messageId") in refused] == []

    return gw, drive


def qq_case(tavrel, llm, fake):
    gw = Gateway(tavrel, llm.url,
                 config={"channels": {"qq": {"enabled": True, "appId": "qq-app", "secret": "qq-secret"}}},
                 env={"TAVREL_QQ_API_BASE": fake.http_url, "TAVREL_QQ_TOKEN_URL": fake.token_url,
                      "TAVREL_AUTH_TOKEN": "login-1"})

    def drive(conn):
        fake.wait_for(lambda: [e for e in fake.events if e["t"] == "READY"], "READY")
        # Requests for a heartbeat now, which the program would answer were the frames read.
        for deep in DEEP.values():
            fake.send(conn, '{"op": 1, "d": ' + deep + "}")
        fake.send(conn, '{"op": 1, "d": null}\x00')
        fake.c2c("after the deep ones")
        fake.wait_replies(1)
        assert fake.heartbeats == []  # the first regular one is 45 s away

    return gw, drive


@pytest.mark.parametrize("platform, make_fake, make_case, tag", [
    ("dingtalk", lambda: FakeDingTalk(client_secret="ding-secret"), dingtalk_case, "[DingTalk]"),
    ("qq", lambda: FakeQQ(secret="qq-secret"), qq_case, "[QQ]"),
])
def test_platform_frames_too_deep_or_ending_in_nul_are_skipped(tavrel, llm, platform, make_fake, make_case, tag):
    llm.script([{"content": "answered"}])
    with make_fake() as fake:
        gw, drive = make_case(tavrel, llm, fake)
        with gw:
            drive(fake.wait_connection())
            log = gw.log()
        # The same connection carried everything.
        assert len(fake.connections) == 1, platform
    assert f"{tag} Skipped a frame that is not a JSON object" in log
    requests = llm.requests()
    assert len(requests) == 1 and "after the deep ones" in json.dumps(requests[0]["body"]["messages"][-1])
