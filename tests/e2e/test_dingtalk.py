"""The DingTalk channel inside a running gateway, against the fake stream mode and open API
(tests/fakes/fake_dingtalk.py): robot messages in over the stream, acknowledgements, private answers out."""

import json
import signal
import time

import pytest

from desktop import Gateway
from fake_dingtalk import ROBOT_TOPIC, FakeDingTalk, robot_message
from fake_llm import FakeLLM

BATCH_SEND = "/v1.0/robot/oToMessages/batchSend"
OPEN = "/v1.0/gateway/connections/open"
TOKEN = "/v1.0/oauth2/accessToken"
SECRET = "ding-secret"


@pytest.fixture
def ding():
    with FakeDingTalk(client_secret=SECRET) as fake:
        yield fake


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def dingtalk_gateway(tavrel, llm, ding, secret=SECRET):
    return Gateway(tavrel, llm.url,
                   config={"channels": {"dingtalk": {"enabled": True, "clientId": "ding-app", "clientSecret": secret}}},
                   env={"TAVREL_DINGTALK_API_BASE": ding.http_url, "TAVREL_AUTH_TOKEN": "login-1"})


def user_texts(llm) -> list[str]:
    out = []
    for request in llm.requests():
        users = [m["content"] for m in request["body"]["messages"] if m["role"] == "user"]
        text = users[-1] if isinstance(users[-1], str) else json.dumps(users[-1])
        out.append(text.split("\n\n<system-reminder>")[0])
    return out


def answer(send: dict) -> tuple[list, dict]:
    body = send["body"]
    assert (body["robotCode"], body["msgKey"]) == ("ding-app", "sampleMarkdown")
    return body["userIds"], json.loads(body["msgParam"])


def test_messages_are_acknowledged_at_once_and_answered_privately(tavrel, llm, ding):
    llm.script([{"content": "你好 from tavrel"}, {"content": "second answer"}])
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        conn = ding.wait_connection()
        registration = ding.requests_to(OPEN)[0]["body"]
        assert (registration["clientId"], registration["clientSecret"]) == ("ding-app", SECRET)
        assert registration["subscriptions"] == [{"type": "CALLBACK", "topic": ROBOT_TOPIC}]

        first = ding.push(conn, robot_message("  hello bot  "))
        ack = ding.wait_ack(conn, first)
        assert {k: ack[k] for k in ("code", "headers", "message")} == {
            "code": 200, "headers": {"contentType": "application/json", "messageId": first}, "message": "OK"}
        assert json.loads(ack["data"]) == {"response": None}

        # The transport's own ping is answered with the opaque value echoed.
        ping = ding.ping(conn, "opaque-7")
        pong = ding.wait_ack(conn, ping)
        assert (pong["code"], json.loads(pong["data"])) == (200, {"opaque": "opaque-7"})

        sends = ding.wait_requests(BATCH_SEND, 1)
        assert answer(sends[0]) == (["staff-1"], {"text": "你好 from tavrel", "title": "tavrel Reply"})

        # An event (none is subscribed) is acknowledged as handled, so that it is not pushed again.
        event_id, event = ding.frame("EVENT", "*", {"eventType": "chat_update"})
        ding.send(conn, event)
        assert json.loads(ding.wait_ack(conn, event_id)["data"])["status"] == "SUCCESS"

        # A picture is acknowledged and never reaches the model.
        picture = ding.push(conn, robot_message(None, msgtype="picture", content={"downloadCode": "dc-1"}))
        assert ding.wait_ack(conn, picture)["message"] == "OK"
        gw.wait_log("Received empty or unsupported message type: picture")

        # Without a staff id the sender is addressed by the DingTalk user id.
        ding.push(conn, robot_message("second", staff_id="", sender_id="$:LWCP_v1:$bob", nick="Bob"))
        sends = ding.wait_requests(BATCH_SEND, 2)
        assert answer(sends[1]) == (["$:LWCP_v1:$bob"], {"text": "second answer", "title": "tavrel Reply"})
        log = gw.log()
    # One access token served both answers.
    assert len(ding.requests_to(TOKEN)) == 1
    assert [s["headers"]["x-acs-dingtalk-access-token"] for s in sends] == ["at-1", "at-1"]
    assert user_texts(llm) == ["hello bot", "second"]
    assert all(r["headers"]["authorization"] == "Bearer login-1" for r in llm.requests())
    assert "Received DingTalk message from Alice (staff-1): hello bot" in log
    for secret in (SECRET, "at-1"):
        assert secret not in log


