"""The desktop application's WebSocket protocol against the running gateway and the fake model."""

import asyncio
import base64
import json
import os
import pathlib
import socket

import pytest
import websockets

from desktop import Gateway, Window, run, write_session
from fake_llm import FakeLLM

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
)


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def user_texts(request) -> list[str]:
    out = []
    for m in request["body"]["messages"]:
        if m["role"] != "user":
            continue
        c = m["content"]
        out.append(c if isinstance(c, str) else " ".join(p.get("text", "") for p in c if p.get("type") == "text"))
    return out


def test_greeting_ping_bad_frames_and_login_gate(tavrel, llm):
    async def main(gw):
        w = await Window.open(gw)
        hello = await w.recv()
        assert hello["type"] == "connected" and hello["content"] == "Connected to tavrel"
        assert hello["client_id"].startswith("web_")
        # A fresh conversation sends no history frame at all.
        assert await w.quiet(0.3) == []
        # Broken frames are skipped; the connection stays usable.
        await w.send("{not json")
        await w.send("[1, 2]")
        await w.send({"type": "no_such_request"})
        await w.send(b"\x00\x01")  # audio while not dictating: dropped
        await w.send({"type": "ping"})
        assert (await w.recv())["type"] == "pong"
        # Before "auth" a chat message (a frame without type) is answered with the login prompt.
        await w.send({"content": "hello"})
        reply = await w.expect("message", timeout=15)
        assert reply["content"] == "请先登录 tavrel 后再使用。"
        assert reply["message_id"].startswith("msg_")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.wait_log("Invalid JSON from client")
        assert "Error handling message from" in log
        assert "Received binary audio but STT not active for" in log
    assert llm.requests() == []


def test_refuses_web_page_origins(tavrel, llm):
    async def main(gw):
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await Window.open(gw, origin="https://evil.example")
        assert refused.value.status_code == 403
        w = await Window.open(gw, origin="file://")
        assert (await w.recv())["type"] == "connected"
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        assert "Refused WebSocket upgrade from web origin https://evil.example" in gw.log()


def test_chat_turn_with_tool_progress_reaches_both_windows(tavrel, llm):
    llm.script([
        {"tool_calls": [{"id": "call_1", "name": "list_dir", "arguments": {"path": "."}}]},
        {"content": "Done **listing**."},
    ])

    async def main(gw):
        a = await Window.open(gw)
        await a.expect("connected")
        b = await Window.open(gw)
        await b.expect("connected")
        # A new window logs every window's process-wide token out; "auth" logs in again.
        await a.send({"type": "auth", "token": "tok-a"})
        await a.send({"type": "message", "content": "what is in my workspace?"})
        for w in (a, b):
            start = await w.expect("tool_progress", timeout=20)
            assert start["tool_name"] == "list_dir" and start["status"] == "start"
            done = await w.expect("message", timeout=20)
            assert done["content"] == "Done **listing**."
            assert "is_error" not in done
        complete = [f for f in a.seen if f.get("type") == "tool_progress" and f["status"] == "complete"]
        assert complete and complete[0]["tool_name"] == "list_dir"
        await a.close()
        await b.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
    requests = llm.requests()
    assert len(requests) == 2
    assert requests[0]["headers"]["authorization"] == "Bearer tok-a"
    assert user_texts(requests[0])[-1].startswith("what is in my workspace?")
    # The turn was stored in the desktop conversation.
    stored = (tavrel.data / "sessions" / "main_desktop.jsonl").read_text()
    assert "Done **listing**." in stored


