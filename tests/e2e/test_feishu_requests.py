"""The desktop's Feishu requests against the running gateway, with a stand-in lark-cli
(tests/fakes/fake_lark_cli.py): binding status, the binding and scope-authorisation flows as
background tasks of a window, cancelling, unbinding, and installing the program from a local
release store when it is missing."""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ROOT
from desktop import Gateway, Window, run
from fake_llm import FakeLLM

FAKE_CLI = ROOT / "tests" / "fakes" / "fake_lark_cli.py"

BIND_FRAMES = [
    {"type": "feishu_progress", "message": "正在生成扫码窗口..."},
    {"type": "feishu_progress", "message": "正在准备飞书组件"},
    {"type": "feishu_progress", "message": "请在飞书中完成应用初始化"},
    {"type": "feishu_qrcode", "url": "https://open.feishu.test/setup?app=1", "stage": "config"},
    {"type": "feishu_progress", "message": "请使用飞书扫码授权"},
    {"type": "feishu_qrcode", "url": "https://accounts.feishu.test/verify?c=42", "stage": "login"},
    {"type": "feishu_progress", "message": "请确认飞书授权（可能自动完成）"},
    {"type": "feishu_bound", "message": "飞书接入成功", "user_name": "Ada", "user_open_id": "ou_ada"},
]


class Cli:
    """The stand-in's directory: its scenario, the calls it received, the signed-in marker."""

    def __init__(self, path: pathlib.Path):
        path.mkdir(parents=True, exist_ok=True)
        self.dir = path

    def scenario(self, **modes):
        (self.dir / "scenario.json").write_text(json.dumps(modes))

    def calls(self):
        f = self.dir / "calls.jsonl"
        return [json.loads(line) for line in f.read_text().splitlines()] if f.exists() else []

    def sign_in(self):
        (self.dir / "signed-in").write_text("dc-0")


@pytest.fixture
def cli(tmp_path):
    return Cli(tmp_path / "fake-cli")


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def gateway(tavrel, llm, cli, program=FAKE_CLI, env=None):
    full = {"FAKE_LARK_CLI_DIR": str(cli.dir)}
    if program is not None:
        full["TAVREL_LARK_CLI_PATH"] = str(program)
    full.update(env or {})
    return Gateway(tavrel, llm.url, env=full)


async def opened(gw):
    w = await Window.open(gw)
    assert (await w.recv())["type"] == "connected"
    return w


