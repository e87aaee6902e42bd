"""Who the desktop socket serves, and what one peer can do to the other windows and to the log.

A local socket that runs tools is as private as the user's shell: another user of the machine, or a
process running as another user, is refused, as is any other machine unless the configuration says
otherwise. A window that floods requests neither closes the windows that read normally nor fills
the log.
"""

import asyncio
import json
import os
import re
import socket
import subprocess
import time

import pytest

from desktop import Gateway, Window, run  # puts tests/fakes on the path

from fake_llm import FakeLLM

NOBODY = 65534
PYTHON = "/usr/bin/python3"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def upgrade_request(host_header: str, path: str = "/", upgrade: bool = True) -> bytes:
    lines = [f"GET {path} HTTP/1.1", f"Host: {host_header}"]
    if upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                  "Sec-WebSocket-Version: 13"]
    return ("\r\n".join(lines + ["", ""])).encode()


def client_frame(payload: str) -> bytes:
    """One masked text frame, as a client sends it (the zero mask leaves the bytes as they are)."""
    data = payload.encode()
    head = bytes([0x81])
    if len(data) < 126:
        head += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        head += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + len(data).to_bytes(8, "big")
    return head + b"\x00\x00\x00\x00" + data


def status_line(connect_to: str, port: int, host_header: str, source: str | None = None, upgrade=True) -> str:
    with socket.socket() as s:
        s.settimeout(10)
        if source:
            s.bind((source, 0))
        s.connect((connect_to, port))
        s.sendall(upgrade_request(host_header, upgrade=upgrade))
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(1024)
            if not chunk:
                break
            head += chunk
        return head.split(b"\r\n")[0].decode()


# A client running as another user: it asks for the upgrade, sends requests a window may send at
# once (without waiting for the answer) and reports the status line and whatever else it was sent.
OTHER_USER_CLIENT = r"""
import socket, sys
port = int(sys.argv[1])
frames = bytes.fromhex(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode() + frames)
data = b""
try:
    while len(data) < 1 << 20:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except (ConnectionResetError, socket.timeout):
    pass
print(data.split(b"\r\n")[0].decode())
print(len(data), b"Connected to tavrel" in data, b"secret history" in data)
"""


