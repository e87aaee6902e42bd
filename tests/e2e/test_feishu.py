"""The Feishu channel inside a running gateway, against the fake open platform (tests/fakes/fake_feishu.py):
the HTTP API and the long connection with real pbbp2 frames, pings, split messages and acknowledgements."""

import contextlib
import json
import time

import pytest
import websockets

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
import fake_feishu
from fake_feishu import FakeFeishu, header, message_event

TABLE_REPLY = "Here is the forecast:\n\n| City | Temp |\n|---|---|\n| Paris | 21 |\n| 东京 | 18 |\n\nStay dry."


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def feishu_gateway(tavrel, llm, fake, secret=fake_feishu.APP_SECRET, allow_from=None):
    section = {"enabled": True, "appId": fake_feishu.APP_ID, "appSecret": secret}
    if allow_from is not None:
        section["allowFrom"] = allow_from
    return Gateway(tavrel, llm.url, config={"channels": {"feishu": section}}, env={"TAVREL_FEISHU_BASE_URL": fake.url})


def log_in(gw, token="login-1"):
    """The desktop user logs in; Feishu messages then carry that login token."""
    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": token})
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()
    run(main())


def user_text(request) -> str:
    m = [m for m in request["body"]["messages"] if m["role"] == "user"][-1]
    c = m["content"]
    return c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p.get("type") == "text")


