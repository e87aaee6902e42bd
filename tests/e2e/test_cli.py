"""The command line as a user drives it: help, version, onboard, status, channels, gateway start."""

import json
import os
import pathlib
import signal
import stat
import threading
import time

import pytest

from conftest import BIN

IDENTITY = (
    "# IDENTITY.md - Who Am I?\n\n"
    "Fill this in during your first conversation, then keep growing it \u2014 that\u2019s how you make it yours.\n\n"
    "- Name:(pick something you like)\n"
    "- Vibe:(how do you come across? sharp? warm? chaotic? calm?)\n"
)
USER = (
    "# USER.md - About Your Human\n\n"
    "Learn about the person you're helping. Update this as you go.\n\n"
    "- Name:\n- What to call them:\n- Language: (defaults to \u4e2d\u6587)\n\n"
    "## Preferences:\n\n(User preferences learned over time)\n\n## Context\n\n"
    "(What do they care about? What projects are they working on? What annoys them? What makes them laugh? "
    "Build this over time. But remember \u2014 you're learning about a person, not building a dossier. "
    "Respect the difference.)\n\n"
)
MEMORY = (
    "# MEMORY.md - Long-term Memory\n\n"
    "This is your curated long-term memory. Update it when you learn something worth keeping.\n\n"
    "## Knowledge & Experience\n\n"
    "- Web Content Extraction: **Static pages:** web_fetch (fast). **Dynamic pages:** "
    "browser.evaluate('document.body.innerText').\n\n"
    "## Important Notes\n\n(Things to remember)\n\n## Current Focus\n\n"
    "(Projects, tasks, or topics you're working on this week/month. Add summaries with dates, remove them when "
    "completed.)\n\n\n"
)


def read(path: pathlib.Path) -> str:
    return path.read_text(encoding="utf-8")


def test_no_arguments_prints_help_and_creates_nothing(tavrel):
    r = tavrel.run()
    assert r.returncode == 0
    assert "tavrel - Personal AI Assistant" in r.stdout
    for command in ("onboard", "gateway", "status", "channels"):
        assert command in r.stdout
    assert not tavrel.data.exists()


@pytest.mark.parametrize(
    "args", [["--version"], ["-v"], ["-V"], ["version"], ["--version", "status"], ["-v", "gateway"]]
)
def test_version_wins_over_any_subcommand(tavrel, args):
    r = tavrel.run(*args)
    assert r.returncode == 0
    assert r.stdout.endswith(" tavrel v0.1.0\n")
    assert r.stdout.count("\n") == 1
    assert not tavrel.data.exists()


def test_help_word_gives_the_help(tavrel):
    assert tavrel.run("help").stdout == tavrel.run("--help").stdout
    r = tavrel.run("help", "cron", "add")
    assert r.returncode == 0 and "Add a scheduled job." in r.stdout
    assert r.stdout == tavrel.run("cron", "add", "--help").stdout
    assert "whatsapp" not in r.stdout.lower() and "telegram" not in r.stdout.lower()
    assert not tavrel.data.exists()


@pytest.mark.parametrize("args", [["bogus"], ["status", "--bogus"], ["channels"], ["channels", "nope"], ["--bogus"]])
def test_usage_errors_exit_non_zero_with_a_message(tavrel, args):
    r = tavrel.run(*args)
    assert r.returncode != 0
    assert r.stderr.strip() or r.stdout.strip()
    assert not tavrel.data.exists()


