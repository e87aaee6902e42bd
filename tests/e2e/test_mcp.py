"""MCP servers' tools through the running gateway and the fake model: the reference servers from
npm over stdio and Streamable HTTP, list changes, restarts, time limits, permissions, hostile
servers, and the `tavrel mcp` commands."""

import base64
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from desktop import Gateway, Window, free_port, run
from fake_llm import FakeLLM
from test_desktop_resources import wait_for

MCP = ROOT / "third_party" / "mcp" / "node_modules" / "@modelcontextprotocol"
EVERYTHING = MCP / "server-everything" / "dist" / "index.js"
FILESYSTEM = MCP / "server-filesystem" / "dist" / "index.js"
FAKE = ROOT / "tests" / "fakes" / "fake_mcp.py"


def reference_servers():
    if shutil.which("npm") is None or shutil.which("node") is None:
        pytest.skip("npm is not installed: the reference MCP servers come from npm (scripts/setup installs them)")
    assert EVERYTHING.exists() and FILESYSTEM.exists(), "reference MCP servers missing: run scripts/setup"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def fake_server(record=None, *flags, **extra):
    cfg = {"command": sys.executable, "args": [str(FAKE), *flags] + (["--record", str(record)] if record else [])}
    cfg.update(extra)
    return cfg


def tool_results(request) -> dict:
    return {m["tool_call_id"]: m["content"].split("\n\n<system-reminder>")[0]
            for m in request["body"]["messages"] if m.get("role") == "tool"}


def tool_names(request) -> list:
    return [t["function"]["name"] for t in request["body"].get("tools", [])]


async def login(gw):
    w = await Window.open(gw)
    await w.expect("connected")
    await w.send({"type": "auth", "token": "tok"})
    return w


async def say(w, content, timeout=30):
    await w.send({"type": "message", "content": content})
    return (await w.expect("message", timeout=timeout))["content"]


def recorded(path) -> list:
    if not path.exists():
        return []
    return [json.loads(l) for l in path.read_text().splitlines() if l.startswith("{")]


def pids(path) -> list:
    return [int(l.split()[1]) for l in path.read_text().splitlines() if l.startswith("pid ")]


def alive(pid) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended.
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except OSError:
        return False


@pytest.fixture
def http_everything():
    reference_servers()
    port = free_port()
    proc = subprocess.Popen(["node", str(EVERYTHING), "streamableHttp"], env={**os.environ, "PORT": str(port)},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.05)
    yield f"http://127.0.0.1:{port}/mcp"
    proc.terminate()
    proc.wait(5)


def test_reference_servers_over_stdio_and_streamable_http(tavrel, llm, http_everything, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "notes.txt").write_text("the notes")
    config = {"tools": {"mcpServers": {
        "everything": {"command": "node", "args": [str(EVERYTHING), "stdio"]},
        "files": {"command": "node", "args": [str(FILESYSTEM), str(shared)]},
        "remote": {"url": http_everything, "headers": {"X-Api-Key": "hidden-header-value"}},
    }}}
    llm.script([
        {"content": "ready"},
        {"tool_calls": [
            {"id": "echo", "name": "mcp__everything__echo", "arguments": {"message": "hi"}},
            {"id": "sum", "name": "mcp__remote__get-sum", "arguments": {"a": 2, "b": 3}},
            {"id": "image", "name": "mcp__everything__get-tiny-image", "arguments": {}},
            {"id": "bad", "name": "mcp__everything__get-sum", "arguments": {"a": "x"}},
            {"id": "file", "name": "mcp__files__read_text_file", "arguments": {"path": str(shared / "notes.txt")}},
            {"id": "outside", "name": "mcp__files__read_text_file", "arguments": {"path": "/etc/hostname"}},
            {"id": "slow", "name": "mcp__everything__trigger-long-running-operation",
             "arguments": {"duration": 0.6, "steps": 3}},
        ]},
        {"content": "done"},
    ])

    async def main(gw):
        w = await login(gw)
        for name in ("everything", "files", "remote"):
            gw.wait_log(f"[mcp:{name}] connected", timeout=30)
        assert await say(w, "first") == "ready"
        assert await say(w, "use the tools", timeout=60) == "done"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
        log = gw.log()
    assert "hidden-header-value" not in log
    first = llm.requests()[0]
    names = tool_names(first)
    assert {"mcp__everything__echo", "mcp__remote__get-sum", "mcp__files__read_text_file"} <= set(names)
    assert names.index("read_file") < names.index("mcp__everything__echo")  # built-in tools first
    for t in first["body"]["tools"]:
        if t["function"]["name"].startswith("mcp__"):
            params = t["function"]["parameters"]
            assert params["type"] == "object" and "$schema" not in params
    results = tool_results(llm.requests()[2])
    assert results["echo"] == "Echo: hi"
    assert results["sum"] == "The sum of 2 and 3 is 5."
    saved = [p for p in (tavrel.home / ".tavrel" / "workspace" / "mcp_media").iterdir()]
    assert len(saved) == 1 and saved[0].read_bytes().startswith(b"\x89PNG")
    assert results["image"].startswith("Here's the image you requested:\n[image saved: " + str(saved[0]))
    assert results["bad"].startswith("Error: ")
    assert results["file"] == "the notes"
    assert results["outside"].startswith("Error: ") and "denied" in results["outside"].lower()
    assert results["slow"].startswith("Long running operation completed.")


