"""Bounds on what a peer or a program feeds the running gateway: endless command output, numbers out
of range in desktop requests."""

import os

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def peak_rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def tool_result(request, call_id: str) -> str:
    for m in request["body"]["messages"]:
        if m.get("role") == "tool" and m.get("tool_call_id") == call_id:
            return m["content"]
    raise AssertionError(f"no result for {call_id}")


def test_endless_command_output_reaches_the_model_cut_and_costs_little_memory(tavrel, llm):
    llm.script([
        {"tool_calls": [{"id": "c1", "name": "exec", "arguments": {"command": "yes | head -c 800000000"}}]},
        {"content": "done"},
    ])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "print a lot"})
        done = await w.expect("message", timeout=120)
        assert done["content"] == "done"
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        before = peak_rss_kb(gw.proc.pid)
        run(main(gw))
        after = peak_rss_kb(gw.proc.pid)
    # The gateway kept 2 MiB of each stream, not the 800 MB the command printed. (Under the address
    # sanitizer freed memory is held back in quarantine, so the figure means nothing there.)
    if not os.environ.get("TAVREL_SANITIZED"):
        assert after - before < 20 * 1024, (before, after)
    requests = llm.requests()
    assert len(requests) == 2
    # (The turn appends its time reminder to the last tool result.)
    shown = tool_result(requests[1], "c1").split("\n\n<system-reminder>")[0]
    assert shown == "y\n" * 5000 + "\n... (truncated, 799990000 more chars)"


def test_history_limit_out_of_range_is_refused_and_the_connection_goes_on(tavrel, llm):
    async def main(gw):
        # One window per value: repeated warnings of one window are rate-limited.
        for limit in (1e300, -1, 2.5):
            w = await Window.open(gw)
            await w.expect("connected")
            await w.send({"type": "load_more_history", "before_timestamp": "2026-12-01T10:00:00", "limit": limit})
            await w.send({"type": "ping"})
            await w.expect("pong")
            assert not [f for f in w.seen if f.get("type") == "load_more_history"]
            await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        gw.wait_log("'limit' must be a whole number from 0 to 2147483647")
        assert gw.log().count("'limit' must be a whole number") == 3