def test_onboard_creates_configuration_and_templates(tavrel):
    r = tavrel.run("onboard", env={"TAVREL_TOOLS__PERMISSION_MODE": "strict"})
    assert r.returncode == 0, r.stderr
    config_path = tavrel.data / "config.json"
    ws = tavrel.data / "workspace"
    lines = r.stdout.splitlines()
    assert lines[:6] == [
        f"\u2713 Created config at {config_path}",
        f"\u2713 Created workspace at {ws}",
        "  Created IDENTITY.md",
        "  Created USER.md",
        "  Created memory/MEMORY.md",
        "",
    ]
    assert lines[6].endswith(" tavrel is ready!")
    assert lines[8] == "Next steps:"
    assert "TAVREL_AUTH_TOKEN" in lines[9] and "tavrel model use custom" in lines[9]
    assert lines[10:13] == [
        "  2. Configure channels in ~/.tavrel/config.json (optional)",
        "  3. Start gateway: tavrel gateway",
        '  4. Chat: tavrel agent -m "Hello!"',
    ]
    # Nothing names a channel tavrel does not have.
    assert "WhatsApp" not in r.stdout and "Telegram" not in r.stdout

    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600
    config = json.loads(read(config_path))
    assert config["tools"] == {
        "exec": {"timeout": 120, "sandbox": "auto", "maxProcesses": 512, "maxFileSizeMb": 1024,
                 "maxMemoryMb": 8192, "maxOpenFiles": 4096},
        "web": {"search": {"provider": "cloud", "baseUrl": "", "apiKey": ""}},
        "vision": {"provider": "auto"},
        "restrictToWorkspace": False,
        "permissionMode": "strict",
        "permissionTimeout": 0,
    }
    assert config["channels"]["email"]["imapUseSsl"] is True
    assert read(ws / "IDENTITY.md") == IDENTITY
    assert read(ws / "USER.md") == USER
    assert read(ws / "memory" / "MEMORY.md") == MEMORY
    assert (ws / "skills").is_dir()


def test_onboard_over_existing_config_asks_first(tavrel):
    assert tavrel.run("onboard").returncode == 0
    config_path = tavrel.data / "config.json"
    config_path.write_text('{"tools": {"permissionMode": "strict"}}', encoding="utf-8")
    user_md = tavrel.data / "workspace" / "USER.md"
    user_md.write_text("- Name: Ada\n", encoding="utf-8")

    for answer in ("n\n", "\n", ""):  # no, the default, and end of input all keep everything
        r = tavrel.run("onboard", input=answer)
        assert "Config already exists at " + str(config_path) in r.stdout
        assert "Overwrite? [y/N]: " in r.stdout
        assert read(config_path) == '{"tools": {"permissionMode": "strict"}}'
    assert tavrel.run("onboard", input="n\n").returncode == 0

    r = tavrel.run("onboard", input="maybe\ny\n")
    assert r.returncode == 0
    assert "Error: invalid input" in r.stdout
    assert json.loads(read(config_path))["tools"]["permissionMode"] == "open"
    assert read(user_md) == "- Name: Ada\n"  # templates never overwrite
    assert "Created USER.md" not in r.stdout


def test_status_reports_files_and_model(tavrel):
    r = tavrel.run("status")
    assert r.returncode == 0
    config_path = tavrel.data / "config.json"
    ws = tavrel.data / "workspace"
    assert r.stdout.splitlines()[2:4] == [f"Config: {config_path} \u2717", f"Workspace: {ws} \u2717"]

    tavrel.run("onboard")
    r = tavrel.run("status")
    lines = r.stdout.splitlines()
    assert lines[0].endswith(" tavrel Status")
    assert lines[2:4] == [f"Config: {config_path} \u2713", f"Workspace: {ws} \u2713"]
    assert "Model: openai/tavrel (Tavrel cloud)" in lines

    (tavrel.data / "active_provider.json").write_text(
        json.dumps({"type": "custom", "model": "qwen-max", "api_base": "http://127.0.0.1:9/v1", "api_key": "sk-secret"})
    )
    r = tavrel.run("status")
    assert "Model: qwen-max (custom API)" in r.stdout
    assert "sk-secret" not in r.stdout


