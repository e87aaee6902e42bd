"""The session store under a killed gateway: a reply the desktop has seen is on disk, whatever
moment the process is killed at after it."""

import asyncio
import json
import signal

import pytest

from desktop import Gateway, Window, run, write_session
from fake_llm import FakeLLM


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def stored_lines(path):
    lines = path.read_text().splitlines()
    records = [json.loads(line) for line in lines]  # every line whole
    assert records[0]["_type"] == "metadata"
    return records[1:]


def test_killed_right_after_a_reply_keeps_every_answered_record(tavrel, llm):
    # A long conversation, written as the store writes it, so that saves append to it.
    earlier = [{"role": "user" if i % 2 == 0 else "assistant", "content": f"earlier {i}",
                "timestamp": "2026-12-01T09:00:00"} for i in range(2000)]
    path = write_session(tavrel, "main:desktop", earlier)
    inode = None
    runs, lost = 6, []
    for i in range(runs):
        llm.script([
            {"tool_calls": [{"id": f"call_{i}", "name": "list_dir", "arguments": {"path": "."}}]},
            {"content": f"answer {i}"},
        ])
        gw = Gateway(tavrel, llm.url).start()
        try:
            async def turn():
                w = await Window.open(gw)
                await w.expect("connected")
                await w.send({"type": "auth", "token": "tok"})
                await w.send({"type": "message", "content": f"question {i}"})
                reply = await w.expect("message", timeout=30)
                assert reply["content"] == f"answer {i}"
                # The reply was seen: kill at once, with no chance to flush anything.
                gw.proc.send_signal(signal.SIGKILL)
                gw.proc.wait()
                await asyncio.sleep(0)

            run(turn())
        finally:
            gw.stop()
        records = stored_lines(path)
        contents = [r.get("content") for r in records]
        if f"answer {i}" not in contents or f"question {i}" not in contents:
            lost.append(i)
        # The first save rewrites the file (its metadata line grows by the fraction of a second in
        # `updated_at`); later ones append to it.
        inode = inode or path.stat().st_ino
    print(f"kill -9 runs: {runs}, lost: {len(lost)}")
    assert lost == []
    assert path.stat().st_ino == inode
    records = stored_lines(path)
    assert len(records) == 2000 + runs * 4  # question, tool call, tool result, answer per run
    assert [r["content"] for r in records[:2000]] == [m["content"] for m in earlier]
    answers = [r["content"] for r in records if r["role"] == "assistant" and r.get("content", "").startswith("answer")]
    assert answers == [f"answer {i}" for i in range(runs)]
