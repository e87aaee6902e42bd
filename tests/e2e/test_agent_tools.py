"""The agent's own tools through the running gateway and the fake model: recall over archived
conversations, a message with an image to the desktop, and background sub-agents."""

import base64
import datetime
import json
import os
import signal
import time

import pytest

from desktop import Gateway, Window, run, write_session
from fake_llm import FakeLLM
from test_desktop_resources import wait_for

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
)


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def tool_results(request) -> dict:
    """The tool messages the model was sent, by call id (without the time note on the last one)."""
    return {m["tool_call_id"]: m["content"].split("\n\n<system-reminder>")[0]
            for m in request["body"]["messages"] if m.get("role") == "tool"}


async def login(gw):
    w = await Window.open(gw)
    await w.expect("connected")
    await w.send({"type": "auth", "token": "tok"})
    return w


def archive(runner, session: str, day: str, messages: list, escaped: bool = True):
    path = runner.data / "sessions" / "history" / session / f"{day}.jsonl"
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        if escaped:
            f.write(json.dumps({"_type": "day_metadata", "date": day, "keywords": [], "message_count": len(messages)}) + "\n")
        for role, content in messages:
            f.write(json.dumps({"role": role, "content": content, "timestamp": f"{day}T10:00:00"},
                               ensure_ascii=escaped) + "\n")


def test_recall_over_archives_and_todays_conversation(tavrel, llm):
    today = datetime.date.today()
    old = (today - datetime.timedelta(days=40)).isoformat()
    recent = (today - datetime.timedelta(days=2)).isoformat()
    archive(tavrel, "main_desktop", old, [("user", "我们去杭州看西湖吧"), ("assistant", "好，西湖的荷花很好看")])
    archive(tavrel, "weixin_friend", recent, [("user", "Hangzhou trip photos"), ("tool", "杭州 杭州"),
                                              ("assistant", "杭州的照片已经整理好了")], escaped=False)
    # A damaged archive day: a torn line and bytes that are not UTF-8 around a good line.
    damaged = tavrel.data / "sessions" / "history" / "main_desktop" / f"{recent}.jsonl"
    damaged.write_bytes(b'{"role": "user", "content": "\\u676d\\u5dde torn\n'
                        b'{"role": "user", "content": "\xff\xfe \xe6\x9d\xad\xe5\xb7\x9e"}\n'
                        + json.dumps({"role": "assistant", "content": "杭州的天气很好"}).encode() + b"\n")
    write_session(tavrel, "main:desktop", [
        {"role": "user", "content": "今天决定了：杭州之行改到下周", "timestamp": f"{today.isoformat()}T09:00:00"},
        {"role": "assistant", "content": "好的，已记下", "timestamp": f"{today.isoformat()}T09:00:01"},
    ])
    llm.script([
        {"tool_calls": [
            {"id": "or", "name": "recall", "arguments": {"keywords": ["西湖", "Hangzhou"], "context_lines": 1}},
            {"id": "and", "name": "recall", "arguments": {"keywords": ["杭州", "照片"], "require_all": True}},
            {"id": "range", "name": "recall", "arguments": {"keywords": ["杭州"], "date": "-7d"}},
            {"id": "bad", "name": "recall", "arguments": {"keywords": [str(i) for i in range(11)]}},
            {"id": "none", "name": "recall", "arguments": {"keywords": ["北京"], "date": "2026-13-45"}},
        ]},
        {"content": "I remember."},
    ])

    async def main(gw):
        w = await login(gw)
        await w.send({"type": "message", "content": "what did we plan?"})
        done = await w.expect("message", timeout=20)
        assert done["content"] == "I remember."
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
    results = tool_results(llm.requests()[1])

    # OR: the old West Lake day (both messages) and the WeChat chat's English message.
    assert results["or"].startswith("## 回忆起 2 条相关对话\n**关键词**: 西湖、Hangzhou\n")
    assert "🔍 [" + old + " 10:00:00] user: 我们去杭州看西湖吧" in results["or"]
    assert "🔍 [" + recent + " 10:00:00] user: Hangzhou trip photos" in results["or"]
    # AND: only the message holding both words; the tool result between them is never shown.
    assert results["and"].count("🔍") == 1
    assert "assistant: 杭州的照片已经整理好了" in results["and"]
    assert "杭州 杭州" not in results["and"]
    # The last week: the recent archives of both chats, the damaged day's good line, and today's
    # decision in the live file; the 40-day-old day is out of range.
    assert "今天决定了：杭州之行改到下周" in results["range"]
    assert "杭州的天气很好" in results["range"]
    assert "杭州的照片已经整理好了" in results["range"]
    assert "西湖" not in results["range"]
    assert "torn" not in results["range"]
    assert results["bad"] == "错误：关键词过多（最多10个）"
    assert results["none"] == "没有回忆起关于\"北京\"的对话\n\n建议：\n- 扩大时间范围（如从\"-7d\"改为\"-30d\"）\n- 检查关键词是否正确\n"


