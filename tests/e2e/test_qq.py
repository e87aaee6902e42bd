"""The QQ channel inside a running gateway, against the fake bot platform (tests/fakes/fake_qq.py): the
gateway session (identify, heartbeats, resume), C2C and direct messages in, passive replies out."""

import json
import signal
import time

import pytest

from desktop import Gateway
from fake_llm import FakeLLM
from fake_qq import FakeQQ

SECRET = "qq-secret"
INTENTS = (1 << 25) | (1 << 12)


@pytest.fixture
def qq():
    with FakeQQ(secret=SECRET) as fake:
        yield fake


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def qq_gateway(tavrel, llm, qq, secret=SECRET):
    return Gateway(tavrel, llm.url,
                   config={"channels": {"qq": {"enabled": True, "appId": "qq-app", "secret": secret}}},
                   env={"TAVREL_QQ_API_BASE": qq.http_url, "TAVREL_QQ_TOKEN_URL": qq.token_url,
                        "TAVREL_AUTH_TOKEN": "login-1"})


def user_texts(llm) -> list[str]:
    out = []
    for request in llm.requests():
        users = [m["content"] for m in request["body"]["messages"] if m["role"] == "user"]
        text = users[-1] if isinstance(users[-1], str) else json.dumps(users[-1])
        out.append(text.split("\n\n<system-reminder>")[0])
    return out


def ready(qq, count=1):
    """The count-th session start (identify), once READY went out."""
    qq.wait_for(lambda: len(qq.identifies) >= count, f"identify {count}")
    return qq.wait_for(lambda: [e for e in qq.events if e["t"] == "READY"][count - 1:], "READY")[0]


def test_c2c_and_direct_messages_are_answered_once_with_their_message_ids(tavrel, llm, qq):
    qq.heartbeat_ms = 1000
    llm.script([{"content": "hi alice"}, {"content": "hi bob"}, {"content": "again alice"}])
    gw = qq_gateway(tavrel, llm, qq)
    with gw:
        ready_event = ready(qq)
        identify = qq.identifies[0]
        assert (identify["token"], identify["intents"], identify["shard"]) == ("QQBot qt-1", INTENTS, [0, 1])
        gw.wait_log("QQ bot ready: tavrel-bot")

        first = qq.c2c("  hello  ", msg_id="m-1")
        reply = qq.wait_replies(1)[0]
        assert reply["path"] == "/v2/users/openid-alice/messages"
        assert reply["body"] == {"content": "hi alice", "msg_type": 0, "msg_id": "m-1", "msg_seq": 1}
        assert (reply["headers"]["authorization"], reply["headers"]["x-union-appid"]) == ("QQBot qt-1", "qq-app")

        # The platform delivers the same message again; a message of spaces says nothing.
        qq.dispatch(first["t"], first["d"])
        qq.c2c("   ", msg_id="m-blank")
        # A direct message is answered in its DM session, with its id.
        qq.direct("hello from a guild", msg_id="dm-1")
        reply = qq.wait_replies(2)[1]
        assert (reply["path"], reply["body"]) == ("/dms/dm-guild-9/messages", {"content": "hi bob", "msg_id": "dm-1"})

        qq.c2c("me again", msg_id="m-2")
        reply = qq.wait_replies(3)[2]
        assert reply["body"]["msg_id"] == "m-2" and reply["body"]["content"] == "again alice"

        # Heartbeats at the server's interval, carrying the last sequence number.
        beats = qq.wait_for(lambda: qq.heartbeats[:3] if len(qq.heartbeats) >= 3 else None, "3 heartbeats")
        log = gw.log()
    gaps = [b[0] - a[0] for a, b in zip(beats, beats[1:])]
    assert all(0.5 < g < 2.5 for g in gaps), gaps
    assert all(isinstance(b[1], int) and b[1] >= ready_event["s"] for b in beats)
    assert user_texts(llm) == ["hello", "hello from a guild", "me again"]
    assert all(r["headers"]["authorization"] == "Bearer login-1" for r in llm.requests())
    assert len(qq.replies_to()) == 3
    for secret in (SECRET, "qt-1"):
        assert secret not in log


def test_a_dropped_session_is_resumed_and_missed_events_arrive(tavrel, llm, qq):
    llm.script([{"content": "one"}, {"content": "two"}, {"content": "three"}])
    gw = qq_gateway(tavrel, llm, qq)
    with gw:
        session_id = ready(qq)["d"]["session_id"]
        qq.c2c("before the drop", msg_id="m-1")
        qq.wait_replies(1)
        last_seen = qq.seq

        qq.drop(qq.live)
        qq.live = None
        qq.c2c("while away", msg_id="m-2")  # kept for the resume
        resume = qq.wait_for(lambda: qq.resumes[:1], "a resume", timeout=15)[0]
        assert resume == {"token": "QQBot qt-1", "session_id": session_id, "seq": last_seen}
        assert qq.wait_replies(2)[1]["body"]["msg_id"] == "m-2"
        gw.wait_log("[QQ] Session resumed")

        # The server asks for a reconnect: resumed again. It declares the session invalid: identified anew.
        qq.send(qq.live, {"op": 7})
        qq.wait_for(lambda: len(qq.resumes) >= 2, "a second resume", timeout=15)
        qq.wait_for(lambda: [e for e in qq.events if e["t"] == "RESUMED"][1:], "RESUMED twice")
        qq.send(qq.live, {"op": 9, "d": False})
        ready(qq, 2)
        qq.c2c("fresh session", msg_id="m-3")
        assert qq.wait_replies(3)[2]["body"]["msg_id"] == "m-3"
    assert len(qq.identifies) == 2
    assert user_texts(llm) == ["before the drop", "while away", "fresh session"]


