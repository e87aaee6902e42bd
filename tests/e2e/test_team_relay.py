"""Team members and the mobile relay against the running gateway, the fake model and a fake wss relay."""

import asyncio
import json
import time

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from fake_relay import FakeRelay

LOGIN_PROMPT = "请先登录 tavrel 后再使用。"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture
def relay():
    with FakeRelay() as fake:
        yield fake


def relay_env(relay) -> dict:
    return {"TAVREL_RELAY_URL": relay.url, "SSL_CERT_FILE": relay.ca_file}


async def in_thread(fn, *args):
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


def last_user_text(request) -> str:
    for m in reversed(request["body"]["messages"]):
        if m["role"] == "user":
            c = m["content"]
            return c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p.get("type") == "text")
    return ""


def system_prompt(request) -> str:
    return "\n".join(m["content"] for m in request["body"]["messages"] if m["role"] == "system")


def test_phone_message_reply_history_and_bad_frames(tavrel, llm, relay):
    token = "tok-secret-7Qz"

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": token})
        conn = await in_thread(relay.wait_connection)
        assert conn.query == {"token": token, "source": "backend"}
        await in_thread(relay.expect, "backend_online")

        # Frames the back end cannot use are skipped; the connection stays.
        for bad in ["{not json", "[1, 2]", json.dumps({"type": "no_such_type"}), json.dumps({"type": 5}),
                    json.dumps({"type": "load_more_history", "limit": "many"}),
                    json.dumps({"type": "message", "content": "", "media": []})]:
            await in_thread(relay.send, bad)
        await in_thread(relay.send, {"type": "ping"})
        await in_thread(relay.expect, "pong")

        await in_thread(relay.send, {"type": "message", "content": "hello from the phone"})
        reply = await in_thread(relay.expect, "message")
        assert reply["content"].startswith("echo: hello from the phone\n")
        # The desktop is not the phone: no window gets the mobile reply.
        assert [f for f in await w.quiet(0.5) if f.get("type") == "message"] == []

        # An image that cannot be decoded is left out; the message still reaches the agent.
        await in_thread(relay.send, {"type": "message", "media": [{"type": "image", "data": "%%% not base64"}]})
        await in_thread(relay.expect, "message")

        await in_thread(relay.send, {"type": "history_request"})
        history = await in_thread(relay.expect, "history")
        shown = [m["content"] for m in history["messages"]]
        assert shown[0] == "hello from the phone" and shown[1].startswith("echo: hello from the phone\n")
        assert history["has_more"] is False
        await in_thread(relay.send, {"type": "load_more_history", "before_timestamp": history["messages"][1]["timestamp"],
                                     "limit": 5})
        more = await in_thread(relay.expect, "load_more_history")
        assert [m["content"] for m in more["messages"]] == ["hello from the phone"]

        # A reply to the desktop reaches the phone as well.
        await w.send({"type": "message", "content": "from the desk"})
        assert (await w.expect("message", timeout=20))["content"].startswith("echo: from the desk\n")
        assert (await in_thread(relay.expect, "message"))["content"].startswith("echo: from the desk\n")
        await w.close()

    with Gateway(tavrel, llm.url, env=relay_env(relay)) as gw:
        run(main(gw))
        log = gw.wait_log("[relay] Invalid JSON from relay")
        assert f"[relay] Connecting to {relay.url} ..." in log
    log = gw.log()
    assert token not in log
    requests = llm.requests()
    assert last_user_text(requests[0]).startswith("hello from the phone")
    # The image-only message arrived without text and without the image.
    assert not last_user_text(requests[1]).startswith("hello")
    assert "image_url" not in json.dumps(requests[1]["body"]["messages"][-1])
    assert all(r["headers"]["authorization"] == f"Bearer {token}" for r in requests)
    # Stored in the mobile conversation only; no file outside the session store holds the token.
    stored = (tavrel.data / "sessions" / "main_mobile.jsonl").read_text()
    assert "hello from the phone" in stored
    for path in tavrel.data.rglob("*"):
        if path.is_file():
            assert token.encode() not in path.read_bytes(), path


def test_permission_answered_always_from_the_phone(tavrel, llm, relay):
    outside = tavrel.home / "outside"
    outside.mkdir()
    (outside / "a.txt").write_text("alpha")
    llm.script([
        {"tool_calls": [{"id": "c1", "name": "read_file", "arguments": {"path": str(outside / "a.txt")}}]},
        {"content": "read it"},
    ])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await in_thread(relay.wait_connection)
        await in_thread(relay.send, {"type": "message", "content": "read a.txt"})
        question = await in_thread(relay.expect, "permission_request")
        assert question["path"] == str(outside / "a.txt") and question["directory"] == str(outside)
        # An answer for a question nobody asked changes nothing.
        await in_thread(relay.send, {"type": "permission_response", "request_id": "nope", "action": "always"})
        await in_thread(relay.send, {"type": "permission_response", "request_id": question["request_id"],
                                     "action": "always", "path": question["path"]})
        reply = await in_thread(relay.expect, "message")
        assert reply["content"] == "read it"
        # The phone follows the tool's progress too.
        progress = [f for f in relay.current.seen if isinstance(f, dict) and f.get("type") == "tool_progress"]
        assert any(f["tool_name"] == "read_file" for f in progress), relay.current.seen
        await w.close()

    with Gateway(tavrel, llm.url, config={"tools": {"permissionMode": "strict"}}, env=relay_env(relay)) as gw:
        run(main(gw))
        assert "[relay] Permission response: request_id=" in gw.log()
    trusted = json.loads((tavrel.data / "trusted_paths.json").read_text())
    assert [e["path"] for e in trusted["trusted_directories"]] == [str(outside)]
    tool_results = [m for m in llm.requests()[1]["body"]["messages"] if m["role"] == "tool"]
    assert "alpha" in tool_results[-1]["content"]