def test_list_changes_restarts_and_time_limits(tavrel, llm, tmp_path):
    rec = tmp_path / "fake.jsonl"
    config = {"tools": {"mcpServers": {"fake": fake_server(rec, toolTimeout=1)}}}
    llm.script([
        {"tool_calls": [{"id": "add", "name": "mcp__fake__add_tool", "arguments": {}},
                        {"id": "pic", "name": "mcp__fake__picture", "arguments": {}},
                        {"id": "data", "name": "mcp__fake__data", "arguments": {"x": 7}},
                        {"id": "fail", "name": "mcp__fake__fail", "arguments": {}}]},
        {"content": "added"},
        {"tool_calls": [{"id": "late", "name": "mcp__fake__late", "arguments": {}},
                        {"id": "hang", "name": "mcp__fake__sleep", "arguments": {"seconds": 30}}]},
        {"content": "slept"},
        {"tool_calls": [{"id": "crash", "name": "mcp__fake__crash", "arguments": {}}]},
        {"content": "crashed"},
        {"tool_calls": [{"id": "again", "name": "mcp__fake__echo", "arguments": {"text": "back"}}]},
        {"content": "back"},
    ])

    async def main(gw):
        w = await login(gw)
        gw.wait_log("[mcp:fake] connected", timeout=20)
        assert await say(w, "add") == "added"
        wait_for(lambda: "[mcp:fake] tool list changed: 8 tools" in gw.log(), what="the changed tool list")
        started = time.time()
        assert await say(w, "sleep") == "slept"
        assert time.time() - started < 10
        assert await say(w, "crash") == "crashed"
        wait_for(lambda: gw.log().count("[mcp:fake] connected") >= 2, timeout=20, what="the restart")
        assert await say(w, "again") == "back"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
    reqs = llm.requests()
    # Seven tools over four pages, all offered; the schema's top-level anyOf became an object schema.
    first_tools = {t["function"]["name"]: t["function"]["parameters"] for t in reqs[0]["body"]["tools"]}
    assert "mcp__fake__data" in first_tools and "mcp__fake__late" not in first_tools
    assert first_tools["mcp__fake__data"] == {"type": "object", "properties": {"x": {"type": "integer"},
                                                                                 "y": {"type": "string"}}}
    first = tool_results(reqs[1])
    assert first["add"] == "added"
    assert first["pic"].startswith("a picture:\n[image saved: ")
    assert first["data"] == '{"x": 7, "ok": true}'
    assert first["fail"] == "Error: it broke"
    assert "mcp__fake__late" in tool_names(reqs[2])
    second = tool_results(reqs[3])
    assert second["late"] == "late tool ran"
    assert second["hang"] == "Error: MCP tool 'sleep' of server 'fake' timed out after 1.0 s; the call was cancelled"
    messages = recorded(rec)
    sleep_id = next(m["id"] for m in messages if m.get("method") == "tools/call" and m["params"]["name"] == "sleep")
    cancels = [m for m in messages if m.get("method") == "notifications/cancelled"]
    assert cancels and cancels[0]["params"]["requestId"] == sleep_id
    assert "Error" in tool_results(reqs[5])["crash"]
    assert tool_results(reqs[7])["again"] == "echo: back"
    # Two processes were started and none outlives the gateway.
    started = pids(rec)
    assert len(started) >= 2 and not [p for p in started if alive(p)]