def test_bad_frames_are_logged_and_skipped(tavrel, llm, qq):
    llm.script([{"content": "survived"}, {"content": "survived again"}])
    gw = qq_gateway(tavrel, llm, qq)
    with gw:
        ready(qq)
        conn = qq.live
        qq.send(conn, "not json at all")
        qq.send(conn, {"op": 99, "d": {}})
        qq.send(conn, {"d": "no op"})
        qq.send(conn, {"op": 0, "s": 1000, "t": "C2C_MESSAGE_CREATE", "d": "not an object"})
        qq.c2c("fine", msg_id="m-1")
        assert qq.wait_replies(1)[0]["body"]["content"] == "survived"
        gw.wait_log("Skipped a frame that is not a JSON object")
        gw.wait_log("unknown op 99")

        # A frame over the bound ends the connection; the session resumes, the replayed event breaks
        # that connection too, and a new session leaves the event behind.
        huge, _ = qq._next("MESSAGE_AUDIT_PASS", {"blob": "y" * (5 << 20)})
        ended = qq.send_oversized(conn, json.dumps(huge))
        assert ended == "" or "1009" in ended
        ready(qq, 2)
        assert len(qq.resumes) == 1 and qq.resumes[0]["seq"] == huge["s"] - 1
        gw.wait_log("[QQ] Resume failed, identifying anew")
        qq.c2c("after the flood", msg_id="m-2")
        assert qq.wait_replies(2)[1]["body"]["content"] == "survived again"
    assert "[QQ] Connection lost" in gw.log()


def test_a_gateway_that_never_says_hello_is_left_and_retried(tavrel, llm, qq):
    qq.silent = True
    gw = qq_gateway(tavrel, llm, qq)
    with gw:
        qq.wait_connection(1)
        qq.silent = False
        gw.wait_log("[QQ] Connection lost: no frame from the server in time", timeout=20)
        ready(qq)
        qq.c2c("hello", msg_id="m-1")
        qq.wait_replies(1)
    assert qq.connections[0].closed


@pytest.mark.parametrize("secret, expected", [
    ("wrong-secret", "QQ authentication failed, check the AppID and Secret in the QQ bot console: "
                     "invalid appid or secret"),
    ("", "QQ appId and secret not configured"),
])
def test_bad_credentials_are_reported_once_per_attempt_with_growing_waits(tavrel, llm, qq, secret, expected):
    gw = qq_gateway(tavrel, llm, qq, secret=secret)
    with gw:
        gw.wait_log(expected)
        if secret:
            attempts = qq.wait_requests("/app/getAppAccessToken", 3, timeout=15)
            times = [a["time"] for a in attempts[:3]]
            # 1 s then 2 s, each spread by a quarter: never a tight loop.
            assert times[1] - times[0] >= 0.7 and times[2] - times[1] >= 1.4
            assert gw.log().count(expected) <= len(qq.requests_to("/app/getAppAccessToken"))
        else:
            time.sleep(1.5)
    assert not qq.connections
    if not secret:
        assert not qq.requests
    assert "wrong-secret" not in gw.log()


@pytest.mark.parametrize("code, then", [
    (4009, "resume"),     # connection expired: the session goes on
    (4006, "identify"),   # session no longer valid
    (4903, "identify"),   # platform-internal: start over
    (4004, "resume"),     # authentication failed: the session goes on with a new token
    (4915, "give up"),    # bot banned
])
def test_close_codes_decide_between_resume_new_session_and_giving_up(tavrel, llm, qq, code, then):
    gw = qq_gateway(tavrel, llm, qq)
    with gw:
        ready(qq)
        qq.close(qq.live, code, "closed by the platform")
        if then == "resume":
            resume = qq.wait_for(lambda: qq.resumes[:1], "a resume")[0]
            assert resume["token"] == ("QQBot qt-2" if code == 4004 else "QQBot qt-1")
        elif then == "identify":
            ready(qq, 2)
            assert not qq.resumes
        else:
            gw.wait_log("[QQ] Not reconnecting")
            time.sleep(1.5)
            assert len(qq.connections) == 1
    tokens = len(qq.requests_to("/app/getAppAccessToken"))
    assert tokens == (2 if code == 4004 else 1)


def test_stopping_while_the_gateway_never_says_hello_ends_promptly(tavrel, llm, qq):
    qq.silent = True
    gw = qq_gateway(tavrel, llm, qq).start()
    try:
        qq.wait_connection(1)
        started = time.monotonic()
        gw.proc.send_signal(signal.SIGINT)
        code = gw.proc.wait(timeout=15)
    finally:
        gw.stop()
    assert code == 0, gw.log()
    assert time.monotonic() - started < 8  # not held until the 10 s connection time limit
