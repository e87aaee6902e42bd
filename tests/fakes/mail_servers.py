"""Real mail servers for the e-mail tests: Dovecot (IMAPS, and plain IMAP that insists on STARTTLS before a
login) and aiosmtpd (SMTP that insists on STARTTLS and AUTH), both run as unprivileged processes on free
127.0.0.1 ports from a configuration in a fresh temporary directory, with a throw-away certificate made by
openssl.

Run as root (as CI does) the servers drop to the `nobody` account; run as a normal user they run as that user.
Mail is put into the mailbox with IMAP APPEND, and the flags the program leaves are read back over IMAP, so the
tests see exactly what a mail client would.

    with MailServers() as mail:
        mail.deliver(raw_bytes)                      # an unread mail in INBOX
        mail.wait_sent(1)                            # mails the SMTP server accepted, parsed
        mail.flags()                                 # {uid: set of flags}
"""

import email
import email.policy
import imaplib
import json
import os
import pathlib
import pwd
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

USER = "bot@example.test"
PASSWORD = "imap-secret-5"
SMTP_USER = "bot@example.test"
SMTP_PASSWORD = "smtp-secret-6"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, proc: subprocess.Popen, what: str, log: pathlib.Path, timeout: float = 20) -> None:
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended early:\n" + (log.read_text(errors="replace") if log.exists() else ""))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


def make_certificate(directory: pathlib.Path, name: str = "localhost") -> None:
    """A self-signed certificate for 127.0.0.1 and localhost: cert.pem (also the CA file) and key.pem."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-keyout", str(directory / "key.pem"), "-out", str(directory / "cert.pem"),
         "-subj", f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True, timeout=60)


SMTP_SERVER = r'''
import asyncio, json, os, pathlib, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

spool, port, cert, key, user, password = sys.argv[1:7]
spool = pathlib.Path(spool)

class Handler:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        name = spool / f"{Handler.count:05d}"
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "tls": session.ssl is not None, "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None}
        name.with_suffix(".eml.part").write_bytes(envelope.original_content or envelope.content)
        name.with_suffix(".json.part").write_text(json.dumps(meta))
        os.rename(name.with_suffix(".json.part"), name.with_suffix(".json"))
        os.rename(name.with_suffix(".eml.part"), name.with_suffix(".eml"))
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, auth_data=auth_data.login if ok else None)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
controller = Controller(Handler(), hostname="127.0.0.1", port=int(port), tls_context=ctx, require_starttls=True,
                        auth_required=True, auth_require_tls=True, authenticator=authenticator)
controller.start()
print("ready", flush=True)
try:
    sys.stdin.read()
finally:
    controller.stop()
'''


DOVECOT_CONF = """
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{d}/cert.pem
ssl_key = <{d}/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
first_valid_uid = {uid}
last_valid_uid = {uid}
first_valid_gid = {gid}
last_valid_gid = {gid}
mail_location = maildir:{d}/mail/%n
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={d}/home/%n
}}
service imap-login {{
  chroot =
  user = {user}
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps_port}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
  unix_listener stats-reader {{
    user = {user}
  }}
  unix_listener stats-writer {{
    user = {user}
  }}
}}
service auth {{
  user = {user}
}}
service auth-worker {{
  user = {user}
}}
service imap {{
  user = {user}
}}
"""


class MailServers:
    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tavrel-mail-"))
        self.imap_port = free_port()
        self.imaps_port = free_port()
        self.smtp_port = free_port()
        self.spool = self.dir / "smtp"
        self.procs = []

    # -- running ---------------------------------------------------------------------------------------

    def _account(self):
        if os.getuid() == 0:
            pw = pwd.getpwnam("nobody")
        else:
            pw = pwd.getpwuid(os.getuid())
        return pw

    def start(self):
        pw = self._account()
        d = self.dir
        for sub in ("run", "state", "mail", "home", "smtp"):
            (d / sub).mkdir()
        make_certificate(d)
        (d / "passwd").write_text(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
        (d / "dovecot.conf").write_text(DOVECOT_CONF.format(
            d=d, user=pw.pw_name, group=_group_name(pw.pw_gid), uid=pw.pw_uid, gid=pw.pw_gid,
            imap_port=self.imap_port, imaps_port=self.imaps_port))
        (d / "smtp_server.py").write_text(SMTP_SERVER)
        if os.getuid() == 0:
            for root, dirs, files in os.walk(d):
                for name in dirs + files:
                    os.chown(os.path.join(root, name), pw.pw_uid, pw.pw_gid)
            os.chown(d, pw.pw_uid, pw.pw_gid)
        os.chmod(d, 0o700)

        def drop():
            if os.getuid() == 0:
                os.setgroups([])
                os.setgid(pw.pw_gid)
                os.setuid(pw.pw_uid)

        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(d / "home")}
        dovecot = shutil.which("dovecot", path="/usr/sbin:/usr/bin") or "/usr/sbin/dovecot"
        self.procs.append(subprocess.Popen([dovecot, "-F", "-c", str(d / "dovecot.conf")], preexec_fn=drop,
                                           stdout=subprocess.DEVNULL, stderr=open(d / "dovecot.err", "w"), env=env))
        wait_port(self.imaps_port, self.procs[-1], "dovecot", d / "dovecot.log")
        wait_port(self.imap_port, self.procs[-1], "dovecot", d / "dovecot.log")
        self.smtp = subprocess.Popen(
            ["/usr/bin/python3", str(d / "smtp_server.py"), str(self.spool), str(self.smtp_port), str(d / "cert.pem"),
             str(d / "key.pem"), SMTP_USER, SMTP_PASSWORD],
            preexec_fn=drop, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(d / "smtp.err", "w"), env=env)
        self.procs.append(self.smtp)
        wait_port(self.smtp_port, self.smtp, "aiosmtpd", d / "smtp.err")
        return self

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    # -- what the tests use ----------------------------------------------------------------------------

    @property
    def ca_file(self) -> str:
        return str(self.dir / "cert.pem")

    def ssl_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.ca_file)

    def config(self, **overrides) -> dict:
        """The e-mail section of the program's configuration for these servers (IMAPS, SMTP with STARTTLS)."""
        cfg = {
            "enabled": True, "consentGranted": True,
            "imapHost": "127.0.0.1", "imapPort": self.imaps_port, "imapUsername": USER, "imapPassword": PASSWORD,
            "imapUseSsl": True,
            "smtpHost": "127.0.0.1", "smtpPort": self.smtp_port, "smtpUsername": SMTP_USER,
            "smtpPassword": SMTP_PASSWORD, "smtpUseTls": True, "smtpUseSsl": False,
            "fromAddress": USER, "pollIntervalSeconds": 5,
        }
        cfg.update(overrides)
        return cfg

    def info(self) -> dict:
        return {"imaps": self.imaps_port, "imap": self.imap_port, "smtp": self.smtp_port, "ca_file": self.ca_file,
                "spool": str(self.spool), "user": USER, "password": PASSWORD, "smtp_user": SMTP_USER,
                "smtp_password": SMTP_PASSWORD}

    def deliver(self, raw: bytes, flags: str = "", mailbox: str = "INBOX") -> int:
        """Appends a mail (unread unless `flags` says otherwise); returns its UID."""
        return deliver(self.info(), raw, flags, mailbox)

    def flags(self, mailbox: str = "INBOX") -> dict:
        """{uid: set of flags} of every mail in the mailbox, read without touching them."""
        return read_flags(self.info(), mailbox)

    def sent(self) -> list:
        """Mails the SMTP server accepted, in order: (envelope dict, parsed message)."""
        out = []
        for meta in sorted(self.spool.glob("*.json")):
            raw = meta.with_suffix(".eml").read_bytes()
            out.append((json.loads(meta.read_text()), email.message_from_bytes(raw, policy=email.policy.default)))
        return out

    def wait_sent(self, count: int, timeout: float = 30) -> list:
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.sent()
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"{count} mail(s) expected at the SMTP server, saw {len(self.sent())}")