def test_hostile_servers_are_contained(tavrel, llm, tmp_path):
    recs = {name: tmp_path / f"{name}.jsonl" for name in ("hang", "garbage", "huge", "flood", "old")}
    config = {"tools": {"mcpServers": {
        "hang": fake_server(recs["hang"], "--hang-init"),
        "garbage": fake_server(recs["garbage"], "--garbage"),
        "huge": fake_server(recs["huge"], "--huge"),
        "flood": fake_server(recs["flood"], "--flood-stderr"),
        "old": fake_server(recs["old"], "--version", "2023-01-01"),
        "off": fake_server(None, enabled=False),
    }}}
    llm.script([{"tool_calls": [{"id": "g", "name": "mcp__garbage__echo", "arguments": {"text": "ok"}},
                                {"id": "f", "name": "mcp__flood__echo", "arguments": {"text": "ok"}}]},
                {"content": "fine"}])

    async def main(gw):
        w = await login(gw)
        for name in ("garbage", "flood"):
            gw.wait_log(f"[mcp:{name}] connected", timeout=20)
        gw.wait_log("[mcp:huge] ", timeout=20)
        wait_for(lambda: "larger than" in gw.log(), what="the oversized message")
        wait_for(lambda: "2023-01-01" in gw.log(), what="the refused protocol version")
        assert await say(w, "go") == "fine"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
        # Stopping is bounded although "hang" never answered.
        started = time.time()
        gw.stop()
        assert time.time() - started < 8
        log = gw.log()
    results = tool_results(llm.requests()[1])
    assert results == {"g": "echo: ok", "f": "echo: ok"}
    assert "not a JSON-RPC message" in log
    # Twenty thousand lines of standard error, rate-limited in the log and counted when the server ended.
    assert log.count("noise line") < 2000 and "more lines of standard error were left out" in log
    assert "[mcp:off]" not in log
    for rec in recs.values():
        assert not [p for p in pids(rec) if alive(p)]


def test_permissions_for_mcp_tools(tavrel, llm, tmp_path):
    config = {"tools": {"permissionMode": "strict", "mcpServers": {"fake": fake_server()}}}
    llm.script([
        {"tool_calls": [{"id": "a", "name": "mcp__fake__echo", "arguments": {"text": "1"}}]}, {"content": "one"},
        {"tool_calls": [{"id": "b", "name": "mcp__fake__echo", "arguments": {"text": "2"}}]}, {"content": "two"},
        {"tool_calls": [{"id": "c", "name": "mcp__fake__echo", "arguments": {"text": "3"}}]}, {"content": "three"},
        {"tool_calls": [{"id": "d", "name": "mcp__fake__fail", "arguments": {}}]}, {"content": "four"},
    ])

    async def ask(w, content, answer):
        await w.send({"type": "message", "content": content})
        q = await w.expect("permission_request", timeout=20)
        assert q["kind"] == "mcp_tool" and q["server"] == "fake" and q["tool"] in ("echo", "fail")
        await w.send({"type": "permission_response", "request_id": q["request_id"], **answer})
        return (await w.expect("message", timeout=20))["content"]

    async def main(gw):
        w = await login(gw)
        gw.wait_log("[mcp:fake] connected", timeout=20)
        assert await ask(w, "1", {"approved": True, "trust_type": "once"}) == "one"
        assert await ask(w, "2", {"approved": True, "trust_type": "permanent"}) == "two"
        assert await say(w, "3") == "three"  # always for echo: no question
        assert await ask(w, "4", {"approved": False}) == "four"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
    reqs = llm.requests()
    assert tool_results(reqs[1])["a"] == "echo: 1"
    assert tool_results(reqs[5])["c"] == "echo: 3"
    assert "fail" in tool_results(reqs[7])["d"] and "拒绝" in tool_results(reqs[7])["d"]


