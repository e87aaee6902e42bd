"""Stopping the gateway: bounded, in order, whatever is in flight. An interrupt during a slow
download, during a turn whose tool runs a long command, and a second interrupt during the stop."""

import os
import signal
import socket
import time

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from test_desktop_resources import Store, publish, wait_for


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path / "store")
    yield s
    s.close()


def interrupt_and_time(gw, sig=signal.SIGINT):
    started = time.monotonic()
    gw.proc.send_signal(sig)
    code = gw.proc.wait(timeout=15)
    return code, time.monotonic() - started


def test_interrupt_during_a_trickling_download_exits_promptly(tavrel, llm, store):
    vosk, _ = publish(store)
    # About 40 KB/s: the archive would take a minute.
    store.control("/_control/behave", {"throttle": {"chunk": 4096, "interval": 0.1}})
    env = {"TAVREL_RESOURCES_BASE_URL": store.url + "/resources",
           "TAVREL_RESOURCES_SHA256": f"vosk={vosk['sha256']}"}
    gw = Gateway(tavrel, llm.url, env=env)
    partial = gw.resources / (".vosk-model-small-cn-0.22.zip.downloading")
    with gw:
        wait_for(lambda: partial.exists() and partial.stat().st_size > 0, what="a partial download")
        code, took = interrupt_and_time(gw)
        log = gw.log()
    assert code == 0, log
    assert took < 2, f"exit took {took:.1f}s\n{log}"
    assert "Shutting down..." in log
    # What arrived is kept for the next start to resume.
    assert partial.exists() and 0 < partial.stat().st_size < vosk["size"]


def test_interrupt_during_a_turn_kills_the_command_it_runs(tavrel, llm, tmp_path):
    pid_file = tmp_path / "child.pid"
    # A grandchild in the background: only killing the command's whole process group reaches it.
    command = f"sh -c 'echo $$ > {pid_file}; exec sleep 300' & sleep 300"
    llm.script([{"tool_calls": [{"id": "c1", "name": "exec", "arguments": {"command": command}}]},
                {"content": "never reached"}])

    async def start_turn(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "run it"})
        await w.expect("tool_progress", timeout=20)

    gw = Gateway(tavrel, llm.url)
    with gw:
        run(start_turn(gw))
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), what="the command to start")
        child = int(pid_file.read_text())
        code, took = interrupt_and_time(gw)
    assert code == 0, gw.log()
    assert took < 5, f"exit took {took:.1f}s"

    def gone():
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            return True
        # A zombie waiting for its reaper is gone as far as work goes.
        with open(f"/proc/{child}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")

    wait_for(gone, timeout=5, what="the command's process to end")


def test_second_interrupt_exits_at_once(tavrel, llm):
    gw = Gateway(tavrel, llm.url)
    with gw:
        # A window that took the upgrade and then stopped reading: the orderly stop waits up to 2 s
        # for its answer to the close frame, so the second signal surely lands during the stop.
        stuck = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        stuck.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{gw.port}\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        assert stuck.recv(4096).startswith(b"HTTP/1.1 101")
        started = time.monotonic()
        # Two different signals, so the kernel cannot merge them into one.
        gw.proc.send_signal(signal.SIGINT)
        gw.proc.send_signal(signal.SIGTERM)
        code = gw.proc.wait(timeout=15)
        took = time.monotonic() - started
        log = gw.log()
    stuck.close()
    assert code == 130, log
    assert took < 1
    assert "Second interrupt: exiting now" in log
