"""What a hostile or careless desktop client and damaged stored files can do to a running gateway:
log lines stay bounded whatever a frame holds, and a configuration file the gateway cannot read is
kept aside, never written over, when a window changes a setting."""

import json

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM

LINE_BOUND = 16 * 1024 + 64  # the logger's bound and its note of what was left out


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def test_log_lines_stay_bounded_whatever_the_frames_hold(tavrel, llm):
    """Requests whose handlers log what they were given, each with a megabyte in a member."""
    big = "Z" * (1 << 20)
    frames = [
        {"type": "tts_params_update", "voice": big, "rate": big, "volume": big, "pitch": big},
        {"type": "tts_toggle", "enabled": True, "voice": big},
        {"type": "install_skill", "skill_name": big, "download_url": "http://127.0.0.1:9/s.zip"},
        {"type": "uninstall_skill", "skill_name": big},
        {"type": "permission_response", "request_id": big, "approved": big, "trust_type": big},
        {"type": "team_create_member", "nickname": big, "identity": "i"},
        {"type": "message", "content": "hi", "sender_id": big},
        {"type": "message", "content": "", "media": [{"type": "image", "data": "aGk=", "filename": big}]},
    ]

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        for frame in frames:
            await w.send(frame)
        await w.send({"type": "ping"})
        await w.expect("pong", timeout=30)
        # The conversation turn from the huge sender is answered too.
        await w.expect("message", timeout=30)
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        gw.wait_log("more bytes]")
        log = gw.log()
    lines = log.splitlines()
    longest = max(lines, key=len)
    assert len(longest) <= LINE_BOUND, longest[:200]
    assert len(log) < 2 * 1024 * 1024, "the log grew by more than the frames' lines"
    assert any(line.endswith(" more bytes]") and "TTS parameters updated by" in line for line in lines)


# Valid JSON of the wrong shape, a bad value, cut, and not text at all: the user's file either way.
UNREADABLE_CONFIGS = [
    ("cut", b'{"agents": {"defaults": {"model": "my-model"}}, "channels": {"web": {"po'),
    ("binary", bytes(range(256)) * 4),
    ("not an object", b'[{"agents": {"defaults": {"model": "my-model"}}}]'),
    ("wrong value", b'{"agents": {"defaults": {"model": "my-model", "maxTokens": "lots"}}}'),
    ("NUL inside", b'{"agents": {"defaults": {"model": "my-\x00model"}}}'),
]


@pytest.mark.parametrize("content", [c for _, c in UNREADABLE_CONFIGS], ids=[n for n, _ in UNREADABLE_CONFIGS])
def test_an_unreadable_configuration_is_kept_aside_when_a_window_saves_a_setting(tavrel, llm, content):
    gw = Gateway(tavrel, llm.url)
    gw.env.update({"TAVREL_CHANNELS__WEB__PORT": str(gw.port), "TAVREL_CHANNELS__WEIXIN__ENABLED": "false"})
    config = tavrel.data / "config.json"
    config.write_bytes(content)

    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "set_permission_mode", "mode": "strict"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "strict"
        await w.close()

    with gw:
        run(main())
        log = gw.log()
    aside = list(tavrel.data.glob("config.json.corrupt-*"))
    assert len(aside) == 1, sorted(p.name for p in tavrel.data.iterdir())
    assert aside[0].read_bytes() == content
    assert "kept as " + str(aside[0]) in log
    # The setting itself was saved, in a file that loads.
    saved = json.loads(config.read_text())
    assert saved["tools"]["permissionMode"] == "strict"


# Stored files a window's request rewrites; what is there cannot be read. The request may fail, but
# the user's file stays, in place or kept aside byte for byte, and the window goes on.
REWRITTEN_BY_A_WINDOW = [
    ("trusted_paths.json", {"type": "add_trusted_path", "path": "/var"}),
    ("workspace/team/members.json", {"type": "team_create_member", "nickname": "n", "identity": "i"}),
    ("config.json", {"type": "set_permission_mode", "mode": "open"}),
]


@pytest.mark.parametrize("name,request_", REWRITTEN_BY_A_WINDOW, ids=[n for n, _ in REWRITTEN_BY_A_WINDOW])
@pytest.mark.parametrize("content", [b'{"trusted_directories": [{"path": "/tmp"', bytes(range(256)),
                                     b"[" * 100_000 + b"]" * 100_000], ids=["cut", "binary", "deep"])
def test_a_window_never_writes_over_an_unreadable_stored_file(tavrel, llm, name, request_, content):
    gw = Gateway(tavrel, llm.url)
    gw.env.update({"TAVREL_CHANNELS__WEB__PORT": str(gw.port), "TAVREL_CHANNELS__WEIXIN__ENABLED": "false"})
    target = tavrel.data / name
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(content)

    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send(request_)
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()

    with gw:
        run(main())
    kept = [target] + list(target.parent.glob(target.name + ".corrupt-*"))
    assert any(p.exists() and p.read_bytes() == content for p in kept), sorted(p.name for p in target.parent.iterdir())