def test_restricted_workspace_runs_only_trusted_servers(tavrel, llm):
    config = {"tools": {"restrictToWorkspace": True, "mcpServers": {
        "trusted": fake_server(trusted=True), "other": fake_server()}}}
    llm.script([{"tool_calls": [{"id": "t", "name": "mcp__trusted__echo", "arguments": {"text": "yes"}},
                                {"id": "o", "name": "mcp__other__echo", "arguments": {"text": "no"}}]},
                {"content": "ok"}])

    async def main(gw):
        w = await login(gw)
        gw.wait_log("[mcp:trusted] connected", timeout=20)
        gw.wait_log("[mcp:other] connected", timeout=20)
        assert await say(w, "go") == "ok"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
    results = tool_results(llm.requests()[1])
    assert results["t"] == "echo: yes"
    assert "受信任" in results["o"] and "echo: no" not in results["o"]


def test_mcp_commands_and_the_agent_command(tavrel, llm, tmp_path):
    rec = tmp_path / "rec.jsonl"
    tavrel.data.mkdir(parents=True, exist_ok=True)
    (tavrel.data / "config.json").write_text(json.dumps({"tools": {"mcpServers": {
        "fake": fake_server(rec, env={"FAKE_TOKEN": "very-secret-token"}),
        "broken": {"command": str(tmp_path / "missing-program")},
        "web": {"url": "http://127.0.0.1:9/mcp", "headers": {"Authorization": "Bearer very-secret-token"},
                "enabled": False},
    }}}))
    listed = tavrel.run("mcp", "list")
    assert listed.returncode == 0
    assert "very-secret-token" not in listed.stdout + listed.stderr
    assert "fake  stdio: " in listed.stdout and "web  http: http://127.0.0.1:9/mcp" in listed.stdout
    assert "disabled" in listed.stdout

    tools = tavrel.run("mcp", "tools", "fake")
    assert tools.returncode == 0, tools.stderr
    assert "echo  (mcp__fake__echo)" in tools.stdout and "data  (mcp__fake__data)" in tools.stdout
    ok = tavrel.run("mcp", "test", "fake")
    assert ok.returncode == 0 and "answered over stdio" in ok.stdout and "7 tools" in ok.stdout
    bad = tavrel.run("mcp", "test", "broken")
    assert bad.returncode == 1 and "missing-program" in bad.stderr
    unknown = tavrel.run("mcp", "tools", "nope")
    assert unknown.returncode == 1 and "no MCP server named 'nope'" in unknown.stderr
    assert not [p for p in pids(rec) if alive(p)]

    llm.script([{"tool_calls": [{"id": "x", "name": "mcp__fake__echo", "arguments": {"text": "cli"}}]},
                {"content": "agent done"}])
    out = tavrel.run("agent", "-m", "hello", env={"TAVREL_CLOUD_API_BASE": llm.url, "TAVREL_AUTH_TOKEN": "tok"},
                     timeout=60)
    assert "agent done" in out.stdout, out.stdout + out.stderr
    assert tool_results(llm.requests()[1])["x"] == "echo: cli"


FAKE_HTTP = ROOT / "tests" / "fakes" / "fake_mcp_http.py"


class HttpFake:
    """fake_mcp_http.py on a port of its own, stopped (killed) and started again on that port."""

    def __init__(self, record, *flags):
        self.record, self.flags, self.port, self.proc = record, flags, 0, None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, str(FAKE_HTTP), "--port", str(self.port),
                                      "--record", str(self.record), *self.flags], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        return self

    def kill(self):
        self.proc.kill()
        self.proc.wait(5)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/mcp"


@pytest.fixture
def http_fakes(tmp_path):
    started = []

    def make(name, *flags):
        fake = HttpFake(tmp_path / f"{name}.jsonl", *flags).start()
        started.append(fake)
        return fake

    yield make
    for fake in started:
        if fake.proc.poll() is None:
            fake.kill()


def calls(path, tool) -> list:
    return [m for m in recorded(path) if m.get("method") == "tools/call" and m["params"]["name"] == tool]