def _imap(info: dict, mailbox: str) -> imaplib.IMAP4_SSL:
    conn = imaplib.IMAP4_SSL("127.0.0.1", info["imaps"], ssl_context=ssl.create_default_context(cafile=info["ca_file"]),
                             timeout=20)
    conn.login(info["user"], info["password"])
    if mailbox != "INBOX":
        conn.create(mailbox)
    typ, data = conn.select(mailbox)
    assert typ == "OK", data
    return conn


def deliver(info: dict, raw: bytes, flags: str = "", mailbox: str = "INBOX") -> int:
    conn = _imap(info, mailbox)
    try:
        typ, data = conn.append(mailbox, flags or None, None, raw)
        assert typ == "OK", data
        # "[APPENDUID <validity> <uid>] Append completed."
        return int(data[0].decode().split("APPENDUID", 1)[1].split()[1].rstrip("]"))
    finally:
        conn.logout()


def read_flags(info: dict, mailbox: str = "INBOX") -> dict:
    conn = _imap(info, mailbox)
    try:
        typ, data = conn.uid("FETCH", "1:*", "(FLAGS)")
        out = {}
        for item in data:
            if not item:
                continue
            line = item.decode() if isinstance(item, bytes) else item[0].decode()
            uid = int(line.split("UID ", 1)[1].split()[0].rstrip(")"))
            out[uid] = set(line.split("FLAGS (", 1)[1].split(")", 1)[0].split())
        return out
    finally:
        conn.logout()


def _group_name(gid: int) -> str:
    import grp
    return grp.getgrgid(gid).gr_name


if __name__ == "__main__":
    # For the unit tests (tests/unit/support/fake_service.hpp):
    #   --port 0 --info FILE                  writes the ports and the CA file to FILE, prints "PORT <imaps port>",
    #                                         and runs until stdin closes;
    #   --info FILE --deliver MAIL [--mailbox BOX] [--flags F]   appends a mail, prints its UID;
    #   --info FILE --flags-of BOX            prints {uid: [flags]} as JSON.
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", default="0")
    parser.add_argument("--info", required=True)
    parser.add_argument("--deliver")
    parser.add_argument("--mailbox", default="INBOX")
    parser.add_argument("--flags", default="")
    parser.add_argument("--flags-of")
    args = parser.parse_args()
    if args.deliver:
        info = json.loads(pathlib.Path(args.info).read_text())
        print(deliver(info, pathlib.Path(args.deliver).read_bytes(), args.flags, args.mailbox))
    elif args.flags_of:
        info = json.loads(pathlib.Path(args.info).read_text())
        print(json.dumps({str(k): sorted(v) for k, v in read_flags(info, args.flags_of).items()}))
    else:
        with MailServers() as m:
            pathlib.Path(args.info).write_text(json.dumps(m.info()))
            print(f"PORT {m.imaps_port}", flush=True)
            sys.stdin.read()
