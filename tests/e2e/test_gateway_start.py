"""Starting `tavrel gateway` as a user does: one gateway per data directory, a start-up summary that
tells a channel that could not start from one that runs, environment overrides beside config.json, and
secrets from the environment that never reach the file."""

import json
import socket
import stat
import threading

from desktop import Gateway

NO_MODEL = "http://127.0.0.1:9"


def wait_for_summary(gw: Gateway) -> str:
    """The log once the summary's heartbeat line (its last) is out."""
    return gw.wait_log("Heartbeat: every 30m", timeout=20)


def test_a_second_gateway_on_the_same_data_directory_exits_at_once(tavrel):
    with Gateway(tavrel, NO_MODEL) as first:
        wait_for_summary(first)
        lock = tavrel.data / "gateway.lock"
        assert stat.S_IMODE(lock.stat().st_mode) == 0o600
        second = tavrel.run("gateway", env=first.env, timeout=10)
        assert second.returncode == 1
        assert second.stderr == f"another tavrel gateway is running (pid {first.proc.pid})\n"
        assert "Starting tavrel gateway..." not in second.stdout
        # The first one goes on serving.
        assert first.proc.poll() is None
        with socket.create_connection(("127.0.0.1", first.port), timeout=2):
            pass
    # Once it has stopped, the next one starts.
    with Gateway(tavrel, NO_MODEL) as again:
        assert "Channels enabled: main" in wait_for_summary(again)


def test_a_main_channel_that_cannot_listen_is_reported_as_failed(tavrel):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        gw = Gateway(tavrel, NO_MODEL, config={"channels": {"weixin": {"enabled": True}}})
        holder.bind(("127.0.0.1", gw.port))
        holder.listen()
        gw.launch()
        try:
            out = wait_for_summary(gw)
            summary = out[out.index("Starting tavrel gateway..."):]
            enabled = next(line for line in summary.splitlines() if "Channels enabled:" in line)
            assert enabled.endswith("Channels enabled: weixin")
            failed = next(line for line in summary.splitlines() if "Channel main failed to start:" in line)
            assert "\u2717" in failed and "in use" in failed.lower()
            assert failed.endswith(f"(ws://127.0.0.1:{gw.port})"), failed
            assert gw.proc.poll() is None  # the gateway keeps running without it
        finally:
            gw.stop()
    finally:
        holder.close()


def test_the_summary_lists_running_channels_the_chat_page_and_apart_those_that_cannot_run(tavrel):
    gw = Gateway(tavrel, NO_MODEL, config={"channels": {
        "feishu": {"enabled": True, "appId": "cli_x"},
        "qq": {"enabled": True},
    }})
    with gw:
        out = wait_for_summary(gw)
        summary = out[out.index("Starting tavrel gateway..."):]
        lines = summary.splitlines()
        enabled = next(line for line in lines if "Channels enabled:" in line)
        assert enabled.endswith("Channels enabled: main"), enabled
        page = next(i for i, line in enumerate(lines) if "Chat page: " in line and "\u2713" in line)
        assert lines[page].endswith(f"Chat page: http://127.0.0.1:{gw.port}/")
        apart = [line for line in lines if "not configured:" in line]
        assert len(apart) == 2, summary
        assert "\u2717" in apart[0] and apart[0].endswith("Channel feishu not configured: set appSecret")
        assert apart[1].endswith("Channel qq not configured: set appId and secret")
        # All of it before the heartbeat line, which ends the summary.
        assert max(page, lines.index(apart[1])) < next(i for i, line in enumerate(lines) if "Heartbeat:" in line)


def test_an_override_hidden_by_the_file_is_named_once(tavrel):
    gw = Gateway(tavrel, NO_MODEL, env={"TAVREL_CHANNELS__WEB__PORT": "9"})
    with gw:
        out = wait_for_summary(gw)
        line = (
            "Environment variable TAVREL_CHANNELS__WEB__PORT is ignored because "
            f"{tavrel.data / 'config.json'} sets channels.web.port"
        )
        assert out.count(line) == 1, out
        # The file's port is the one listened on.
        with socket.create_connection(("127.0.0.1", gw.port), timeout=2):
            pass


def test_secrets_from_the_environment_are_used_but_never_reach_the_file(tavrel):
    secrets = {
        "TAVREL_CHANNELS__FEISHU__APP_SECRET": "feishu-secret-from-env",
        "TAVREL_CHANNELS__DINGTALK__CLIENT_SECRET": "dingtalk-secret-from-env",
    }
    env = {
        **secrets,
        "TAVREL_AGENTS__DEFAULTS__MAX_TOKENS": "4096",
        "TAVREL_CHANNELS__DINGTALK__ENABLED": "true",
        "TAVREL_CHANNELS__DINGTALK__CLIENT_ID": "ding-id",
        "TAVREL_DINGTALK_API_BASE": "http://127.0.0.1:9",
        "TAVREL_CHANNELS__WEIXIN__ENABLED": "false",
        "TAVREL_CHANNELS__WEB__ENABLED": "false",
    }
    proc = tavrel.popen("gateway", env=env)
    seen = []

    def read():
        for line in proc.stdout:
            seen.append(line)
            if "Heartbeat:" in line:
                return

    reader = threading.Thread(target=read, daemon=True)
    try:
        reader.start()
        reader.join(20)
        assert not reader.is_alive(), "no summary:\n" + "".join(seen)
    finally:
        proc.send_signal(2)
        _, err = proc.communicate(timeout=15)
    config_path = tavrel.data / "config.json"
    text = config_path.read_text()
    for value in secrets.values():
        assert value not in text
    saved = json.loads(text)
    assert saved["channels"]["feishu"]["appSecret"] == ""
    assert saved["channels"]["dingtalk"]["clientSecret"] == ""
    # Other overrides are written on the first start as before.
    assert saved["agents"]["defaults"]["maxTokens"] == 4096
    assert saved["channels"]["dingtalk"]["clientId"] == "ding-id"
    assert stat.S_IMODE(config_path.stat().st_mode) == 0o600
    # The secret is in use all the same (the channel starts with it), and no override the first
    # start wrote into the file is reported as ignored.
    assert "Channels enabled: dingtalk" in "".join(seen)
    assert "Initializing DingTalk Stream Client with Client ID: ding-id" in err
    assert "not configured" not in err
    assert "is ignored because" not in err


def test_the_summary_names_the_chat_page_and_the_speech_banner_the_directories_searched(tavrel):
    with Gateway(tavrel, NO_MODEL) as gw:
        log = wait_for_summary(gw)
    assert f"Chat page: http://127.0.0.1:{gw.port}/" in log
    expected = gw.resources / "models" / "vosk-model-small-cn-0.22"
    assert log.count("STT: Vosk model not found!") == 1
    assert f"Expected location: {expected}" in log
    searched = next(line for line in log.splitlines() if "Searched: " in line)
    assert str(gw.resources / "models") in searched