def test_drop_reconnects_after_5s_second_login_and_logout(tavrel, llm, relay):
    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok-1"})
        first = await in_thread(relay.wait_connection, 1)
        await in_thread(relay.expect, "backend_online")
        dropped_at = time.monotonic()
        await in_thread(relay.drop)
        second = await in_thread(relay.wait_connection, 2, 20)
        waited = relay.attempts[1]["time"] - dropped_at
        assert 4.5 <= waited < 10, waited
        assert second.query["token"] == "tok-1"
        await in_thread(relay.expect, "backend_online", 15, second)

        # A second login closes the connection and opens one with the new token.
        await w.send({"type": "auth", "token": "tok-2"})
        third = await in_thread(relay.wait_connection, 3)
        assert third.query["token"] == "tok-2"
        assert second.closed.wait(5)
        # Logging in again with the same token keeps the connection.
        await w.send({"type": "auth", "token": "tok-2"})
        await w.send({"type": "ping"})
        await w.expect("pong")
        assert len(relay.attempts) == 3 and not third.closed.is_set()

        # After logout the connection stays and the phone gets the login prompt.
        await w.send({"type": "logout"})
        await w.send({"type": "ping"})
        await w.expect("pong")
        await in_thread(relay.send, {"type": "message", "content": "still there?"}, third)
        reply = await in_thread(relay.expect, "message", 15, third)
        assert reply["content"] == LOGIN_PROMPT
        assert len(relay.attempts) == 3

        # A frame over the 10 MiB bound ends that connection, not the gateway; it comes back in 5 s.
        await in_thread(relay.send, json.dumps({"type": "message", "content": "x" * (10 * 1024 * 1024 + 1)}), third)
        assert await in_thread(third.closed.wait, 10)
        fourth = await in_thread(relay.wait_connection, 4, 20)
        assert fourth.query["token"] == "tok-2"
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()

    with Gateway(tavrel, llm.url, env=relay_env(relay)) as gw:
        run(main(gw))
        assert "[relay] Reconnecting in 5s ..." in gw.log()
    assert llm.requests() == []
    for token in ("tok-1", "tok-2"):
        assert f"token={token}" not in gw.log()


def test_refused_token_is_retried_every_5s_only(tavrel, llm, relay):
    relay.refuse_tokens.add("tok-refused")

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok-refused"})
        attempts = await in_thread(relay.wait_attempts, 3, 20)
        gaps = [b["time"] - a["time"] for a, b in zip(attempts, attempts[1:])]
        assert all(g >= 4.5 for g in gaps), gaps
        assert all(a["refused"] for a in attempts)
        await w.close()

    with Gateway(tavrel, llm.url, env=relay_env(relay)) as gw:
        run(main(gw))
        assert "[relay] Connection error:" in gw.log()
    assert "tok-refused" not in gw.log()


def test_relay_that_never_answers_holds_up_nothing(tavrel, llm):
    with FakeRelay(mute=True) as mute:
        async def main(gw):
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send({"type": "auth", "token": "tok"})
            await in_thread(mute.wait_attempts, 1)
            # The window and a second login are served while the relay hangs.
            await w.send({"type": "ping"})
            await w.expect("pong", timeout=3)
            await w.send({"type": "auth", "token": "tok-2"})
            await w.send({"type": "message", "content": "hi"})
            assert (await w.expect("message", timeout=10))["content"].startswith("echo: hi\n")
            await w.close()

        gw = Gateway(tavrel, llm.url, env=relay_env(mute)).start()
        try:
            run(main(gw))
        finally:
            started = time.monotonic()
            gw.stop()
            stopped_in = time.monotonic() - started
        assert gw.proc.returncode == 0, gw.log()
        assert stopped_in < 8, stopped_in


def member_frames(w, kind):
    return [f for f in w.seen if f.get("type") == kind]


