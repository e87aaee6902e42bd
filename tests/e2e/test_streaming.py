"""Streamed model answers through the running gateway and the terminal chat: text deltas for the
windows that ask for them, the very same frames as before for the desktop application."""

import shutil

from desktop import Gateway, Window, run
from fake_llm import FakeLLM
from test_agent_cli import Terminal

TOOL_TURN = [
    {"content": "Let me look at the folder first.", "pieces": 6, "chunk_delay": 0.01,
     "tool_calls": [{"id": "call_1", "name": "list_dir", "arguments": {"path": "."}}]},
    {"content": "Here is **the answer**, written in many small pieces: 一二三四五六。", "pieces": 25,
     "chunk_delay": 0.005, "usage": {"prompt_tokens": 50, "completion_tokens": 30}},
]


def normalised(frames):
    """Frames with their time stamps and message ids blanked (they differ from run to run)."""
    out = []
    for f in frames:
        f = dict(f)
        for key in ("timestamp", "message_id"):
            if key in f:
                f[key] = "*"
        out.append(f)
    return out


async def open_windows(gw, hello):
    desktop = await Window.open(gw)
    await desktop.expect("connected")
    streaming = await Window.open(gw)
    await streaming.expect("connected")
    if hello:
        await streaming.send({"type": "hello", "capabilities": ["stream"]})
    await streaming.send({"type": "ping"})
    await streaming.expect("pong")
    await desktop.send({"type": "auth", "token": "tok"})
    return desktop, streaming


async def one_turn(gw, text, hello=True, answers=1):
    """Both windows' frames of one turn, from the message to the last answer (and a moment after)."""
    desktop, streaming = await open_windows(gw, hello)
    desktop.seen.clear()
    streaming.seen.clear()
    await desktop.send({"type": "message", "content": text})
    for w in (desktop, streaming):
        for _ in range(answers):
            await w.expect("message", timeout=20)
        await w.quiet(0.3)
    await desktop.close()
    await streaming.close()
    return desktop.seen, streaming.seen


def turn_frames(tavrel, llm, script, hello=True):
    shutil.rmtree(tavrel.data / "sessions", ignore_errors=True)  # each run from an empty conversation
    llm.reset()
    llm.script(script)
    with Gateway(tavrel, llm.url) as gw:
        return run(one_turn(gw, "what is here?", hello))


def test_deltas_reach_a_streaming_window_in_order_and_the_desktop_sees_the_frames_of_an_unstreamed_run(tavrel):
    with FakeLLM(strict=False) as llm:
        desktop, streaming = turn_frames(tavrel, llm, TOOL_TURN)
        assert all(r["body"].get("stream") is True for r in llm.requests())
        llm.stream_mode = "ignore"  # the service answers plain bodies: nothing to stream
        plain_desktop, plain_streaming = turn_frames(tavrel, llm, TOOL_TURN)

    # The desktop application sees exactly what it saw before streaming, frame for frame.
    assert not any(f["type"] == "message_delta" for f in desktop)
    assert normalised(desktop) == normalised(plain_desktop)
    assert [f["type"] for f in desktop][-1] == "message"
    # Unstreamed, the streaming window gets the same frames as well.
    assert normalised(plain_streaming) == normalised(plain_desktop)

    # The streaming window: per model call, deltas numbered from 0 that add up to the text, ended
    # by the frame that holds the whole text under the same message id.
    deltas = [f for f in streaming if f["type"] == "message_delta"]
    assert set(deltas[0]) == {"type", "message_id", "delta", "index"}
    ids = list(dict.fromkeys(f["message_id"] for f in deltas))
    assert len(ids) == 2
    for message_id, ending in zip(ids, [("tool_progress", 0), ("message", 1)]):
        mine = [f for f in deltas if f["message_id"] == message_id]
        assert [f["index"] for f in mine] == list(range(len(mine)))
        assert len(mine) > 1
        text = "".join(f["delta"] for f in mine)
        assert text == TOOL_TURN[ending[1]]["content"]  # nothing doubled, nothing lost
        end = next(i for i, f in enumerate(streaming) if f["type"] == ending[0] and f.get("message_id") == message_id)
        assert streaming[end]["content"] == text
        assert ending[0] == "message" or streaming[end]["tool_name"] == "thinking"
        assert not [f for f in streaming[end + 1:] if f.get("message_id") == message_id]
    # Apart from the deltas and the ids the ending frames share with them, the same frames again.
    assert normalised([f for f in streaming if f["type"] != "message_delta"]) == normalised(desktop)


def test_a_window_without_hello_and_a_service_that_refuses_streaming(tavrel):
    with FakeLLM(strict=False, stream_mode="refuse") as llm:
        llm.script([{"content": "first answer"}, {"content": "second answer"}])
        with Gateway(tavrel, llm.url) as gw:
            _, streaming = run(one_turn(gw, "one"))
            assert [f["type"] for f in streaming] == ["message"] and streaming[0]["content"] == "first answer"
            gw.wait_log("answers only unstreamed requests")
            _, streaming = run(one_turn(gw, "two"))
            assert streaming[-1]["content"] == "second answer"
        bodies = [r["body"] for r in llm.requests()]
        # Refused, asked again without streaming, then unstreamed from the start.
        assert [b.get("stream") for b in bodies] == [True, None, None]

        # A window that said hello without the capability gets no deltas.
        llm.stream_mode = "normal"
        llm.script([{"content": "streamed answer", "pieces": 10, "chunk_delay": 0.005}])

        async def main(gw):
            desktop, streaming = await open_windows(gw, hello=False)
            await streaming.send({"type": "hello", "capabilities": ["voice"]})
            await desktop.send({"type": "message", "content": "three"})
            await streaming.expect("message", timeout=20)
            return streaming.seen

        with Gateway(tavrel, llm.url) as gw:
            seen = run(main(gw))
        assert not [f for f in seen if f["type"] == "message_delta"]


def test_the_terminal_chat_prints_text_as_it_arrives_then_the_rendered_answer(tavrel):
    with FakeLLM(strict=False) as llm:
        answer = "Streaming **works** here, piece by piece."
        llm.script([{"content": answer, "pieces": 12, "chunk_delay": 0.05}])
        tavrel.env["TAVREL_CLOUD_API_BASE"] = llm.url
        tavrel.env["TAVREL_AUTH_TOKEN"] = "tok"
        term = Terminal(tavrel, "-m", "hi")
        # The raw text comes first, a piece at a time ...
        term.read_until("Streaming")
        out = term.read_until("\u2726 tavrel")
        raw_end = out.index("\u2726 tavrel")
        assert "piece by piece." in out[:raw_end]
        # ... then it is wiped and the rendered box stands in its place.
        assert "\x1b[J" in out[:raw_end]
        assert term.wait() == 0
        box = term.out.decode(errors="replace")[raw_end:]
        assert "**" not in box and "works" in box

        # Not on a terminal: the box alone, as before.
        llm.script([{"content": answer, "pieces": 12}])
        r = tavrel.run("agent", "-m", "hi")
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[0] == "" and r.stdout.splitlines()[1].startswith("\u256d")
        assert r.stdout.count("piece by piece.") == 1
        assert "\x1b" not in r.stdout