def test_history_paging_with_80_messages(tavrel, llm):
    messages = []
    for i in range(80):
        messages.append({"role": "user" if i % 2 == 0 else "assistant", "content": f"m{i:02d}",
                         "timestamp": f"2026-12-01T10:{i // 60:02d}:{i % 60:02d}"})
    # Not shown: automatic turns, blank texts, tool records.
    messages.insert(5, {"role": "user", "content": "job", "timestamp": "2026-12-01T10:00:04.5", "auto_generated": True})
    messages.insert(9, {"role": "assistant", "content": "  ", "timestamp": "2026-12-01T10:00:07.5"})
    messages.insert(12, {"role": "tool", "content": "x", "tool_call_id": "c", "name": "t",
                         "timestamp": "2026-12-01T10:00:09.5"})
    write_session(tavrel, "main:desktop", messages)

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        first = await w.expect("history")
        assert first["has_more"] is True
        assert [m["content"] for m in first["messages"]] == [f"m{i:02d}" for i in range(30, 80)]
        oldest = first["messages"][0]["timestamp"]
        await w.send({"type": "load_more_history", "before_timestamp": oldest, "limit": 30})
        more = await w.expect("load_more_history")
        assert more["has_more"] is False
        assert [m["content"] for m in more["messages"]] == [f"m{i:02d}" for i in range(0, 30)]
        await w.send({"type": "load_more_history", "before_timestamp": "2000-01-01T00:00:00", "limit": 30})
        none = await w.expect("load_more_history")
        assert none == {"type": "load_more_history", "messages": [], "has_more": False}
        # Without a timestamp the reply is a plain history frame.
        await w.send({"type": "load_more_history", "limit": 2})
        latest = await w.expect("history")
        assert [m["content"] for m in latest["messages"]] == ["m78", "m79"] and latest["has_more"] is True
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))


def test_history_media_inline_reference_and_left_out(tavrel, llm):
    uploads = tavrel.data / "workspace" / "uploads"
    uploads.mkdir(parents=True)
    (uploads / "a.png").write_bytes(PNG)
    elsewhere = tavrel.home / "pics"
    elsewhere.mkdir()
    (elsewhere / "b.jpg").write_bytes(b"\xff\xd8jpeg")
    (elsewhere / "doc.pdf").write_bytes(b"%PDF")
    (elsewhere / "report.txt").write_bytes(b"x" * 1500)
    write_session(tavrel, "main:desktop", [
        {"role": "user", "content": "", "timestamp": "2026-12-01T10:00:00",
         "media": [str(uploads / "a.png"), str(elsewhere / "b.jpg"), str(elsewhere / "doc.pdf"),
                   str(elsewhere / "gone.png")]},
        {"role": "assistant", "content": "see file", "timestamp": "2026-12-01T10:00:01",
         "files": [str(elsewhere / "report.txt")]},
    ])

    async def main(gw):
        w = await Window.open(gw)
        history = await w.expect("history")
        first, second = history["messages"]
        assert first["media"] == [
            {"type": "image", "mime": "image/png", "data": base64.b64encode(PNG).decode(), "filename": "a.png"},
            {"type": "image", "mime": "image/jpeg", "filePath": str(elsewhere / "b.jpg"), "filename": "b.jpg"},
        ]
        assert second["files"] == [{"type": "file", "filePath": str(elsewhere / "report.txt"),
                                    "filename": "report.txt", "size": "1.5 KB"}]
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        assert "Media file not found: " + str(elsewhere / "gone.png") in gw.log()


def test_images_from_base64_and_local_paths(tavrel, llm):
    local = tavrel.home / "local.png"
    local.write_bytes(PNG)

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "", "media": [
            {"type": "image", "data": base64.b64encode(PNG).decode(), "filename": "photo.HEIC"},
            {"type": "image", "filePath": str(tavrel.home / "missing.png")},
            {"type": "image", "filePath": str(local)},
            {"type": "file", "data": "ignored"},
        ]})
        await w.expect("message", timeout=20)
        # Every image failing is reported to the window, counting every element sent.
        await w.send({"type": "message", "content": "", "media": [
            {"type": "image", "data": "!!!not base64!!!", "filename": "x.png"},
            {"type": "image", "filePath": str(tavrel.home / "missing.png")},
        ]})
        failed = await w.expect("message")
        assert failed["content"] == "图片上传失败（2张图片均失败），请检查图片格式或重试"
        await w.close()

    llm.script([{"content": "nice pictures"}])
    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        assert "Final media_paths: 2 images saved, 1 failed" in gw.log()
    saved = list((tavrel.data / "workspace" / "uploads").iterdir())
    assert len(saved) == 1
    name = saved[0].name
    assert name.startswith("upload_") and name.endswith("_0.jpg") and len(name) == len("upload_") + 21 + len("_0.jpg")
    assert saved[0].read_bytes() == PNG
    assert len(llm.requests()) == 1
    stored = [json.loads(line) for line in (tavrel.data / "sessions" / "main_desktop.jsonl").read_text().splitlines()]
    user = [m for m in stored if m.get("role") == "user"][0]
    assert user["media"] == [str(saved[0]), str(local)]