def test_message_with_an_image_reaches_the_desktop(tavrel, llm):
    chart = tavrel.home / "chart.png"
    chart.write_bytes(PNG)
    llm.script([
        {"tool_calls": [
            {"id": "m1", "name": "message", "arguments": {"content": "Here is the chart", "images": [str(chart)]}},
            {"id": "m2", "name": "message", "arguments": {"content": "hi", "channel": "telegram", "chat_id": "42"}},
            {"id": "m3", "name": "message", "arguments": {"images": [str(tavrel.home / "missing.png")]}},
        ]},
        {"content": "Sent it."},
    ])

    async def main(gw):
        w = await login(gw)
        await w.send({"type": "message", "content": "draw me a chart"})
        pushed = await w.expect("message", timeout=20)
        assert pushed["content"] == "Here is the chart"
        assert pushed["media"] == [{"type": "image", "mime": "image/png", "data": base64.b64encode(PNG).decode(),
                                    "filename": "chart.png"}]
        final = await w.expect("message", timeout=20)
        assert final["content"] == "Sent it."
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
    results = tool_results(llm.requests()[1])
    assert results["m1"] == "Sent message: 'Here is the chart', 1 image(s) to main:desktop"
    assert results["m2"] == "Error: Unknown channel: telegram"
    assert results["m3"] == "Error: Image file not found: " + str(tavrel.home / "missing.png")
    stored = [json.loads(l) for l in (tavrel.data / "sessions" / "main_desktop.jsonl").read_text().splitlines()]
    calls = [m for m in stored if m.get("tool_calls")]
    assert calls and calls[0]["media"] == [str(chart)]


def test_subagent_answer_arrives_while_the_user_keeps_chatting(tavrel, llm):
    llm.script([
        {"match": "please research", "tool_calls": [
            {"id": "s1", "name": "spawn", "arguments": {"task": "collect papers on quantum dots", "label": "papers"}}]},
        {"match": "please research", "content": "I've started on it."},
        {"match": "[Subagent 'papers' completed successfully]", "content": "I found 3 papers on quantum dots."},
        {"match": "collect papers on quantum dots", "content": "3 papers: A, B, C", "delay": 3},
    ])

    async def main(gw):
        w = await login(gw)
        await w.send({"type": "message", "content": "please research quantum dots"})
        assert (await w.expect("message", timeout=20))["content"] == "I've started on it."
        # The sub-agent's model call takes a while: the conversation goes on meanwhile.
        await w.send({"type": "message", "content": "and the weather?"})
        chat = await w.expect("message", timeout=20)
        assert chat["content"].startswith("echo: and the weather?")
        report = await w.expect("message", timeout=20)
        assert report["content"] == "I found 3 papers on quantum dots."
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        log = gw.log()
    assert "Spawned subagent [" in log and "] completed successfully" in log
    sub = [r for r in llm.requests() if r["body"]["messages"][0]["content"].startswith("# Subagent")]
    assert len(sub) == 1
    names = {t["function"]["name"] for t in sub[0]["body"]["tools"]}
    assert {"read_file", "write_file", "list_dir", "exec"} <= names
    assert not names & {"message", "spawn", "cron", "recall", "run_python", "edit_file"}
    stored = [json.loads(l) for l in (tavrel.data / "sessions" / "main_desktop.jsonl").read_text().splitlines()]
    announced = [m for m in stored if m.get("auto_generated")]
    assert announced and announced[0]["content"].startswith("[System: subagent] [Subagent 'papers' completed successfully]")
    assert stored[-1]["content"] == "I found 3 papers on quantum dots."


def test_stopping_the_gateway_ends_a_running_subagent_and_its_command(tavrel, llm, tmp_path):
    pid_file = tmp_path / "child.pid"
    command = f"sh -c 'echo $$ > {pid_file}; exec sleep 300' & sleep 300"
    llm.script([
        {"match": "start the job", "tool_calls": [{"id": "s1", "name": "spawn", "arguments": {"task": "long job"}}]},
        {"match": "start the job", "content": "Started."},
        {"match": "long job", "tool_calls": [{"id": "e1", "name": "exec", "arguments": {"command": command}}]},
        {"match": "long job", "content": "never reached"},
    ])

    async def main(gw):
        w = await login(gw)
        await w.send({"type": "message", "content": "start the job"})
        assert (await w.expect("message", timeout=20))["content"] == "Started."
        await w.close()

    gw = Gateway(tavrel, llm.url)
    with gw:
        run(main(gw))
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), what="the sub-agent's command")
        child = int(pid_file.read_text())
        started = time.monotonic()
        gw.proc.send_signal(signal.SIGINT)
        code = gw.proc.wait(timeout=15)
        took = time.monotonic() - started
        log = gw.log()
    assert code == 0, log
    assert took < 5, f"exit took {took:.1f}s\n{log}"
    assert "did not stop in time" not in log
    # Cancelled, not failed: nothing is announced for it.
    assert "] failed:" not in log
    # Joined in order, not left to the loop's teardown.
    assert "destroyed with" not in log

    def gone():
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            return True
        with open(f"/proc/{child}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")

    wait_for(gone, timeout=5, what="the sub-agent's command to end")
