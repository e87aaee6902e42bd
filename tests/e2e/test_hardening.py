"""Secrets, stored files and the data directory, as the built program meets them: no secret setting
reaches a command or a Python snippet the model runs, something other than a regular file where a
stored file belongs neither hangs nor ends a command, and ~/.tavrel stays private."""

import json
import os
import stat

from desktop import Gateway, Window, run
from fake_llm import FakeLLM

SECRETS = {
    "TAVREL_TTS_CLIENT_TOKEN": "tts-token-0123456789",
    "TAVREL_AUTH_TOKEN": "login-token-0123456789",
    "TAVREL_CHANNELS__FEISHU__APP_SECRET": "feishu-secret-0123456789",
    "tavrel_channels__email__smtp_password": "smtp-password-0123456789",
}


def tool_results(llm) -> list[str]:
    """Every tool result the model was sent, in order, without repeats."""
    out = []
    for request in llm.requests():
        for m in request["body"].get("messages", []):
            if m.get("role") == "tool" and m["content"] not in out:
                out.append(m["content"])
    return out


def test_no_secret_setting_reaches_a_command_or_a_snippet(tavrel):
    with FakeLLM(strict=False) as llm:
        llm.script([
            {"tool_calls": [{"id": "c1", "name": "exec", "arguments": {"command": "env"}}]},
            {"tool_calls": [{"id": "c2", "name": "run_python",
                             "arguments": {"code": "import os\nfor k, v in sorted(os.environ.items()): print(k, v)"}}]},
            {"content": "looked"},
        ])

        async def main(gw):
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send({"type": "auth", "token": "tok"})
            await w.send({"type": "message", "content": "show me your environment"})
            assert (await w.expect("message", timeout=30))["content"] == "looked"
            await w.close()

        with Gateway(tavrel, llm.url, env={**SECRETS, "TAVREL_MARKER": "visible-0123"}) as gw:
            run(main(gw))
        results = tool_results(llm)
    # Both ran and saw the rest of the environment.
    assert any("TAVREL_MARKER=visible-0123" in r for r in results), results
    assert any("TAVREL_MARKER visible-0123" in r for r in results), results
    for result in results:
        for name, value in SECRETS.items():
            assert value not in result and name not in result, f"{name} reached a tool"


def test_withdrawn_secret_overrides_still_configure_the_program(tavrel):
    # Taken out of the environment at start, an override of a secret key still applies.
    r = tavrel.run("channels", "status", env={"TAVREL_CHANNELS__WEIXIN__BOT_TOKEN": "wx-bot-token-0123"})
    assert r.returncode == 0, r.stderr
    weixin = next(line for line in r.stdout.splitlines() if "WeChat" in line)
    assert "logged in" in weixin and "not logged in" not in weixin, r.stdout
    assert "wx-bot-token-0123" not in r.stdout + r.stderr


def make_fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)


def make_loop(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(path.name + ".other", path)
    os.symlink(path.name, path.parent / (path.name + ".other"))


def test_status_and_cron_list_with_unusable_stored_files(tavrel):
    """Each command returns at once; the stored file is reported unusable, and the defaults serve."""
    config = tavrel.data / "config.json"
    for make, what in ((make_fifo, "FIFO"), (make_loop, "symbolic-link loop")):
        for name in ("config.json", "active_provider.json", "cron/jobs.json"):
            make(tavrel.data / name)
        r = tavrel.run("status", timeout=15)
        assert r.returncode == 0, (what, r.stderr)
        lines = r.stdout.splitlines()
        assert lines[0].startswith(f"Warning: Failed to load config from {config}: "), (what, r.stdout)
        assert lines[1] == "Using default configuration.", what
        assert "Traceback" not in r.stderr and "filesystem error" not in r.stderr, (what, r.stderr)

        r = tavrel.run("cron", "list", timeout=15)
        assert r.returncode == 0, (what, r.stderr)
        assert r.stdout.strip() == "No scheduled jobs.", (what, r.stdout)
        assert "Failed to load cron store" in r.stderr, (what, r.stderr)
        for p in list(tavrel.data.rglob("*")):
            if p.is_symlink() or stat.S_ISFIFO(p.lstat().st_mode):
                p.unlink()


def test_gateway_starts_and_answers_with_fifos_in_place_of_its_files(tavrel):
    with FakeLLM(strict=False) as llm:
        llm.script([{"content": "still here"}])
        gw = Gateway(tavrel, llm.url)
        # The configuration too: its defaults then come from the environment.
        (tavrel.data / "config.json").unlink()
        gw.env.update({"TAVREL_CHANNELS__WEB__PORT": str(gw.port), "TAVREL_CHANNELS__WEIXIN__ENABLED": "false"})
        for name in ("config.json", "active_provider.json", "trusted_paths.json", "cron/jobs.json",
                     "sessions/main_desktop.jsonl"):
            make_fifo(tavrel.data / name)

        async def main():
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send({"type": "auth", "token": "tok"})
            await w.send({"type": "message", "content": "hello?"})
            assert (await w.expect("message", timeout=20))["content"] == "still here"
            await w.close()

        with gw:
            run(main())
            log = gw.log()
        assert "Failed to load config from" in log
        assert "Failed to load cron store" in log
        assert "Failed to load session main:desktop" in log
    # The conversation was saved; the FIFO it replaced was kept aside, not written into.
    live = tavrel.data / "sessions" / "main_desktop.jsonl"
    assert stat.S_ISREG(live.lstat().st_mode)
    assert "still here" in live.read_text()
    assert list((tavrel.data / "sessions").glob("main_desktop.jsonl.corrupt-*"))


def modes_below(root):
    """(path, mode) of the root and of everything below it, links left out."""
    out = [(root, stat.S_IMODE(root.lstat().st_mode))]
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if not stat.S_ISLNK(st.st_mode):
                out.append((p, stat.S_IMODE(st.st_mode)))
    return out


def test_data_directory_is_private(tavrel):
    # One made by hand (or by an older version) open to everyone is closed at start, once.
    tavrel.data.mkdir(mode=0o755)
    os.chmod(tavrel.data, 0o755)
    r = tavrel.run("status")
    assert r.returncode == 0
    assert stat.S_IMODE(tavrel.data.stat().st_mode) == 0o700
    assert r.stderr.count("made it private (700)") == 1, r.stderr
    assert "made it private" not in tavrel.run("status").stderr

    # Everything the commands write there is the owner's alone, whatever the umask.
    env = {}
    for args in (("onboard",), ("cron", "add", "-n", "tick", "-m", "tick", "--every", "60")):
        r = tavrel.run(*args, env=env)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    for path, mode in modes_below(tavrel.data):
        expected = 0o700 if os.path.isdir(path) else 0o600
        assert mode == expected, f"{path}: {oct(mode)}"
    assert (tavrel.data / "cron" / "jobs.json").exists() and (tavrel.data / "config.json").exists()