def test_permission_questions_once_and_permanently(tavrel, llm):
    outside = tavrel.home / "outside"
    outside.mkdir()
    (outside / "a.txt").write_text("alpha")
    (outside / "b.txt").write_text("beta")
    llm.script([
        {"tool_calls": [{"id": "c1", "name": "read_file", "arguments": {"path": str(outside / "a.txt")}}]},
        {"content": "read a"},
        {"tool_calls": [{"id": "c2", "name": "read_file", "arguments": {"path": str(outside / "b.txt")}}]},
        {"content": "read b"},
        {"tool_calls": [{"id": "c3", "name": "read_file", "arguments": {"path": str(outside / "a.txt")}}]},
        {"content": "read a again"},
    ])

    async def ask_and_answer(w, content, trust_type):
        await w.send({"type": "message", "content": content})
        question = await w.expect("permission_request", timeout=20)
        assert question["path"].startswith(str(outside)) and question["directory"] == str(outside)
        assert "message_id" not in question
        await w.send({"type": "permission_response", "request_id": question["request_id"], "approved": True,
                      "trust_type": trust_type, "path": question["path"]})
        return await w.expect("message", timeout=20)

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        assert (await ask_and_answer(w, "read a", "once"))["content"] == "read a"
        assert not (tavrel.data / "trusted_paths.json").exists()
        assert (await ask_and_answer(w, "read b", "permanent"))["content"] == "read b"
        trusted = json.loads((tavrel.data / "trusted_paths.json").read_text())
        assert [e["path"] for e in trusted["trusted_directories"]] == [str(outside)]
        # Trusted now: no question.
        await w.send({"type": "message", "content": "read a again"})
        reply = await w.expect("message", timeout=20)
        assert reply["content"] == "read a again"
        assert not [f for f in w.seen if f.get("type") == "permission_request"][2:]
        await w.close()

    with Gateway(tavrel, llm.url, config={"tools": {"permissionMode": "strict"}}) as gw:
        run(main(gw))
    tool_results = [m for m in llm.requests()[1]["body"]["messages"] if m["role"] == "tool"]
    assert "alpha" in tool_results[-1]["content"]


