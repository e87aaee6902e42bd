"""The Telegram channel inside a running gateway, against the fake Bot API (tests/fakes/fake_telegram.py):
a message reaches the model and the reply comes back as Telegram HTML, cut at the length limit; the
status row and the credential check; a refused token reported once."""

import json
import socket
import threading
import time
import pytest

from desktop import Gateway
from fake_llm import FakeLLM
from fake_telegram import FakeTelegram

TOKEN = "4242:test-token"


@pytest.fixture
def telegram():
    with FakeTelegram(token=TOKEN) as fake:
        yield fake


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def telegram_gateway(tavrel, llm, telegram, token=TOKEN, allow=None, extra=None):
    section = {"enabled": True, "token": token, "apiBase": telegram.url}
    if allow is not None:
        section["allowFrom"] = allow
    config = {"channels": {"telegram": section}}
    for key, value in (extra or {}).items():
        config[key] = value
    return Gateway(tavrel, llm.url, config=config, env={"TAVREL_AUTH_TOKEN": "login-1"})


def user_texts(llm) -> list[str]:
    out = []
    for request in llm.requests():
        users = [m["content"] for m in request["body"]["messages"] if m["role"] == "user"]
        text = users[-1] if isinstance(users[-1], str) else json.dumps(users[-1])
        out.append(text.split("\n\n<system-reminder>")[0])
    return out


def test_a_message_reaches_the_model_and_the_long_reply_comes_back_as_html_pieces(tavrel, llm, telegram):
    rows = "\n".join(f"- step **{i}**: check that a < b && c > d" for i in range(250))
    answer = f"# Plan\n\n{rows}\n\n```sh\necho '<done>'\n```"
    llm.script([{"content": answer}])
    gw = telegram_gateway(tavrel, llm, telegram, allow=["@alice"])
    with gw:
        telegram.wait_requests("getUpdates")
        telegram.inject(telegram.message("please plan it", user_id=1001, username="alice"),
                        telegram.message("me too", user_id=2002, username="mallory"))
        telegram.wait_sent(2, timeout=20)
        # The last piece ends with the code block.
        sent = telegram.wait_for(lambda: (lambda s: s if s and s[-1]["params"]["text"].endswith("</pre>") else None)(
            [r for r in telegram.state.requests if r["method"] == "sendMessage"]), "the last piece")
        typing = telegram.requests("sendChatAction")
        log = gw.log()
    assert user_texts(llm) == ["please plan it"]
    assert all(r["headers"]["authorization"] == "Bearer login-1" for r in llm.requests())
    assert len(sent) >= 2
    texts = [r["params"]["text"] for r in sent]
    # Each piece passed the fake's HTML and length checks; together they are the whole answer.
    assert all(r["params"]["parse_mode"] == "HTML" and r["params"]["chat_id"] == 1001 for r in sent)
    whole = "".join(texts)
    assert whole.startswith("<b>Plan</b>\n\n• step <b>0</b>: check that a &lt; b &amp;&amp; c &gt; d\n")
    assert "• step <b>249</b>: check that a &lt; b &amp;&amp; c &gt; d" in whole
    assert whole.endswith("<pre><code class=\"language-sh\">echo '&lt;done&gt;'</code></pre>")
    assert typing and typing[0]["params"] == {"chat_id": 1001, "action": "typing"}
    assert typing[0]["time"] < sent[0]["time"]
    # The refused sender never reached the model and got no answer.
    assert "Access denied for sender 2002|mallory on channel telegram" in log
    assert TOKEN not in log and "test-token" not in log
    # Every update was confirmed by the offset of a later poll.
    offsets = [int(r["params"].get("offset", 0)) for r in telegram.requests("getUpdates")]
    assert offsets[0] == 0 and max(offsets) > 0


def test_a_refused_token_is_reported_once_and_the_status_shows_the_bot(tavrel, llm, telegram):
    gw = telegram_gateway(tavrel, llm, telegram, token="4242:wrong")
    with gw:
        telegram.wait_requests("getUpdates", 3, timeout=20)
        log = gw.log()
    assert log.count("[Telegram] The Bot API refused the token (401 Unauthorized)") == 1
    assert "4242:wrong" not in log

    r = tavrel.run("channels", "status", env={"COLUMNS": "200"})
    assert r.returncode == 0, r.stderr
    row = next(line for line in r.stdout.splitlines() if "Telegram" in line)
    assert "bot id: 4242" in row and "wrong" not in row


def test_the_bot_api_is_reached_through_https_proxy(tavrel, llm):
    """HTTPS_PROXY is honoured: the poll asks the proxy for a tunnel to the Bot API (the proxy here
    refuses, so nothing leaves the machine)."""
    seen = []
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    seen.append(conn.recv(4096).decode(errors="replace").split("\r\n")[0])
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    proxy = f"http://127.0.0.1:{server.getsockname()[1]}"
    gw = Gateway(tavrel, llm.url, config={"channels": {"telegram": {"enabled": True, "token": TOKEN}}},
                 env={"HTTPS_PROXY": proxy, "NO_PROXY": "127.0.0.1,localhost"})
    try:
        with gw:
            deadline = time.time() + 15
            while not seen and time.time() < deadline:
                time.sleep(0.05)
            log = gw.log()
    finally:
        stop.set()
        thread.join(timeout=5)
        server.close()
    assert seen and seen[0] == "CONNECT api.telegram.org:443 HTTP/1.1", seen
    assert "[Telegram] Poll error" in log and TOKEN not in log