async def frames_until(w, types, timeout=20):
    out = []
    while True:
        frame = await w.recv(timeout)
        out.append(frame)
        if frame.get("type") in types:
            return out


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def wait_for(predicate, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def skill_names(frames):
    return [s["name"] for s in frames[-1]["skills"]]


def test_status_binding_and_unbinding(tavrel, llm, cli):
    async def main(gw):
        w = await opened(gw)
        await w.send({"type": "feishu_get_status"})
        assert await w.recv() == {"type": "feishu_status", "available": True, "is_bound": False, "user_name": "",
                                  "user_open_id": "", "token_status": "", "verified": False}
        await w.send({"type": "list_skills"})
        assert "feishu" not in skill_names([await w.expect("skills_list")])

        earlier = len(cli.calls())
        await w.send({"type": "feishu_bind"})
        assert await frames_until(w, ("feishu_bound", "error")) == BIND_FRAMES
        assert [c["args"] for c in cli.calls()[earlier:]] == [
            ["config", "init", "--new"], ["auth", "login", "--recommend", "--no-wait"],
            ["auth", "login", "--device-code", "dc-42"], ["auth", "status", "--verify"]]
        # The binding flag now shows the skill that needs a bound account.
        await w.send({"type": "list_skills"})
        assert "feishu" in skill_names([await w.expect("skills_list")])
        await w.send({"type": "feishu_get_status"})
        status = await w.recv()
        assert status["is_bound"] is True and status["user_name"] == "Ada" and status["token_status"] == "valid"

        await w.send({"type": "feishu_unbind"})
        assert await w.recv() == {"type": "feishu_unbound", "message": "飞书已解除绑定"}
        await w.send({"type": "list_skills"})
        assert "feishu" not in skill_names([await w.expect("skills_list")])

        cli.scenario(logout="fail", status="garbage")
        await w.send({"type": "feishu_unbind"})
        assert await w.recv() == {"type": "error", "message": "解除飞书绑定失败: logout refused"}
        # A program that answers garbage is there but not bound.
        await w.send({"type": "feishu_get_status"})
        assert await w.recv() == {"type": "feishu_status", "available": True, "is_bound": False, "user_name": "",
                                  "user_open_id": ""}
        await w.close()

    with gateway(tavrel, llm, cli) as gw:
        run(main(gw))


def test_second_bind_replaces_the_first_and_cancel_or_close_kills_the_program(tavrel, llm, cli):
    cli.scenario(init="hang")

    def init_pids():
        return [c["pid"] for c in cli.calls() if c["args"][:2] == ["config", "init"]]

    async def main(gw):
        w = await opened(gw)
        await w.send({"type": "feishu_bind"})
        assert (await w.expect("feishu_qrcode"))["stage"] == "config"
        first = init_pids()
        await w.send({"type": "feishu_bind"})
        assert (await w.recv()) == {"type": "feishu_progress", "message": "正在生成扫码窗口..."}
        assert (await w.expect("feishu_qrcode"))["url"] == "https://open.feishu.test/setup?app=hang"
        assert not any(f["type"] == "error" for f in w.seen), "a cancelled flow reports nothing"
        wait_for(lambda: not alive(first[0]), what="the first program to be killed")
        second = [p for p in init_pids() if p not in first]
        assert len(second) == 1 and alive(second[0])

        await w.send({"type": "feishu_cancel_bind"})
        assert await w.expect("feishu_bind_cancelled") == {"type": "feishu_bind_cancelled", "message": "已取消飞书接入"}
        wait_for(lambda: not alive(second[0]), what="the second program to be killed")
        # Nothing is running: still answered.
        await w.send({"type": "feishu_cancel_bind"})
        assert await w.recv() == {"type": "feishu_bind_cancelled", "message": "已取消飞书接入"}
        assert await w.quiet(0.5) == []

        await w.send({"type": "feishu_bind"})
        await w.expect("feishu_qrcode")
        third = [p for p in init_pids() if p not in first + second]
        await w.close()
        wait_for(lambda: not alive(third[0]), what="the program of a closed window to be killed")

    with gateway(tavrel, llm, cli) as gw:
        run(main(gw))


def test_scope_authorization_retries_the_message_once(tavrel, llm, cli):
    cli.sign_in()

    async def main(gw):
        w = await opened(gw)
        await w.send({"type": "auth", "token": "login-1"})
        for scopes in ("im:message", [], None):
            payload = {"type": "feishu_scope_authorize", "retry_content": "x"}
            if scopes is not None:
                payload["scopes"] = scopes
            await w.send(payload)
            assert await w.recv() == {"type": "feishu_scope_auth_failed", "message": "缺少补授权 scopes"}
        # An attempt number that is no number: logged, not answered.
        await w.send({"type": "feishu_scope_authorize", "scopes": ["a"], "retry_attempt": "abc"})
        assert await w.quiet(0.5) == []
        gw.wait_log("Error handling message from")

        await w.send({"type": "feishu_scope_authorize", "scopes": ["im:message", " "],
                      "retry_content": "send the report", "retry_attempt": "0"})
        frames = await frames_until(w, ("message",), timeout=30)
        assert frames == [
            {"type": "feishu_progress", "message": "正在准备飞书补授权"},
            {"type": "feishu_progress", "message": "请使用飞书扫码完成补授权"},
            {"type": "feishu_qrcode", "url": "https://accounts.feishu.test/verify?c=42", "stage": "scope"},
            {"type": "feishu_progress", "message": "请确认飞书补授权（可能自动完成）"},
            {"type": "feishu_scope_authorized", "message": "飞书补授权成功", "scopes": ["im:message"],
             "user_name": "Ada"},
            {"type": "feishu_scope_authorized", "message": "飞书补授权成功，正在自动重试",
             "scopes": ["im:message", " "]},
        ] + frames[6:]
        assert "send the report" in frames[-1]["content"]
        assert ["auth", "login", "--recommend", "--no-wait", "--scope", "im:message"] in [c["args"] for c in cli.calls()]
        request = llm.requests()[-1]
        assert request["headers"]["authorization"] == "Bearer login-1"

        # A program that prints garbage fails the flow with what it printed (undecodable bytes dropped).
        cli.scenario(login="garbage")
        await w.send({"type": "feishu_scope_authorize", "scopes": ["im:message"]})
        frames = await frames_until(w, ("feishu_scope_auth_failed",))
        assert frames[-1] == {"type": "feishu_scope_auth_failed", "message": "飞书补授权失败: garbage {{not json",
                              "scopes": ["im:message"]}

        # One scope flow per window: a second request while one waits for the user is told so.
        cli.scenario(device="hang")

        def device_pids():
            return [c["pid"] for c in cli.calls() if "--device-code" in c["args"]]
        completed = len(device_pids())
        await w.send({"type": "feishu_scope_authorize", "scopes": ["im:message"]})
        await w.expect("feishu_qrcode")
        assert (await w.recv())["message"] == "请确认飞书补授权（可能自动完成）"
        await w.send({"type": "feishu_scope_authorize", "scopes": ["calendar:read"]})
        assert await w.recv() == {"type": "feishu_progress", "message": "飞书补授权正在进行中"}
        wait_for(lambda: len(device_pids()) > completed, what="the sign-in completion to start")
        hanging = device_pids()[-1]
        assert alive(hanging)
        await w.close()
        wait_for(lambda: not alive(hanging), what="the program of a closed window to be killed")

    with gateway(tavrel, llm, cli) as gw:
        run(main(gw))


class Releases:
    """tests/fakes/fake_release_store.py: lark-cli release archives with their published digests."""

    def __init__(self, root):
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests" / "fakes" / "fake_release_store.py"), "--port", "0", "--root", str(root)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def publish(self, digest):
        plan = {"path": "larksuite/cli/releases/download/v1.0.0/lark-cli-1.0.0-linux-amd64.tar.gz",
                "format": "tar.gz", "digest": digest,
                "entries": [{"name": "lark-cli-1.0.0/lark-cli", "data": FAKE_CLI.read_text(), "mode": 0o644}]}
        req = urllib.request.Request(self.url + "/_control/archive", data=json.dumps(plan).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def fail(self, status, delay):
        """Every release download is answered with `status` after `delay` seconds."""
        self.control("/_control/fail", {"status": status, "delay": delay})

    def attempts(self):
        """The installation attempts: each one asks for the checksum file first."""
        return [r for r in self.control("/_control/requests") if r["path"].endswith("/checksums.txt")]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.mark.skipif(os.uname().machine not in ("x86_64", "AMD64"), reason="the store publishes a linux-amd64 build")
def test_missing_program_is_installed_from_the_verified_release(tavrel, llm, cli, tmp_path):
    releases = Releases(tmp_path / "releases")
    managed = tavrel.data / "bin" / "lark-cli"
    env = {"TAVREL_LARK_CLI_RELEASES_BASE": releases.url, "PATH": "/usr/bin:/bin"}
    try:
        async def refused(gw):
            w = await opened(gw)
            await w.send({"type": "feishu_bind"})
            frames = await frames_until(w, ("feishu_bound", "error"))
            assert frames[-1]["type"] == "error"
            assert frames[-1]["message"].startswith("飞书接入失败: 准备飞书组件失败，请重试: SHA-256 mismatch")
            await w.close()

        releases.publish("wrong")
        with gateway(tavrel, llm, cli, program=None, env=env) as gw:
            run(refused(gw))
        assert not managed.exists()
        assert sorted(p.name for p in managed.parent.iterdir()) == []

        async def installed(gw):
            w = await opened(gw)
            await w.send({"type": "feishu_get_status"})
            assert (await w.recv())["available"] is False
            await w.send({"type": "feishu_bind"})
            assert await frames_until(w, ("feishu_bound", "error")) == BIND_FRAMES
            await w.close()

        shutil.rmtree(tmp_path / "releases")
        releases.publish("right")
        with gateway(tavrel, llm, cli, program=None, env=env) as gw:
            run(installed(gw))
        assert managed.read_text() == FAKE_CLI.read_text()
        assert managed.stat().st_mode & 0o777 == 0o755
        assert [c["args"][:2] for c in cli.calls()][0] == ["config", "init"]
    finally:
        releases.close()


def test_repeated_binds_while_downloads_fail_install_one_at_a_time_and_back_off(tavrel, llm, cli, tmp_path):
    releases = Releases(tmp_path / "releases")
    releases.fail(503, 1.0)
    env = {"TAVREL_LARK_CLI_RELEASES_BASE": releases.url, "PATH": "/usr/bin:/bin"}
    failed = "飞书接入失败: 下载飞书组件失败，请检查网络后重试: "

    async def bind(w):
        await w.send({"type": "feishu_bind"})
        frames = await frames_until(w, ("feishu_bound", "error"))
        assert frames[-1]["type"] == "error" and frames[-1]["message"].startswith(failed), frames
        return frames[-1]["message"]

    async def main(gw):
        first, second = await opened(gw), await opened(gw)
        # Two windows ask at once: the second waits for the first one's download and gets its outcome.
        await first.send({"type": "feishu_bind"})
        assert (await first.expect("feishu_progress"))["message"] == "正在生成扫码窗口..."
        assert (await first.expect("feishu_progress"))["message"] == "正在准备飞书组件"
        texts = [await bind(second), (await first.expect("error"))["message"]]
        assert texts[0] == texts[1] and texts[0].startswith(failed) and "503" in texts[0]
        assert len(releases.attempts()) == 1
        # A window that asks again as soon as it is told of the failure: the failure is told again
        # at once until the wait after it has passed; then one more attempt, after which it waits longer.
        started = time.monotonic()
        while time.monotonic() - started < 4:
            assert (await bind(first)).startswith(failed)
        await first.close()
        await second.close()

    try:
        with gateway(tavrel, llm, cli, program=None, env=env) as gw:
            run(main(gw))
            log = gw.log()
        attempts = [r["start"] for r in releases.attempts()]
        assert releases.control("/_control/in_flight")["most"] == 1
        # 1 s for each refused download, then waits of 2 s and 4 s (each within a quarter): in the 4 s
        # of asking, one more attempt and no third.
        assert len(attempts) == 2, attempts
        assert attempts[1] - attempts[0] >= 1.0 + 1.5, attempts
        assert "Not installing lark-cli again yet" in log
        assert not (tavrel.data / "bin" / "lark-cli").exists()
    finally:
        releases.close()