def test_a_revoked_token_loses_one_answer_and_the_next_answer_fetches_a_new_one(tavrel, llm, ding):
    llm.script([{"content": "one"}, {"content": "two"}, {"content": "three"}])
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        conn = ding.wait_connection()
        ding.push(conn, robot_message("a"))
        ding.wait_requests(BATCH_SEND, 1)
        with ding.lock:
            ding.tokens.clear()  # revoked before its time
        ding.push(conn, robot_message("b"))
        ding.wait_requests(BATCH_SEND, 2)
        gw.wait_log("DingTalk send failed: ")
        ding.push(conn, robot_message("c"))
        sends = ding.wait_requests(BATCH_SEND, 3)
    assert [s["headers"]["x-acs-dingtalk-access-token"] for s in sends] == ["at-1", "at-1", "at-2"]
    assert [answer(s)[1]["text"] for s in sends] == ["one", "two", "three"]


def test_a_message_delivered_again_is_answered_once(tavrel, llm, ding):
    llm.script([{"content": "answered once"}, {"content": "next one"}])
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        conn = ding.wait_connection()
        repeat = robot_message("are you there?")
        # The same robot message pushed 100 times; every push is acknowledged.
        pushes = [ding.push(conn, repeat) for _ in range(100)]
        assert ding.wait_ack(conn, pushes[-1])["message"] == "OK"
        # A new message afterwards is answered: every earlier push has been dealt with by then.
        ding.push(conn, robot_message("hello?"))
        sends = ding.wait_requests(BATCH_SEND, 2)
        gw.wait_log("DingTalk inbound: hello? from Alice")
        assert all(ding.wait_ack(conn, p)["message"] == "OK" for p in pushes)
    assert user_texts(llm) == ["are you there?", "hello?"]
    assert [answer(s)[1]["text"] for s in sends] == ["answered once", "next one"]


def test_disconnect_and_drop_lead_to_a_new_ticket_and_connection(tavrel, llm, ding):
    llm.script([{"content": "after rebalance"}, {"content": "after drop"}])
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        first = ding.wait_connection(1)
        ding.ask_disconnect(first)
        second = ding.wait_connection(2, timeout=10)
        gw.wait_log("Server asked to reconnect: connection is expired")
        ding.push(second, robot_message("still there?"))
        assert answer(ding.wait_requests(BATCH_SEND, 1)[0])[1]["text"] == "after rebalance"

        ding.drop(second)
        third = ding.wait_connection(3, timeout=15)
        ding.push(third, robot_message("and now?"))
        assert answer(ding.wait_requests(BATCH_SEND, 2)[1])[1]["text"] == "after drop"
    # A fresh single-use ticket for every connection.
    assert len(ding.requests_to(OPEN)) == 3
    assert len(set(ding.tickets)) == 3 and all(ding.tickets.values())
    assert first.closed and second.closed


