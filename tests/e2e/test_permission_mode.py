"""Permission modes as users switch them: from the desktop while the gateway runs, and in `tavrel agent`,
where strict mode asks on the terminal; and an interrupted `tavrel agent` leaves no command behind."""

import json
import os
import signal
import time

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from test_agent_cli import Terminal
from test_sandbox import landlock_abi

REFUSED = "\u6743\u9650\u88ab\u62d2\u7edd: "  # the tool result of a refused call begins so
SANDBOX_NOTE = '[sandbox] The "workspace" sandbox may have refused this'


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def tool_results(llm) -> list[str]:
    """Every tool result the model was given, in order, without repeats or the time note."""
    seen = []
    for request in llm.requests():
        for m in request["body"]["messages"]:
            content = m["content"].split("\n\n<system-reminder>")[0] if m["role"] == "tool" else None
            if content is not None and content not in seen:
                seen.append(content)
    return seen


def test_a_mode_set_from_the_desktop_holds_from_the_next_turn(tavrel, llm):
    outside = tavrel.home / "outside"
    outside.mkdir()
    (outside / "photo.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    target = outside / "planted.txt"
    write = {"tool_calls": [{"id": "w1", "name": "write_file", "arguments": {"path": str(target), "content": "x"}}]}
    send_photo = {"tool_calls": [{"id": "m1", "name": "message",
                                  "arguments": {"content": "look", "images": [str(outside / "photo.png")]}}]}
    llm.script([write, {"content": "strict turn over"},
                send_photo, {"content": "restrict turn over"},
                write, {"content": "open turn over"}])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})

        # Strict: the very next turn asks before writing outside the workspace.
        await w.send({"type": "set_permission_mode", "mode": "strict"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "strict"
        await w.send({"type": "message", "content": "plant a file"})
        question = await w.expect("permission_request", timeout=20)
        assert question["path"] == str(outside) and question["directory"] == str(outside)
        await w.send({"type": "permission_response", "request_id": question["request_id"], "approved": False})
        assert (await w.expect("message", timeout=20))["content"] == "strict turn over"
        assert not target.exists()

        # Restrict: refused without a question, for the message tool's images as well.
        await w.send({"type": "set_permission_mode", "mode": "restrict"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "restrict"
        w.seen.clear()
        await w.send({"type": "message", "content": "send the photo"})
        assert (await w.expect("message", timeout=20))["content"] == "restrict turn over"
        assert not [f for f in w.seen if f.get("type") == "permission_request"]
        assert not [f for f in w.seen if f.get("type") == "message" and f.get("content") == "look"]

        # Open again: the write goes through.
        await w.send({"type": "set_permission_mode", "mode": "open"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "open"
        await w.send({"type": "message", "content": "plant it now"})
        assert (await w.expect("message", timeout=20))["content"] == "open turn over"
        assert not [f for f in w.seen if f.get("type") == "permission_request"]
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
    assert target.read_text() == "x"
    results = tool_results(llm)
    assert results[0] == REFUSED + f"\u8bbf\u95ee\u8def\u5f84 {outside} \u7684\u6743\u9650\u88ab\u62d2\u7edd" \
        "\u3002\u8bf7\u8bf7\u6c42\u7528\u6237\u6388\u6743\u540e\u91cd\u8bd5\u3002"
    assert results[1].startswith(REFUSED + "\u5de5\u4f5c\u76ee\u5f55\u9650\u5236\u5df2\u5f00\u542f\uff0c\u7981\u6b62"
                                 f"\u8bbf\u95ee: {outside / 'photo.png'}")
    assert not results[2].startswith(REFUSED)


@pytest.mark.skipif(landlock_abi() == 0, reason="the kernel has no Landlock")
def test_the_sandbox_follows_a_mode_set_from_the_desktop_at_once(tavrel, llm):
    """The sandbox setting "auto" is "workspace" in restrict mode and "off" in open mode, from the very next
    turn after the switch: a command that names no path (so the checker and the command guard let it
    through) cannot write outside the workspace in restrict mode, and can again in open mode."""
    outside = tavrel.home / "outside"
    outside.mkdir()
    planted = outside / "planted.txt"
    plant = {"tool_calls": [{"id": "e1", "name": "exec",
                             "arguments": {"command": f'd={outside}; echo x > "$d/planted.txt"'}}]}
    llm.script([plant, {"content": "restrict turn over"}, plant, {"content": "open turn over"}])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        for mode, answer in (("restrict", "restrict turn over"), ("open", "open turn over")):
            await w.send({"type": "set_permission_mode", "mode": mode})
            assert (await w.expect("permission_mode_saved"))["mode"] == mode
            await w.send({"type": "message", "content": "plant a file"})
            assert (await w.expect("message", timeout=30))["content"] == answer
            assert planted.exists() == (mode == "open")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
    refused, written = tool_results(llm)
    assert "Permission denied" in refused and SANDBOX_NOTE in refused, refused
    assert written == "(no output)"


def agent_env(tavrel, llm, mode="strict"):
    tavrel.data.mkdir(parents=True, exist_ok=True)
    (tavrel.data / "config.json").write_text(json.dumps({"tools": {"permissionMode": mode}}))
    env = {"TAVREL_CLOUD_API_BASE": llm.url, "TAVREL_AUTH_TOKEN": "tok"}
    tavrel.env.update(env)
    return env


def test_strict_terminal_chat_refuses_when_nobody_can_answer(tavrel, llm):
    agent_env(tavrel, llm)
    target = tavrel.home / "outside" / "planted.txt"
    target.parent.mkdir()
    llm.script([{"tool_calls": [{"id": "w1", "name": "write_file",
                                 "arguments": {"path": str(target), "content": "x"}}]},
                {"content": "could not write"}])
    r = tavrel.run("agent", "--no-markdown", "-m", "plant a file", input="y\n")
    assert r.returncode == 0, r.stderr
    assert "could not write" in r.stdout
    assert "standard input is not a terminal" in r.stderr
    assert not target.exists()
    assert tool_results(llm)[0].startswith(REFUSED)


def test_strict_terminal_chat_asks_and_always_trusts_the_directory(tavrel, llm):
    agent_env(tavrel, llm)
    outside = tavrel.home / "outside"
    outside.mkdir()
    calls = [{"tool_calls": [{"id": f"w{i}", "name": "write_file",
                              "arguments": {"path": str(outside / f"{i}.txt"), "content": str(i)}}]}
             for i in range(3)]
    llm.script([calls[0], {"content": "refused one"}, calls[1], {"content": "wrote two"},
                calls[2], {"content": "wrote three"}])
    term = Terminal(tavrel, "--no-markdown")
    term.read_until("You:")
    term.send("first\r")
    term.read_until("[y / always / N]")
    term.send("\r")  # the default refuses
    term.read_until("refused one")
    term.read_until("You:")
    term.send("second\r")
    term.read_until("[y / always / N]")
    term.send("always\r")
    term.read_until("wrote two")
    term.read_until("You:")
    term.send("third\r")  # trusted now: no question
    term.read_until("wrote three")
    term.read_until("You:")
    term.send("exit\r")
    term.read_until("Goodbye!")
    assert term.wait() == 0
    assert term.out.decode(errors="replace").count("[y / always / N]") == 2
    assert not (outside / "0.txt").exists()
    assert (outside / "1.txt").read_text() == "1" and (outside / "2.txt").read_text() == "2"
    trusted = json.loads((tavrel.data / "trusted_paths.json").read_text())
    assert [e["path"] for e in trusted["trusted_directories"]] == [str(outside)]


def descendants(root: int) -> dict[int, str]:
    """Live processes below `root` by parent link: pid -> command line."""
    parents, commands = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                commands[int(name)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if fields[0] != "Z":
            parents[int(name)] = int(fields[1])
    found, grew = {}, True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if pid not in found and (ppid == root or ppid in found):
                found[pid] = commands.get(pid, "")
                grew = True
    return found


def wait_for_sleep(root: int) -> list[int]:
    deadline = time.time() + 20
    while time.time() < deadline:
        pids = [p for p, cmd in descendants(root).items() if cmd == "sleep 20"]
        if pids:
            return pids
        time.sleep(0.05)
    raise AssertionError("the command did not start")


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone(pids: list[int]) -> bool:
    """Whether the processes end soon; those still alive then are killed, so a failure leaves nothing."""
    deadline = time.time() + 5
    while time.time() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.05)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    return False


SLEEP = {"tool_calls": [{"id": "x1", "name": "exec", "arguments": {"command": "sleep 20; echo done"}}]}


def test_ctrl_c_during_a_command_takes_the_command_along(tavrel, llm):
    agent_env(tavrel, llm, mode="open")
    llm.script([SLEEP, {"content": "finished"}])
    term = Terminal(tavrel, "--no-markdown")
    term.read_until("You:")
    term.send("wait a little\r")
    pids = wait_for_sleep(term.pid)
    shell = [p for p, cmd in descendants(term.pid).items() if "sleep 20; echo done" in cmd]
    term.send("\x03")
    term.read_until("Goodbye!")
    assert term.wait() == 0
    assert gone(pids + shell), "the command outlived tavrel agent"


def test_interrupting_a_one_shot_turn_takes_the_command_along(tavrel, llm):
    env = agent_env(tavrel, llm, mode="open")
    llm.script([SLEEP, {"content": "finished"}])
    proc = tavrel.popen("agent", "-m", "wait a little", env=env)
    try:
        pids = wait_for_sleep(proc.pid)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == -signal.SIGINT
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    assert gone(pids), "the command outlived tavrel agent"