def test_http_servers_that_die_and_come_back(tavrel, llm, http_fakes):
    # Streamable HTTP with sessions, and the older HTTP+SSE transport (the server refuses the
    # initialize POST with 405 and names its message endpoint on a GET stream).
    modern, legacy = http_fakes("modern"), http_fakes("legacy", "--legacy")
    config = {"tools": {"mcpServers": {"modern": {"url": modern.url, "toolTimeout": 20},
                                       "legacy": {"url": legacy.url, "toolTimeout": 20}}}}

    def echo_both(text):
        return {"tool_calls": [{"id": "m", "name": "mcp__modern__echo", "arguments": {"text": text}},
                               {"id": "l", "name": "mcp__legacy__echo", "arguments": {"text": text}}]}

    llm.script([echo_both("one"), {"content": "one"},
                echo_both("two"), {"content": "two"},
                echo_both("down"), {"content": "down"},
                echo_both("three"), {"content": "three"}])

    async def main(gw):
        w = await login(gw)
        gw.wait_log("[mcp:modern] connected over streamable HTTP", timeout=20)
        gw.wait_log("[mcp:legacy] connected over HTTP+SSE (protocol 2024-11-05)", timeout=20)
        assert await say(w, "one") == "one"
        # Both die and come back on the same port between two calls. The HTTP+SSE client sees its
        # stream break and connects again by itself (its tools are gone meanwhile); the Streamable
        # HTTP one learns it only from the next call (HTTP 404: the session is unknown).
        for fake in (modern, legacy):
            fake.kill()
            fake.start()
        wait_for(lambda: gw.log().count("[mcp:legacy] connected") >= 2, timeout=20, what="legacy again")
        assert gw.log().count("[mcp:modern] connected") == 1
        assert await say(w, "two") == "two"
        assert gw.log().count("[mcp:modern] connected") == 2
        # While they are down a call fails at once with the reason; once back they serve again.
        for fake in (modern, legacy):
            fake.kill()
        started = time.time()
        assert await say(w, "down") == "down"
        assert time.time() - started < 15
        for fake in (modern, legacy):
            fake.start()
        for name in ("modern", "legacy"):
            wait_for(lambda: gw.log().count(f"[mcp:{name}] connected") >= 3, timeout=30, what=f"{name} back")
        assert await say(w, "three") == "three"
        await w.close()

    with Gateway(tavrel, llm.url, config=config) as gw:
        run(main(gw))
        log = gw.log()
    assert "[mcp:modern] the call of 'echo' did not get through (the server ended the session (HTTP 404))" in log
    reqs = llm.requests()
    assert tool_results(reqs[1]) == {"m": "echo: one", "l": "echo: one"}
    # The restarted Streamable HTTP server forgot the session (404): the call was made again on a new one.
    assert tool_results(reqs[3]) == {"m": "echo: two", "l": "echo: two"}
    # The Streamable HTTP server is found gone by the call itself; the HTTP+SSE one already when its
    # stream broke, which took its tools away.
    down = tool_results(reqs[5])
    assert down["m"].startswith("Error: MCP server 'modern' failed during the call of 'echo': the server cannot be reached")
    assert down["l"] == "Error: Tool 'mcp__legacy__echo' not found"
    assert tool_results(reqs[7]) == {"m": "echo: three", "l": "echo: three"}
    assert [c["params"]["arguments"]["text"] for c in calls(modern.record, "echo")] == ["one", "two", "three"]
    assert [c["params"]["arguments"]["text"] for c in calls(legacy.record, "echo")] == ["one", "two", "three"]


def test_streamed_answer_is_taken_while_the_stream_stays_open(tavrel, llm, http_fakes):
    # The answer comes as an event stream: progress, progress, the answer, and then the server
    # holds the stream open for a minute.
    fake = http_fakes("progress")
    config = {"tools": {"mcpServers": {"slow": {"url": fake.url, "toolTimeout": 40}}}}
    llm.script([{"tool_calls": [{"id": "p", "name": "mcp__slow__progress", "arguments": {}}]}, {"content": "done"}])

    async def main(gw):
        w = await login(gw)
        gw.wait_log("[mcp:slow] connected", timeout=20)
        assert await say(w, "go", timeout=30) == "done"
        await w.close()

    with Gateway(tavrel, llm.url, config=config, args=("-v",)) as gw:
        run(main(gw))
        log = gw.log()
    assert tool_results(llm.requests()[1])["p"] == "progress done"
    call = calls(fake.record, "progress")[0]
    token = call["params"]["_meta"]["progressToken"]
    assert f'[mcp:slow] progress {{"progressToken":"{token}","progress":1,"total":2}}' in log.replace(", ", ",").replace(": ", ":")
    # The client hung up on the held stream once it had the answer.
    wait_for(lambda: f"hung up {call['id']}" in fake.record.read_text(), what="the client to hang up")