def test_bad_frames_are_logged_and_skipped(tavrel, llm, ding):
    llm.script([{"content": "understood"}, {"content": "survived"}])
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        conn = ding.wait_connection()
        ding.send(conn, "this is not json {")
        ding.send(conn, {"specVersion": "1.0", "type": "BOGUS", "headers": {"messageId": "m-bogus"}, "data": "{}"})
        ding.send(conn, {"type": "CALLBACK", "headers": {"topic": ROBOT_TOPIC}, "data": "{}"})
        _, broken = ding.frame("CALLBACK", ROBOT_TOPIC, "not json either")
        ding.send(conn, broken)
        other = ding.push(conn, robot_message("x"), topic="/v1.0/card/instances/callback")
        assert ding.wait_ack(conn, broken["headers"]["messageId"])["message"] == "Error"
        assert ding.wait_ack(conn, other)["code"] == 404
        gw.wait_log("Error processing DingTalk message: robot message data is not a JSON object")
        gw.wait_log("Skipped a frame that is not a JSON object")
        gw.wait_log("unknown frame type 'BOGUS'")
        # A robot message whose data came as an object instead of a JSON text is still understood.
        object_id, as_object = ding.frame("CALLBACK", ROBOT_TOPIC, "")
        as_object["data"] = robot_message("object data")
        ding.send(conn, as_object)
        assert ding.wait_ack(conn, object_id)["message"] == "OK"
        ding.wait_requests(BATCH_SEND, 1)

        # A frame over the bound ends that connection; the stream comes back.
        ended = ding.send_oversized(conn, json.dumps({"type": "CALLBACK", "data": "x" * (5 << 20)}))
        assert ended == "" or "1009" in ended
        second = ding.wait_connection(2, timeout=15)
        ding.push(second, robot_message("still alive"))
        assert answer(ding.wait_requests(BATCH_SEND, 2)[1])[1]["text"] == "survived"
    assert user_texts(llm) == ["object data", "still alive"]
    assert "[DingTalk] Connection lost" in gw.log()


def test_an_upgrade_that_is_never_answered_times_out_and_the_stream_retries(tavrel, llm, ding):
    ding.mute = True
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        ding.wait_for(lambda: ding.mute_attempts >= 1, "a muted upgrade")
        ding.mute = False
        gw.wait_log("[DingTalk] Connection failed", timeout=20)
        conn = ding.wait_connection(1, timeout=15)
        ding.push(conn, robot_message("hello"))
        ding.wait_requests(BATCH_SEND, 1)


def test_a_server_that_sends_every_connection_away_at_once_is_retried_with_growing_waits(tavrel, llm, ding):
    ding.disconnect_at_once = True
    gw = dingtalk_gateway(tavrel, llm, ding)
    with gw:
        ding.wait_connection(3, timeout=15)
    times = [r["time"] for r in ding.requests_to(OPEN)[:3]]
    assert times[1] - times[0] >= 0.7 and times[2] - times[1] >= 1.4


@pytest.mark.parametrize("secret, expected", [
    ("wrong-secret", "DingTalk refused the clientId and clientSecret (HTTP 401)"),
    ("", "DingTalk clientId and clientSecret not configured"),
])
def test_bad_credentials_are_reported_once_per_attempt_with_growing_waits(tavrel, llm, ding, secret, expected):
    gw = dingtalk_gateway(tavrel, llm, ding, secret=secret)
    with gw:
        gw.wait_log(expected)
        if secret:
            attempts = ding.wait_requests(OPEN, 3, timeout=15)
            times = [a["time"] for a in attempts[:3]]
            # 1 s then 2 s, each spread by a quarter: never a tight loop.
            assert times[1] - times[0] >= 0.7 and times[2] - times[1] >= 1.4
            log = gw.log()
            # No more lines than attempts made (a line per attempt, never a burst).
            assert log.count(expected) <= len(ding.requests_to(OPEN))
        else:
            time.sleep(1.5)
    assert not ding.connections
    if not secret:
        assert not ding.requests
    assert "wrong-secret" not in gw.log()


@pytest.mark.parametrize("hang", ["upgrade", "registration"])
def test_stopping_while_the_platform_hangs_ends_promptly(tavrel, llm, ding, hang):
    if hang == "upgrade":
        ding.mute = True
    else:
        ding.route = lambda request: None
    gw = dingtalk_gateway(tavrel, llm, ding).start()
    try:
        ding.wait_for(lambda: ding.mute_attempts if hang == "upgrade" else ding.requests, f"a hanging {hang}")
        started = time.monotonic()
        gw.proc.send_signal(signal.SIGINT)
        code = gw.proc.wait(timeout=15)
    finally:
        gw.stop()
    assert code == 0, gw.log()
    assert time.monotonic() - started < 8  # not held until the 10 s connection time limit
