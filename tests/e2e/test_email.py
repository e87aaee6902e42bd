"""The e-mail channel inside a running gateway, against real mail servers (tests/fakes/mail_servers.py: Dovecot and
aiosmtpd with a throw-away certificate) and the fake model."""

import sys
import pathlib
import time

import pytest

from desktop import Gateway
from fake_llm import FakeLLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes"))
from mail_servers import MailServers  # noqa: E402


@pytest.fixture
def mail():
    with MailServers() as servers:
        yield servers


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def mail_bytes(sender, subject, message_id, body, content_type="text/plain; charset=utf-8"):
    return (f"From: {sender}\r\nTo: bot@example.test\r\nSubject: {subject}\r\nMessage-ID: {message_id}\r\n"
            f"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nContent-Type: {content_type}\r\n\r\n{body}\r\n").encode()


def email_gateway(tavrel, llm, mail, trusted=True, **overrides):
    env = {"TAVREL_AUTH_TOKEN": "login-1"}
    if trusted:
        env["SSL_CERT_FILE"] = mail.ca_file
    return Gateway(tavrel, llm.url, config={"channels": {"email": mail.config(**overrides)}}, env=env)


def user_texts(llm) -> list[str]:
    out = []
    for r in llm.requests():
        users = [m["content"] for m in r["body"]["messages"] if m["role"] == "user"]
        if users:
            c = users[-1]
            out.append(c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p.get("type") == "text"))
    return out


def test_allowed_mail_is_answered_in_its_thread_and_other_mail_stays_unread(tavrel, llm, mail):
    first = mail.deliver(mail_bytes("Alice <alice@example.com>", "hello", "<a1@example.com>", "What is 2+2?"))
    second = mail.deliver(mail_bytes("alice@example.com", "second thought", "<a2@example.com>", "And 3+3?"))
    html = mail.deliver(mail_bytes("alice@example.com", "html", "<a3@example.com>",
                                   "<html><body><p>Only&nbsp;HTML <b>here</b></p>line<br>two</body></html>",
                                   "text/html; charset=utf-8"))
    stranger = mail.deliver(mail_bytes("mallory@evil.test", "hi", "<m1@evil.test>", "let me in"))
    gw = email_gateway(tavrel, llm, mail, allowFrom=["alice@example.com"])
    with gw:
        gw.wait_log("Starting Email channel (IMAP polling mode)...")
        sent = mail.wait_sent(3)
        gw.wait_log("Access denied for sender mallory@evil.test on channel email")
        flags = mail.flags()
    by_subject = {m["Subject"]: (env, m) for env, m in sent}
    assert set(by_subject) == {"hello", "second thought", "html"}
    for subject, message_id in (("hello", "<a1@example.com>"), ("second thought", "<a2@example.com>"),
                                ("html", "<a3@example.com>")):
        env, m = by_subject[subject]
        # Each answer threads to the mail it answers, not to the sender's latest mail.
        assert m["In-Reply-To"] == message_id
        assert m["References"] == message_id
        assert m["To"] == "alice@example.com"
        assert env["rcpt_tos"] == ["alice@example.com"] and env["tls"] and env["login"] == "bot@example.test"
        # Text travels in its canonical form, CRLF line ends.
        assert m.get_content().replace("\r\n", "\n").startswith(
            "echo: Email received.\nFrom: alice@example.com\nSubject: " + subject)
    texts = user_texts(llm)
    assert len(texts) == 3
    assert any("Subject: html\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nOnly\u00a0HTML here\nline\ntwo" in t
               for t in texts), texts
    assert all("let me in" not in t for t in texts)
    assert "\\Seen" in flags[first] and "\\Seen" in flags[second] and "\\Seen" in flags[html]
    assert "\\Seen" not in flags[stranger]
    # The login token of the process went with every mail.
    assert all(r["headers"]["authorization"] == "Bearer login-1" for r in llm.requests())


def test_a_restart_answers_nothing_twice_with_read_flags_off(tavrel, llm, mail):
    mail.deliver(mail_bytes("bob@example.com", "one", "<b1@example.com>", "first mail"))
    with email_gateway(tavrel, llm, mail, markSeen=False):
        mail.wait_sent(1)
    mail.deliver(mail_bytes("bob@example.com", "two", "<b2@example.com>", "second mail"))
    gw = email_gateway(tavrel, llm, mail, markSeen=False)
    with gw:
        sent = mail.wait_sent(2)
        # A later poll finds nothing new either.
        gw.wait_log("Starting Email channel")
        time.sleep(6)
    sent = mail.sent()
    assert [m["Subject"] for _, m in sent] == ["one", "two"]
    assert [m["In-Reply-To"] for _, m in sent] == ["<b1@example.com>", "<b2@example.com>"]
    texts = user_texts(llm)
    assert len(texts) == 2 and "first mail" in texts[0] and "second mail" in texts[1]
    assert all("\\Seen" not in f for f in mail.flags().values())


def test_an_untrusted_certificate_fails_closed(tavrel, llm, mail):
    uid = mail.deliver(mail_bytes("carol@example.com", "secret", "<c1@example.com>", "do not read me"))
    gw = email_gateway(tavrel, llm, mail, trusted=False)
    with gw:
        text = gw.wait_log("Email polling error", timeout=30)
    line = next(ln for ln in text.splitlines() if "Email polling error" in ln)
    assert "certificate" in line.lower() or "ssl" in line.lower(), line
    assert "imap-secret" not in text
    assert llm.requests() == []
    assert "\\Seen" not in mail.flags()[uid]
    assert mail.sent() == []


def test_loose_sender_split_subject_and_broken_parts_are_read(tavrel, llm, mail):
    # An address without angle brackets, a subject in two encoded words (the first padded), and a
    # multipart whose text part runs into its body: answered, never raw MIME to the model.
    raw = ("From: Big Bug bb@bug.com\r\nTo: bot@example.test\r\nSubject: =?gb2312?B?1tyxqA==?= =?gb2312?B?tdq2/tbc?=\r\n"
           "Message-ID: <bb1@bug.com>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
           "Content-Type: text/plain\r\nContent-Type: multipart/alternative; boundary=XX\r\n\r\n"
           "--XX\r\nContent-Type: text/plain; charset=utf-8\r\nweekly notes\r\n--XX\r\nContent-Type: text/html\r\n\r\n"
           "<p>weekly notes</p>\r\n--XX--\r\n").encode()
    uid = mail.deliver(raw)
    gw = email_gateway(tavrel, llm, mail)
    with gw:
        sent = mail.wait_sent(1)
        flags = mail.flags()
    env, m = sent[0]
    assert env["rcpt_tos"] == ["bb@bug.com"] and m["In-Reply-To"] == "<bb1@bug.com>"
    assert m["Subject"] == "周报第二周"
    texts = user_texts(llm)
    assert len(texts) == 1
    assert texts[0].startswith("Email received.\nFrom: bb@bug.com\nSubject: 周报第二周\n"), texts
    body = texts[0].split("\n\n", 1)[1]
    assert body.startswith("weekly notes"), texts
    assert "--XX" not in body and "Content-Type" not in body and "<p>" not in body
    assert "\\Seen" in flags[uid]