def test_status_with_broken_config_warns_first_and_leaves_it(tavrel):
    tavrel.data.mkdir()
    config_path = tavrel.data / "config.json"
    config_path.write_text('{"providers": {"openai": {}}}')
    r = tavrel.run("status")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0].startswith(f"Warning: Failed to load config from {config_path}: ")
    assert lines[1] == "Using default configuration."
    assert lines[2].endswith(" tavrel Status")
    assert read(config_path) == '{"providers": {"openai": {}}}'


def test_channels_status_lists_every_channel_without_secrets(tavrel):
    tavrel.data.mkdir()
    (tavrel.data / "config.json").write_text(
        json.dumps(
            {
                "channels": {
                    "feishu": {"enabled": True, "appId": "cli_a1b2c3d4e5f6g7", "appSecret": "feishu-secret-value"},
                    "email": {"imapHost": "imap.example.org", "imapPassword": "mail-secret-value"},
                    "weixin": {"botToken": "weixin-secret-token"},
                    "qq": {"secret": "qq-secret-value"},
                }
            }
        )
    )
    r = tavrel.run("channels", "status", env={"COLUMNS": "160"})
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "Channel Status" in out
    for name in ("Feishu", "DingTalk", "Email", "WeChat", "QQ", "Main (desktop)"):
        assert name in out
    feishu = next(line for line in out.splitlines() if "Feishu" in line)
    assert "\u2713" in feishu and "app_id: cli_a1b2c3..." in feishu
    dingtalk = next(line for line in out.splitlines() if "DingTalk" in line)
    assert "\u2717" in dingtalk and "not configured" in dingtalk
    assert "ws://127.0.0.1:8765" in out
    for secret in ("feishu-secret-value", "mail-secret-value", "weixin-secret-token", "qq-secret-value"):
        assert secret not in out


def read_until_started(proc, timeout=20) -> str:
    """The gateway's output up to its start line. It catches signals from before that line on, so an
    interrupt sent afterwards always finds it ready to stop in order, however slow the start."""
    seen = []

    def read():
        for line in proc.stdout:
            seen.append(line)
            if "Starting tavrel gateway..." in line:
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    assert not reader.is_alive(), "gateway did not start:\n" + "".join(seen)
    return "".join(seen)


def test_gateway_first_start_initialises_then_stops_on_interrupt(tavrel):
    config_path = tavrel.data / "config.json"
    for attempt in range(2):
        proc = tavrel.popen("gateway")
        try:
            head = read_until_started(proc)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
            out = head + out
        finally:
            if proc.poll() is None:
                proc.kill()
        assert proc.returncode == 0, err
        created = f"\u2713 \u5df2\u521b\u5efa\u914d\u7f6e\u6587\u4ef6: {config_path}"
        if attempt == 0:
            assert created in out
            assert "  Created IDENTITY.md" in out
        else:
            assert created not in out and "Created" not in out
        assert "Starting tavrel gateway..." in out
        assert out.rstrip().endswith("Shutting down...")
    ws = tavrel.data / "workspace"
    assert read(ws / "IDENTITY.md") == IDENTITY
    assert (ws / "memory" / "MEMORY.md").exists() and (ws / "skills").is_dir()
    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600


def test_gateway_stops_on_sigterm(tavrel):
    proc = tavrel.popen("gateway")
    read_until_started(proc)
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=10)
    assert "Shutting down..." in out


# `tavrel` answers the version, the overview help and the status itself; tavrel-core, beside it, runs
# everything else. Both must be indistinguishable to a user.
FULL = BIN.resolve().parent / "tavrel-core"


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"], ["status"], ["-v", "cron"]])
def test_the_quick_commands_answer_exactly_as_the_full_program(tavrel, args):
    tavrel.run("onboard")
    (tavrel.data / "active_provider.json").write_text(
        json.dumps({"type": "custom", "model": "qwen-max", "api_base": "http://127.0.0.1:9/v1", "api_key": "sk-secret"})
    )
    token = {"TAVREL_AUTH_TOKEN": "login-token-value"}
    front, full = tavrel.run(*args, env=token), tavrel.run(*args, env=token, binary=FULL)
    assert (front.returncode, front.stdout, front.stderr) == (full.returncode, full.stdout, full.stderr)
    assert front.returncode == 0 and front.stdout
    assert "login-token-value" not in front.stdout and "sk-secret" not in front.stdout