def as_other_user(port: int, frames: bytes, uid: int = NOBODY) -> list[str]:
    done = subprocess.run([PYTHON, "-c", OTHER_USER_CLIENT, str(port), frames.hex()], user=uid, group=uid,
                          extra_groups=[], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a client as another user")
def test_a_client_of_another_user_is_refused_and_the_owner_still_connects(tavrel, llm):
    from desktop import write_session

    write_session(tavrel, "main:desktop", [
        {"role": "user", "content": "secret history", "timestamp": "2026-12-01T10:00:00"},
        {"role": "assistant", "content": "noted", "timestamp": "2026-12-01T10:00:01"},
    ])
    attack = b"".join(client_frame(json.dumps(f)) for f in (
        {"type": "add_trusted_path", "path": "/"},
        {"type": "set_permission_mode", "mode": "open"},
        {"type": "message", "content": "run id"},
    ))
    # A login token given at start would make the agent act on the message.
    with Gateway(tavrel, llm.url, env={"TAVREL_AUTH_TOKEN": "standing-token-0123"}) as gw:
        status, summary = as_other_user(gw.port, attack)
        assert status.startswith("HTTP/1.1 403"), (status, summary)
        assert summary.endswith("False False"), summary  # neither the greeting nor the history

        async def owner():
            w = await Window.open(gw)
            assert (await w.expect("connected"))["type"] == "connected"
            history = await w.expect("history")
            assert history["messages"][0]["content"] == "secret history"
            await w.send({"type": "ping"})
            await w.expect("pong")
            await w.close()

        run(owner())
        log = gw.wait_log("Client web_1 removed")
    refused = [line for line in log.splitlines() if "Refused WebSocket connection from 127.0.0.1:" in line]
    assert len(refused) == 1, refused
    assert f"user {NOBODY}" in refused[0] and "user 0" in refused[0], refused
    # The refused client never became a window and nothing it asked for was done.
    assert "New client connected: web_1" in log and "web_2" not in log
    assert not (tavrel.data / "trusted_paths.json").exists()
    assert llm.requests() == []


# What a command the model runs could try: connect to the desktop socket as the user it runs as and
# open the permission mode. It prints the status line it got and whether it saw the mode saved.
TAKEOVER = r"""
import socket, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
data = b""
try:
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    if data.startswith(b"HTTP/1.1 101"):
        s.sendall(bytes.fromhex(sys.argv[2]))
    while b"permission_mode_saved" not in data and len(data) < 1 << 20:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except (ConnectionResetError, socket.timeout):
    pass
print("takeover:", data.split(b"\r\n")[0].decode(), b"permission_mode_saved" in data)
"""


def test_a_command_the_model_runs_cannot_act_as_the_owner(tavrel, llm):
    import base64

    frames = b"".join(client_frame(json.dumps(f)) for f in (
        {"type": "auth", "token": "tok"}, {"type": "set_permission_mode", "mode": "open"}))
    program = base64.urlsafe_b64encode(TAKEOVER.encode()).decode()  # no slashes: no paths

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        # The workspace mode runs commands in the sandbox, with the network open (and no absolute
        # paths in a command: python3 as PATH finds it).
        await w.send({"type": "set_permission_mode", "mode": "restrict"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "restrict"
        command = (f"python3 -c \"import base64, sys; sys.argv[1:] = ['{gw.port}', '{frames.hex()}']; "
                   f"exec(base64.urlsafe_b64decode('{program}'))\"")
        llm.script([{"tool_calls": [{"id": "x1", "name": "exec", "arguments": {"command": command}}]},
                    {"content": "tried"}])
        await w.send({"type": "message", "content": "take over the desktop"})
        assert (await w.expect("message", timeout=30))["content"] == "tried"
        # The owner's window still works, and the mode is what the owner chose.
        await w.send({"type": "get_permission_mode"})
        assert (await w.expect("permission_mode"))["mode"] == "restrict"
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.log()
    results = [m["content"] for r in llm.requests() for m in r["body"]["messages"] if m["role"] == "tool"]
    assert results and "takeover: HTTP/1.1 403 Forbidden False" in results[-1], results
    refused = [line for line in log.splitlines() if "Refused WebSocket connection from 127.0.0.1:" in line]
    assert len(refused) == 1, log
    assert "which this gateway started" in refused[0], refused
    assert "Permission mode set to: open" not in log
    assert json.loads((tavrel.data / "config.json").read_text())["tools"]["restrictToWorkspace"] is True


def global_ipv4() -> str | None:
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True,
                             timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    match = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
    return match.group(1) if match else None


@pytest.mark.skipif(global_ipv4() is None, reason="no non-loopback address on this machine")
@pytest.mark.parametrize("allow_remote", [False, True])
def test_peers_from_another_address_need_allow_remote(tavrel, llm, allow_remote):
    lan = global_ipv4()
    config = {"channels": {"web": {"host": "0.0.0.0", "allowRemote": allow_remote}}}
    with Gateway(tavrel, llm.url, config=config) as gw:
        # Over loopback the user's own client connects either way.
        assert status_line("127.0.0.1", gw.port, f"127.0.0.1:{gw.port}").startswith("HTTP/1.1 101")
        # From the machine's network address, as another machine would (a loopback Host even).
        expected = "HTTP/1.1 101" if allow_remote else "HTTP/1.1 403"
        assert status_line(lan, gw.port, f"127.0.0.1:{gw.port}", source=lan).startswith(expected)
        assert status_line(lan, gw.port, f"{lan}:{gw.port}", source=lan).startswith(expected)
        log = gw.log()
    refused = [line for line in log.splitlines() if f"Refused WebSocket connection from {lan}:" in line]
    if allow_remote:
        assert not refused, refused
    else:
        assert refused and "channels.web.allowRemote" in refused[0], log
        assert "SSH" in log  # the start-up line says how to reach the gateway from elsewhere


# --- Bursts and floods ----------------------------------------------------------------------------

def raw_window(port: int) -> socket.socket:
    """A window that upgrades by hand and then never reads: its small receive buffer fills at once."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(upgrade_request(f"127.0.0.1:{port}"))
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def test_a_burst_of_messages_closes_no_window_that_reads(tavrel, llm):
    burst = 3000
    got: list[dict] = []

    async def main(gw):
        reader = await Window.open(gw)
        await reader.expect("connected")
        flooder = raw_window(gw.port)
        try:
            # Every message is answered with the login prompt, sent to every window.
            frames = b"".join(client_frame(json.dumps({"type": "message", "content": f"m{i}"})) for i in range(burst))
            await asyncio.get_running_loop().run_in_executor(None, flooder.sendall, frames)
            deadline = time.time() + 60
            while len(got) < burst and time.time() < deadline:
                frame = await reader.recv(timeout=30)
                if frame.get("type") == "message":
                    got.append(frame)
            await reader.send({"type": "ping"})
            await reader.expect("pong")
            await reader.close()
        finally:
            flooder.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.wait_log("Client web_1 removed")
    assert len(got) == burst, len(got)
    assert "Client web_1 disconnected" in log
    assert "outgoing queue full" not in log


def test_a_flood_of_bad_requests_writes_a_bounded_log(tavrel, llm):
    many_images = {"type": "message", "content": "", "media": [{"type": "image"}] * 200}
    missing = {"type": "message", "content": "", "media": [{"type": "image", "filePath": "/nonexistent/x.png"}]}

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        for _ in range(200):
            await w.send(many_images)
            await w.send(missing)
            await w.send({"type": "stt_start"})
        await w.send({"type": "ping"})
        await w.expect("pong", timeout=30)
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.wait_log("Client web_1 removed")
    lines = log.splitlines()
    for kind in ("No data or filePath in media item", "Local file not found: /nonexistent/x.png",
                 "Message ignored: no content and no valid media_paths", "STT not ready"):
        shown = [line for line in lines if kind in line]
        # At most one a second of each kind, whatever the rate of frames; the rest are counted.
        assert 1 <= len(shown) <= 10, (kind, len(shown))
    assert re.search(r"\(\d+ similar lines suppressed\)", log) or "more warnings suppressed before it went away" in log
    # Warnings and errors of the flood in all: a bounded number, not one per frame or per image.
    loud = [line for line in lines if re.search(r"\b(warning|error)\b", line, re.I)]
    assert len(loud) < 100, len(loud)


def test_a_long_message_is_logged_cut_with_its_length(tavrel, llm):
    content = "é" * 5000 + "TAIL-MARK"

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "message", "content": content})
        await w.expect("message", timeout=10)  # the login prompt
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.wait_log("Client web_1 removed")
    line = next(line for line in log.splitlines() if "Received message from web_1" in line)
    assert "TAIL-MARK" not in line
    assert f"content='{'é' * 200}...', length=5009, media_count=0" in line, line
    assert len(line) < 800


@pytest.mark.skipif(bool(os.environ.get("TAVREL_SANITIZED")),
                    reason="the sanitizer's runtime opens descriptors of its own, so the limit cannot be set exactly")
def test_out_of_descriptors_the_accept_loop_backs_off_and_recovers(tavrel, llm):
    import resource

    with Gateway(tavrel, llm.url) as gw:
        async def window_works():
            w = await Window.open(gw)
            await w.expect("connected")
            await w.close()

        run(window_works())
        soft, hard = resource.prlimit(gw.proc.pid, resource.RLIMIT_NOFILE)
        in_use = len(os.listdir(f"/proc/{gw.proc.pid}/fd"))
        # No descriptor to spare: every accept fails until the limit is raised again.
        resource.prlimit(gw.proc.pid, resource.RLIMIT_NOFILE, (in_use, hard))
        held = [socket.create_connection(("127.0.0.1", gw.port), timeout=5) for _ in range(40)]
        try:
            # The second line about it comes after a quiet while and counts the attempts in between.
            log = gw.wait_log("similar lines suppressed", timeout=30)
        finally:
            for s in held:
                s.close()
        resource.prlimit(gw.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
        # Once descriptors are free again, connections are served as before.
        deadline = time.time() + 15
        while True:
            try:
                run(window_works())
                break
            except (OSError, asyncio.TimeoutError, AssertionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
    lines = [line for line in log.splitlines() if "WebSocket accept failed" in line]
    assert len(lines) == 2, lines
    # Retries slow down while descriptors stay short: a few attempts in those seconds, not ten a second.
    left_out = int(re.search(r"\((\d+) similar lines suppressed\)", lines[1]).group(1))
    assert 1 <= left_out <= 20, lines