def wait_llm(llm, count, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if len(llm.requests()) >= count:
            return llm.requests()
        time.sleep(0.05)
    raise AssertionError(f"{count} model request(s) expected, saw {len(llm.requests())}")


def test_message_is_answered_with_a_card_table_reaction_and_acknowledgement(tavrel, llm):
    fake = FakeFeishu(ping_interval=1)
    try:
        llm.script([{"content": TABLE_REPLY}, {"content": "hello bob"}])
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            gw.wait_log("Feishu long connection established")
            log_in(gw)
            conn = fake.wait_connection()
            assert conn.query["service_id"] == str(fake_feishu.SERVICE_ID)
            # A group message split over three frames that arrive out of order.
            event = message_event("om_1", "天气怎么样? " + "x" * 600, chat_type="group", chat_id="oc_group")
            seq = fake.push_event(event, parts=3, order=[2, 0, 1])
            sent = fake.sent_messages(1)[0]
            ack = fake.ack_for(seq)

            # The same message pushed again, then a bot's message, then a one-to-one message.
            again = fake.push_event(message_event("om_1", "天气怎么样?", chat_type="group", chat_id="oc_group",
                                                  event_id="ev-repush"))
            fake.push_event(message_event("om_bot", "beep", sender_type="bot"))
            fake.push_event(message_event("om_2", "hi", open_id="ou_bob"))
            second = fake.sent_messages(2)[1]
            assert fake.ack_for(again)["payload"] == {"code": 200}
            # Pings keep going at the interval the pong set.
            pings = fake.wait("three pings", lambda: len(fake.pings) >= 3 and list(fake.pings))
        requests = llm.requests()
        assert len(requests) == 2, [user_text(r) for r in requests]
        assert user_text(requests[0]).startswith("天气怎么样? xxx")
        assert requests[0]["headers"]["authorization"] == "Bearer login-1"
        assert user_text(requests[1]).startswith("hi")

        # The reply: a card with a native table, to the group chat.
        assert sent["query"] == {"receive_id_type": "chat_id"}
        assert sent["headers"]["authorization"] == "Bearer t-1"
        assert (sent["body"]["receive_id"], sent["body"]["msg_type"]) == ("oc_group", "interactive")
        card = json.loads(sent["body"]["content"])
        assert "东京" in sent["body"]["content"]  # written as UTF-8, not escaped
        assert card["config"] == {"wide_screen_mode": True}
        assert card["elements"] == [
            {"tag": "markdown", "content": "Here is the forecast:"},
            {"tag": "table", "page_size": 3,
             "columns": [{"tag": "column", "name": "c0", "display_name": "City", "width": "auto"},
                         {"tag": "column", "name": "c1", "display_name": "Temp", "width": "auto"}],
             "rows": [{"c0": "Paris", "c1": "21"}, {"c0": "东京", "c1": "18"}]},
            {"tag": "markdown", "content": "Stay dry."},
        ]
        # A one-to-one message is answered to the sender's open id.
        assert second["query"] == {"receive_id_type": "open_id"}
        assert second["body"]["receive_id"] == "ou_bob"

        # One thumbs-up per new message from a person: none for the repeat, none for the bot.
        reactions = fake.reactions()
        assert [r["path"] for r in reactions] == ["/open-apis/im/v1/messages/om_1/reactions",
                                                  "/open-apis/im/v1/messages/om_2/reactions"]
        assert all(r["body"] == {"reaction_type": {"emoji_type": "THUMBSUP"}} for r in reactions)
        assert all(r["headers"]["authorization"] == "Bearer t-1" for r in reactions)
        assert len(fake.calls("/open-apis/auth/v3/tenant_access_token")) == 1

        # The acknowledgement repeats the frame with its headers, adds biz_rt and carries code 200.
        assert ack["payload"] == {"code": 200}
        assert (ack["seq_id"], ack["log_id"], ack["service"], ack["method"]) == (seq, seq * 10, fake_feishu.SERVICE_ID, 1)
        assert header(ack, "message_id") == f"push-{seq}" and header(ack, "trace_id") == f"tr-{seq}"
        assert int(header(ack, "biz_rt")) >= 0
        assert len([a for a in fake.acks if a["seq_id"] == seq]) == 1  # one per complete message, not per part

        assert all(p["service"] == fake_feishu.SERVICE_ID and p["headers"] == [("type", "ping")] for p in pings)
        assert fake_feishu.APP_SECRET not in gw.log()
    finally:
        fake.close()


def test_tenant_token_is_renewed_before_it_expires_and_after_it_is_refused(tavrel, llm):
    fake = FakeFeishu(token_expire=4)
    try:
        llm.script([{"content": "one"}, {"content": "two"}, {"content": "three"}])
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            gw.wait_log("Feishu long connection established")
            log_in(gw)
            fake.wait_connection()
            fake.push_event(message_event("om_1", "first"))
            first = fake.sent_messages(1)[0]
            # Past half of the token's life but before its end: the next call brings a new token.
            issued = fake.tokens["t-1"]["issued"]
            time.sleep(max(0.0, issued + 2.6 - time.monotonic()))
            fake.push_event(message_event("om_2", "second"))
            second = fake.sent_messages(2)[1]
            # A token the platform calls invalid is dropped and the call made again with a new one.
            fake.revoke_tokens()
            fake.push_event(message_event("om_3", "third"))
            third = fake.sent_messages(3)[2]
        assert first["headers"]["authorization"] == "Bearer t-1"
        token_calls = fake.calls("/open-apis/auth/v3/tenant_access_token")
        assert token_calls[1]["time"] < fake.tokens["t-1"]["expires"]
        assert second["headers"]["authorization"] == "Bearer t-2"
        assert third["headers"]["authorization"] == "Bearer t-3"
        # Only the revoked token was ever refused, never one that ran out.
        assert all(r["headers"]["authorization"] == "Bearer t-2" for r in fake.rejected)
        # The refused reaction is made once more with the new token.
        assert [(r["path"].split("/")[-2], r["headers"]["authorization"]) for r in fake.reactions()] == [
            ("om_1", "Bearer t-1"), ("om_2", "Bearer t-2"), ("om_3", "Bearer t-2"), ("om_3", "Bearer t-3")]
        assert len(token_calls) == 3
    finally:
        fake.close()


def test_dropped_connection_reconnects_with_backoff(tavrel, llm):
    fake = FakeFeishu()
    try:
        llm.script([{"content": "back again"}])
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            first = fake.wait_connection(1)
            fake.wait("first pong", lambda: fake.pings)
            # The platform is busy for two attempts: the waits double (1 s, 2 s, 4 s, each within a quarter).
            fake.endpoint_script += [(503, {"code": 1, "msg": "busy"}), (200, {"code": 1, "msg": "system busy"})]
            dropped_at = time.monotonic()
            fake.drop(first)
            fake.wait_connection(2, timeout=30)
            attempts = [r["time"] for r in fake.calls("/callback/ws/endpoint")][1:4]
            gaps = [attempts[0] - dropped_at, attempts[1] - attempts[0], attempts[2] - attempts[1]]
            assert gaps[0] >= 0.7 and gaps[1] >= 1.45 and gaps[2] >= 2.95, gaps

            # The new connection works, and having proved itself and stayed up for 10 s, the next drop
            # waits 1 s again.
            connected_at = time.monotonic()
            fake.push_event(message_event("om_1", "still there?"))
            fake.sent_messages(1)
            fake.wait("pong on the new connection", lambda: len(fake.pings) >= 2)
            fake.wait("the connection up for 10 s", lambda: time.monotonic() - connected_at >= 10.5, timeout=15)
            dropped_at = time.monotonic()
            fake.drop()
            fake.wait_connection(3, timeout=30)
            gap = fake.calls("/callback/ws/endpoint")[4]["time"] - dropped_at
            assert 0.7 <= gap < 3.0, gap
            # The gateway logs the connection once its side of the handshake is done, which may be
            # just after the fake has counted it.
            deadline = time.monotonic() + 10
            while gw.log().count("Feishu long connection established") < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            log = gw.log()
        assert log.count("Feishu long connection established") == 3
        assert "system busy" in log
    finally:
        fake.close()


def test_a_platform_that_drops_every_connection_at_once_is_retried_with_growing_waits(tavrel, llm):
    fake = FakeFeishu()
    fake.drop_after_pong = True
    try:
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            # Each connection is accepted and its ping answered, then it is cut: none stayed up, so the
            # waits keep doubling (1 s, 2 s, 4 s, each within a quarter) instead of starting over.
            fake.wait_connection(4, timeout=30)
            attempts = [r["time"] for r in fake.calls("/callback/ws/endpoint")][:4]
        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        assert gaps[0] >= 0.7 and gaps[1] >= 1.45 and gaps[2] >= 2.95, gaps
        assert len(fake.pings) >= 4
    finally:
        fake.close()


def test_a_sender_outside_the_allow_list_gets_no_reaction(tavrel, llm):
    fake = FakeFeishu()
    try:
        llm.script([{"content": "hello alice"}])
        gw = feishu_gateway(tavrel, llm, fake, allow_from=["ou_alice"])
        with gw:
            log_in(gw)
            fake.wait_connection()
            refused = fake.push_event(message_event("om_stranger", "who reads this?", open_id="ou_mallory"))
            assert fake.ack_for(refused)["payload"] == {"code": 200}
            fake.push_event(message_event("om_alice", "hi"))
            sent = fake.sent_messages(1)
            log = gw.wait_log("Access denied for sender ou_mallory on channel feishu")
        assert [r["path"] for r in fake.reactions()] == ["/open-apis/im/v1/messages/om_alice/reactions"]
        assert sent[0]["body"]["receive_id"] == "ou_alice"
        requests = llm.requests()
        assert len(requests) == 1 and user_text(requests[0]).startswith("hi")
        assert "who reads this?" not in json.dumps([r["body"] for r in llm.requests()], ensure_ascii=False)
        assert "Add them to allowFrom list in config to grant access." in log
    finally:
        fake.close()


def test_a_connection_that_falls_silent_is_replaced(tavrel, llm):
    fake = FakeFeishu(ping_interval=1)
    fake.answer_pings = False
    try:
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            first = fake.wait_connection(1)
            # Nothing comes back for three ping intervals: the connection is given up and a new one made.
            fake.wait_connection(2, timeout=30)
            assert first.closed.wait(10)
            assert len(fake.pings) >= 2
            gw.wait_log("Feishu WebSocket error")
    finally:
        fake.close()


def test_bad_app_secret_is_reported_once_while_the_attempts_go_on(tavrel, llm):
    fake = FakeFeishu()
    try:
        gw = feishu_gateway(tavrel, llm, fake, secret="wrong-secret-value")
        needle = "endpoint request refused, check appId and appSecret: code=10014"
        with gw:
            gw.wait_log(needle)
            fake.wait("three attempts", lambda: len(fake.calls("/callback/ws/endpoint")) >= 3, timeout=30)
        attempts = [r["time"] for r in fake.calls("/callback/ws/endpoint")]
        log = gw.log()
        # The first refusal is logged; the ones after it within 10 minutes are counted, not logged.
        assert log.count(needle) == 1
        assert attempts[1] - attempts[0] >= 0.7 and attempts[2] - attempts[1] >= 1.45
        assert not fake.connections
        assert "wrong-secret-value" not in log
    finally:
        fake.close()


def test_bad_frames_and_events_are_skipped_and_the_channel_goes_on(tavrel, llm):
    fake = FakeFeishu()
    try:
        llm.script([{"content": "fine"}])
        gw = feishu_gateway(tavrel, llm, fake)
        with gw:
            log_in(gw)
            fake.wait_connection(1)
            fake.wait("first pong", lambda: fake.pings)
            fake.send_raw("a text message is not a frame")
            fake.send_raw(b"\x08\x01\x10")                                  # truncated
            fake.send_raw(fake_feishu.encode_frame()[:-3] + b"\x42\x7f")     # length past the end
            fake.send_raw(b"\x0a\x01x" + fake_feishu.encode_frame())         # SeqID of the wrong wire type
            wrong = fake.push_event({"schema": "2.0", "header": {"event_type": "im.message.receive_v1"},
                                     "event": "not an object"})
            assert fake.ack_for(wrong)["payload"] == {"code": 500}
            # Half of a split message that never completes.
            fake.send_raw(fake_feishu.encode_frame(seq_id=99, method=1, payload=b'{"schema"',
                                                   headers=[("type", "event"), ("message_id", "never"),
                                                            ("sum", "2"), ("seq", "0")]))
            gw.wait_log("malformed frame skipped")
            # A frame beyond the size limit ends the connection; a new one follows.
            with contextlib.suppress(websockets.ConnectionClosed):
                fake.send_raw(b"\x00" * (5 << 20))
            fake.wait_connection(2, timeout=30)
            fake.push_event(message_event("om_ok", "are you alive?"))
            sent = fake.sent_messages(1)
            log = gw.wait_log("1 incomplete split message(s) dropped after the time limit")
        assert sent[0]["body"]["receive_id"] == "ou_alice"
        requests = llm.requests()
        assert len(requests) == 1 and user_text(requests[0]).startswith("are you alive?")
        assert "Error processing Feishu message: event has no 'event' object" in log
        assert "Feishu WebSocket error" in log
        assert not [a for a in fake.acks if a["seq_id"] == 99]
    finally:
        fake.close()