def test_permission_mode_and_trusted_path_requests(tavrel, llm):
    data = tavrel.home / "data"
    (data / "projects").mkdir(parents=True)
    (data / "tmp").mkdir()

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "get_permission_mode"})
        assert (await w.expect("permission_mode"))["mode"] == "open"
        await w.send({"type": "set_permission_mode", "mode": "readonly"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "open"
        await w.send({"type": "set_permission_mode", "mode": "restrict"})
        assert (await w.expect("permission_mode_saved"))["mode"] == "restrict"
        await w.send({"type": "get_permission_mode"})
        assert (await w.expect("permission_mode"))["mode"] == "restrict"

        await w.send({"type": "get_trusted_paths"})
        assert (await w.expect("trusted_paths_list"))["directories"] == []
        await w.send({"type": "add_trusted_path", "path": f"  {data / 'projects'}  "})
        await w.send({"type": "add_trusted_path", "path": str(data / "tmp")})
        await w.expect("trusted_paths_list")
        listed = await w.expect("trusted_paths_list")
        assert [d["path"] for d in listed["directories"]] == [str(data / "projects"), str(data / "tmp")]
        assert {d["source"] for d in listed["directories"]} == {"manual"}
        # Removing a parent of a trusted directory changes nothing but still answers.
        await w.send({"type": "remove_trusted_path", "path": str(data)})
        assert len((await w.expect("trusted_paths_list"))["directories"]) == 2
        # The parent replaces both.
        await w.send({"type": "add_trusted_path", "path": str(data)})
        assert [d["path"] for d in (await w.expect("trusted_paths_list"))["directories"]] == [str(data)]
        before = (tavrel.data / "trusted_paths.json").read_text()
        await w.send({"type": "add_trusted_path", "path": str(data / "projects")})
        covered = await w.expect("trusted_paths_list")
        assert covered["message"] == f"该目录已在受信目录 {data} 的范围内，无需单独添加"
        assert (tavrel.data / "trusted_paths.json").read_text() == before
        await w.send({"type": "remove_trusted_path", "path": str(data)})
        assert (await w.expect("trusted_paths_list"))["directories"] == []
        # Without a graphical desktop the folder dialog answers with an error.
        await w.send({"type": "pick_directory"})
        err = await w.expect("error")
        assert err["message"].startswith("选择目录失败: ")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        gw.runner.env.pop("DISPLAY", None)
        gw.runner.env.pop("WAYLAND_DISPLAY", None)
        run(main(gw))
    saved = json.loads((tavrel.data / "config.json").read_text())
    assert saved["tools"]["restrictToWorkspace"] is True and saved["tools"]["permissionMode"] == "open"


def test_active_provider_then_custom_mode_turn(tavrel, llm):
    llm.script([{"content": "from the custom model"}, {"content": "ok"}])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        provider = {"type": "custom", "api_base": llm.url + "/v1", "api_key": "sk-user-secret", "model": "my-model",
                    "label": "我的模型"}
        await w.send({"type": "set_active_provider", "provider": provider})
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "hi custom"})
        reply = await w.expect("message", timeout=20)
        assert reply["content"] == "from the custom model"
        await w.send({"type": "test_custom_model", "api_base": llm.url + "/v1", "api_key": "k", "model": "m2"})
        assert await w.expect("test_custom_model_result", timeout=20) == {"type": "test_custom_model_result",
                                                                          "success": True}
        await w.send({"type": "test_custom_model", "api_base": "http://127.0.0.1:9/v1", "api_key": "k", "model": "m"})
        failed = await w.expect("test_custom_model_result", timeout=30)
        assert failed["success"] is False and failed["error"]
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        assert "sk-user" not in gw.log()
    path = tavrel.data / "active_provider.json"
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    # Written unescaped, as one line.
    assert '"label": "我的模型"' in path.read_text(encoding="utf-8")
    # The activity report of the custom-API requests goes to the cloud service on exit.
    first, second = [r for r in llm.requests() if r["path"].endswith("/chat/completions")]
    assert first["headers"]["authorization"] == "Bearer sk-user-secret"
    assert first["body"]["model"] == "my-model"
    assert second["body"]["max_tokens"] == 1 and second["body"]["model"] == "m2"


async def dictation_is_refused(gw):
    """A new window asks to dictate and is told that no model is loaded; the window stays open."""
    w = await Window.open(gw)
    await w.expect("connected")
    await w.send({"type": "stt_start"})
    err = await w.expect("error")
    assert err["content"] == "语音识别未启用，请先下载Vosk模型"
    return w


def test_speech_requests_without_model(tavrel, llm):
    async def main(gw):
        w = await dictation_is_refused(gw)
        await w.send({"type": "tts_toggle", "enabled": True, "voice": "zh-CN-YunxiNeural", "rate": "+10%"})
        await w.send({"type": "tts_params_update", "pitch": "-5Hz"})
        await w.send({"type": "stt_stop"})
        await w.send({"type": "ping"})
        await w.expect("pong")
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        # The automatic download of the model (from a store that is not there) has ended; until then
        # the answer says it is downloading.
        gw.wait_log("Failed to download vosk")
        run(main(gw))
        log = gw.wait_log("TTS parameters updated by")
        assert "TTS toggled: True by web_" in log and "voice=zh-CN-YunxiNeural, rate=+10%" in log