def test_other_commands_run_in_the_full_program_in_the_same_process(tavrel):
    # The process a caller started (and signals) becomes the full program.
    proc = tavrel.popen("gateway")
    try:
        read_until_started(proc)
        assert pathlib.Path(f"/proc/{proc.pid}/exe").resolve() == FULL.resolve()
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=10)
        assert "Shutting down..." in out
    finally:
        if proc.poll() is None:
            proc.kill()
    # Arguments and the exit status pass through unchanged.
    r = tavrel.run("cron", "list", "--bogus")
    assert r.returncode == 2 and "--bogus" in r.stderr


def test_without_the_full_program_only_the_quick_commands_work(tavrel, tmp_path):
    alone = tmp_path / "tavrel"
    alone.write_bytes(BIN.read_bytes())
    alone.chmod(0o755)
    for quick in (["--version"], ["--help"], ["status"]):
        r = tavrel.run(*quick, binary=alone)
        assert r.returncode == 0 and r.stdout and not r.stderr, quick
    r = tavrel.run("gateway", binary=alone)
    assert r.returncode == 127
    assert r.stderr == f"Error: cannot start {tmp_path / 'tavrel-core'}: No such file or directory\n"
    assert not tavrel.data.exists()


def test_the_default_channels_section_is_written_byte_for_byte_as_before(tavrel):
    # The desktop application and users' tools read this file: the channels' keys, their order and
    # their layout stay as they were, however the channels declare their sections inside the program.
    r = tavrel.run("onboard")
    assert r.returncode == 0, r.stderr
    written = (tavrel.data / "config.json").read_text(encoding="utf-8")
    expected = (pathlib.Path(__file__).parent / "data" / "default_channels_section.json.txt").read_text(encoding="utf-8")
    assert expected in written
    # Between the agents and the tools, as before.
    assert written.index('\n  "agents": {') < written.index(expected) < written.index('\n  "tools": {')


def test_channels_status_tells_an_enabled_channel_without_credentials_from_a_working_one(tavrel):
    tavrel.data.mkdir()
    (tavrel.data / "config.json").write_text(json.dumps({"channels": {
        "feishu": {"enabled": True, "appId": "cli_a1b2c3d4e5f6g7"},
        "dingtalk": {"enabled": True},
        "qq": {"enabled": True, "appId": "1024", "secret": "qq-secret-value"},
        "email": {"enabled": True, "consentGranted": False, "imapHost": "imap.example.org",
                  "imapUsername": "u", "imapPassword": "p", "smtpHost": "smtp.example.org",
                  "smtpUsername": "u", "smtpPassword": "p"},
        "web": {"port": 8799},
    }}))
    r = tavrel.run("channels", "status", env={"COLUMNS": "200"})
    assert r.returncode == 0, r.stderr
    rows = {line.split("\u2502")[1].strip(): line for line in r.stdout.splitlines() if line.count("\u2502") >= 4}
    cases = [
        # channel, mark, text the row must hold
        ("Feishu", "\u2717", "enabled, not configured: set appSecret"),
        ("DingTalk", "\u2717", "enabled, not configured: set clientId and clientSecret"),
        ("QQ", "\u2713", "app_id: 1024..."),
        ("Email", "\u2717", "enabled, not started: consentGranted is false"),
        ("WeChat", "\u2713", "not logged in"),
        ("Main (desktop)", "\u2713", "ws://127.0.0.1:8799, chat page http://127.0.0.1:8799/"),
    ]
    for channel, mark, text in cases:
        row = rows[channel]
        assert mark in row and text in row, row
        assert "\u2713" not in row if mark == "\u2717" else True, row
    assert "qq-secret-value" not in r.stdout