def test_members_created_listed_and_bad_requests(tavrel, llm):
    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "team_list_members"})
        assert (await w.expect("team_members"))["members"] == []

        cases = [
            ({"type": "team_create_member", "nickname": "   ", "identity": "x"}, "创建失败：请填写成员昵称"),
            ({"type": "team_create_member", "nickname": "Ann"}, "创建失败：请填写成员身份描述"),
            ({"type": "team_member_history", "member_id": "  "}, "获取成员历史失败：缺少 member_id"),
            ({"type": "team_member_history", "member_id": "../x"}, "获取成员历史失败：成员不存在 ../x"),
            ({"type": "team_member_send", "member_id": "team-00000000", "content": "hi"},
             "发送失败：成员不存在 team-00000000"),
            ({"type": "team_member_send", "member_id": "../../etc", "content": " "}, "发送失败：消息内容为空"),
            ({"type": "team_member_send", "content": "hi"}, "发送失败：缺少 member_id"),
        ]
        for request, text in cases:
            await w.send(request)
            error = await w.expect("error")
            assert error["content"] == text, request

        await w.send({"type": "team_create_member", "nickname": " 小林 ", "identity": " 翻译助理 "})
        raw = await asyncio.wait_for(w.ws.recv(), 10)
        assert "小林" in raw  # written unescaped
        created = json.loads(raw)
        assert created["type"] == "team_member_created"
        member = created["member"]
        assert member["nickname"] == "小林" and member["identity"] == "翻译助理"
        assert member["id"].startswith("team-") and len(member["id"]) == 13
        assert created["members"] == [member]
        await w.close()
        return member

    workspace = tavrel.data / "workspace"
    with Gateway(tavrel, llm.url) as gw:
        member = run(main(gw))
    home = workspace / "team" / "members" / member["id"] / "workspace"
    assert member["workspace"] == str(home)
    assert (home / "IDENTITY.md").read_text() == (
        "# Identity\n\n## Nickname\n小林\n\n## Identity\n翻译助理\n\n## Internal\n"
        f"- member_id: {member['id']}\n- member_type: team\n")
    assert (home / "USER.md").read_text().startswith("# User\n\n## 关于你\n")
    assert (home / "memory").is_dir() and (home / "skills").is_dir()
    text = (workspace / "team" / "members.json").read_text()
    assert "小林" in text and text.startswith("[\n  {")
    # Only the one member was written, nothing beside the workspace's team/.
    assert [p.name for p in (workspace / "team" / "members").iterdir()] == [member["id"]]
    assert not (tavrel.data / "x").exists() and not (workspace / "x").exists()


def test_two_windows_talk_to_their_own_member_agents(tavrel, llm):
    llm.script([{"match": "slow one", "content": "never seen", "delay": 8}])

    async def create(w, nickname, identity):
        await w.send({"type": "team_create_member", "nickname": nickname, "identity": identity})
        return (await w.expect("team_member_created"))["member"]["id"]

    async def main(gw):
        a = await Window.open(gw)
        await a.expect("connected")
        b = await Window.open(gw)
        await b.expect("connected")
        await a.send({"type": "auth", "token": "tok-a"})
        await b.send({"type": "auth", "token": "tok-b"})
        ann = await create(a, "Ann", "writes poems about ferns")
        bob = await create(b, "Bob", "audits spreadsheets")

        await a.send({"type": "team_member_history", "member_id": ann})
        first = await a.expect("team_member_history")
        assert first["member_id"] == ann and first["messages"] == []

        await a.send({"type": "team_member_send", "member_id": ann, "content": "hello Ann"})
        await b.send({"type": "team_member_send", "member_id": bob, "content": "hello Bob"})
        await b.send({"type": "team_member_send", "member_id": ann, "content": "Ann from b"})
        got_a = await a.expect("team_chat_message", timeout=20)
        assert got_a["member_id"] == ann and got_a["content"].startswith("echo: hello Ann\n")
        replies_b = {}
        for _ in range(2):
            frame = await b.expect("team_chat_message", timeout=20)
            replies_b[frame["member_id"]] = frame["content"].split("\n")[0]
        assert replies_b == {bob: "echo: hello Bob", ann: "echo: Ann from b"}
        # Replies reach only the window that asked.
        assert [f for f in await a.quiet(0.5) if f.get("type") == "team_chat_message"] == []

        # A window that closes mid-turn stops its member agents.
        await a.send({"type": "team_member_send", "member_id": ann, "content": "slow one"})
        await asyncio.sleep(0.5)
        await a.close()
        await b.close()
        await in_thread(gw.wait_log, "[team] Stopped 1 member agents of", 5)

        # Reopened, the member's stored conversation is there.
        c = await Window.open(gw)
        await c.expect("connected")
        await c.send({"type": "team_member_history", "member_id": ann})
        history = await c.expect("team_member_history")
        contents = [m["content"] for m in history["messages"]]
        assert "hello Ann" in contents and any(c.startswith("echo: hello Ann") for c in contents)
        assert "never seen" not in contents
        await c.close()
        return ann, bob

    with Gateway(tavrel, llm.url) as gw:
        ann, bob = run(main(gw))
        assert "[team] Stopped 2 member agents of" in gw.log()
    requests = {last_user_text(r).split("\n")[0]: r for r in llm.requests()}
    assert "writes poems about ferns" in system_prompt(requests["hello Ann"])
    assert "audits spreadsheets" not in system_prompt(requests["hello Ann"])
    assert "audits spreadsheets" in system_prompt(requests["hello Bob"])
    # The main conversation is untouched.
    assert not (tavrel.data / "sessions" / "main_desktop.jsonl").exists()