def test_port_in_use_is_reported(tavrel, llm):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        gw = Gateway(tavrel, llm.url)
        gw.port = blocker.getsockname()[1]
        (tavrel.data / "config.json").write_text(json.dumps({"channels": {"web": {"port": gw.port}}}))
        gw.launch()
        try:
            gw.wait_log("Failed to start WebSocket server: ")
            gw.wait_log("Failed to start channel main")
        finally:
            gw.stop()


def test_spoken_replies_reach_each_window(tavrel, llm):
    import subprocess as sp
    import sys

    from conftest import ROOT

    speech = sp.Popen([sys.executable, str(ROOT / "tests" / "fakes" / "fake_read_aloud.py"), "--port", "0"],
                      stdin=sp.PIPE, stdout=sp.PIPE, text=True)
    port = int(speech.stdout.readline().split()[1])
    llm.script([
        {"content": "先看看目录", "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}]},
        {"content": "**好的**，已经看完了。"},
    ])

    async def main(gw):
        a = await Window.open(gw)
        await a.expect("connected")
        b = await Window.open(gw)
        await b.expect("connected")
        await a.send({"type": "auth", "token": "tok"})
        await a.send({"type": "message", "content": "看看目录"})
        for w in (a, b):
            reply = await w.expect("message", timeout=20)
            spoken = [f for f in w.seen if f.get("type") == "tts"]
            while len(spoken) < 2:
                spoken.append(await w.expect("tts", timeout=20))
            by_id = {f["message_id"]: f for f in spoken}
            assert by_id[reply["message_id"]]["text"] == "**好的**，已经看完了。"
            thinking = [f for f in w.seen if f.get("type") == "tool_progress" and f["tool_name"] == "thinking"]
            assert thinking and by_id[thinking[0]["message_id"]]["text"] == "先看看目录"
            # The audio is the service's MP3 stream, joined from its frames.
            assert base64.b64decode(by_id[reply["message_id"]]["audio"]).startswith(b"[c")
        await a.close()
        await b.close()

    try:
        env = {"TAVREL_TTS_URL": f"ws://127.0.0.1:{port}/consumer/speech/synthesize/readaloud/edge/v1"}
        with Gateway(tavrel, llm.url, config={"channels": {"web": {"ttsEnabled": True}}}, env=env) as gw:
            run(main(gw))
    finally:
        speech.stdin.close()
        speech.wait(timeout=10)


def test_a_speech_model_found_at_start_is_loaded_in_the_background(tavrel, llm):
    # Loading a model takes seconds, so it runs beside the server (the unit tests hold a load open).
    # This one is empty: the load fails, and requests are answered as without a model.
    gw = Gateway(tavrel, llm.url)
    model = gw.resources / "models" / "vosk-model-small-cn-0.22" / "am" / "final.mdl"
    model.parent.mkdir(parents=True)
    model.write_bytes(b"")

    async def main(gw):
        w = await dictation_is_refused(gw)
        await w.close()

    with gw:
        log = gw.wait_log("STT initialized successfully with model: " + str(model.parents[1]))
        assert "Loading Vosk model from: " in log and "Failed to load Vosk model" in log
        run(main(gw))


def test_resource_downloads_at_start_leave_no_http_library_in_the_gateway(tavrel, llm):
    # They run in a helper process: libcurl and its TLS chain (about 8 MB, never unloaded once
    # loaded) stay out of a gateway that has not talked to a model yet.
    with Gateway(tavrel, llm.url) as gw:
        gw.wait_log("Failed to download chromium")
        maps = pathlib.Path(f"/proc/{gw.proc.pid}/maps").read_text()
        assert "libcurl" not in maps
        assert "Failed to download vosk: HTTP connect error: " in gw.log()
