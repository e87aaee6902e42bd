"""The fake model service must behave like the real ones, or tests built on it prove nothing."""

import http.client
import json
import pathlib
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fake_llm import FakeLLM  # noqa: E402

FAKE = pathlib.Path(__file__).resolve().parent / "fake_llm.py"


@pytest.fixture
def llm():
    with FakeLLM() as fake:
        yield fake


def call(url, body=None, headers=None, method=None, timeout=5):
    """(status, headers, raw body) of one request; HTTP errors are answers too."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def chat(llm, text, path="/v1/chat/completions", **extra):
    body = {"model": "m1", "messages": [{"role": "system", "content": "be brief"},
                                        {"role": "user", "content": text}], **extra}
    return call(llm.url + path, body, {"Authorization": "Bearer sk-test"})


def sse_data(raw: bytes) -> list:
    lines = [line[len("data: "):] for line in raw.decode().split("\n") if line.startswith("data: ")]
    assert lines[-1] == "[DONE]"
    return [json.loads(line) for line in lines[:-1]]


def test_tool_call_reply_in_openai_shape_then_echo(llm):
    args = {"path": "notes/a b.md", "lines": [1, 2], "text": "naïve"}
    llm.script([{"content": None, "tool_calls": [{"id": "call_1", "name": "read_file", "arguments": args},
                                                  {"name": "broken", "arguments_raw": "{\"x\": "}],
                 "usage": {"prompt_tokens": 11, "completion_tokens": 7}}])

    status, headers, raw = chat(llm, "read it", path="/openai/compat/chat/completions")
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    reply = json.loads(raw)
    assert reply["object"] == "chat.completion" and reply["model"] == "m1"
    choice = reply["choices"][0]
    assert choice["finish_reason"] == "tool_calls"
    assert choice["message"]["role"] == "assistant" and choice["message"]["content"] is None
    first, second = choice["message"]["tool_calls"]
    assert first["id"] == "call_1" and first["type"] == "function"
    assert first["function"]["name"] == "read_file"
    assert isinstance(first["function"]["arguments"], str)
    assert json.loads(first["function"]["arguments"]) == args
    assert second["id"] and second["id"] != "call_1"
    assert second["function"]["arguments"] == "{\"x\": "
    assert reply["usage"] == {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}

    status, _, raw = chat(llm, "and now?")
    reply = json.loads(raw)
    assert reply["choices"][0]["message"]["content"] == "echo: and now?"
    assert reply["choices"][0]["finish_reason"] == "stop"
    assert reply["usage"]["total_tokens"] == reply["usage"]["prompt_tokens"] + reply["usage"]["completion_tokens"] > 1


def test_stream_reassembles_to_the_scripted_reply(llm):
    args = {"query": "weather in Zürich", "days": 3}
    llm.script([{"reasoning_content": "let me think", "content": "Checking.",
                 "tool_calls": [{"id": "call_w", "name": "web_search", "arguments": args}]}])
    status, headers, raw = chat(llm, "weather?", stream=True, stream_options={"include_usage": True})
    assert status == 200 and headers["Content-Type"].startswith("text/event-stream")
    chunks = sse_data(raw)
    assert chunks[-1]["choices"] == [] and chunks[-1]["usage"]["completion_tokens"] > 0
    deltas = [c["choices"][0]["delta"] for c in chunks[:-1]]
    assert "".join(d.get("content") or "" for d in deltas) == "Checking."
    assert "".join(d.get("reasoning_content", "") for d in deltas) == "let me think"
    fragments = [t for d in deltas for t in d.get("tool_calls", [])]
    assert {t["index"] for t in fragments} == {0} and fragments[0]["id"] == "call_w"
    assert json.loads("".join(t["function"]["arguments"] for t in fragments)) == args
    assert [c["choices"][0]["finish_reason"] for c in chunks[:-1]][-1] == "tool_calls"


def test_anthropic_messages_shape_and_checks(llm):
    url = llm.url + "/v1/messages"
    good = {"x-api-key": "sk-ant", "anthropic-version": "2023-06-01"}
    body = {"model": "claude-x", "max_tokens": 100, "system": "be brief",
            "messages": [{"role": "user", "content": [{"type": "text", "text": "list files"}]}]}
    llm.script([{"content": "Looking.", "tool_calls": [{"id": "toolu_1", "name": "ls", "arguments": {"dir": "."}}]},
                {"content": "Streaming.", "tool_calls": [{"id": "toolu_2", "name": "ls", "arguments": {"dir": "/"}}]},
                {"status": 529}])

    status, headers, raw = call(url, body, good)
    reply = json.loads(raw)
    assert status == 200 and reply["type"] == "message" and reply["stop_reason"] == "tool_use"
    assert reply["content"] == [{"type": "text", "text": "Looking."},
                                {"type": "tool_use", "id": "toolu_1", "name": "ls", "input": {"dir": "."}}]
    assert set(reply["usage"]) >= {"input_tokens", "output_tokens"}

    status, headers, raw = call(url, dict(body, stream=True), good)
    assert status == 200 and headers["Content-Type"].startswith("text/event-stream")
    events = [json.loads(line[6:]) for line in raw.decode().split("\n") if line.startswith("data: ")]
    assert events[0]["type"] == "message_start" and events[-1]["type"] == "message_stop"
    deltas = [e["delta"] for e in events if e["type"] == "content_block_delta"]
    assert "".join(d.get("text", "") for d in deltas) == "Streaming."
    assert json.loads("".join(d.get("partial_json", "") for d in deltas)) == {"dir": "/"}
    assert [e["delta"]["stop_reason"] for e in events if e["type"] == "message_delta"] == ["tool_use"]

    status, _, raw = call(url, body, good)
    assert status == 529 and json.loads(raw)["error"]["type"] == "overloaded_error"
    assert json.loads(raw)["type"] == "error"

    # What the real service refuses, the fake refuses too, without using up a scripted reply.
    llm.script([{"content": "kept"}])
    status, _, raw = call(url, body, {"x-api-key": "sk-ant"})
    assert status == 400 and "anthropic-version" in json.loads(raw)["error"]["message"]
    unanswered = dict(body, messages=body["messages"] + [
        {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "ls", "input": {}}]},
        {"role": "user", "content": "well?"}])
    status, _, raw = call(url, unanswered, good)
    assert status == 400 and "toolu_1" in json.loads(raw)["error"]["message"]
    answered = dict(body, messages=body["messages"] + [
        {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "ls", "input": {}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "a.txt"}]}])
    status, _, raw = call(url, answered, good)
    assert status == 200 and json.loads(raw)["content"] == [{"type": "text", "text": "kept"}]


def test_openai_rejects_broken_tool_history_unless_lenient(llm):
    messages = [{"role": "user", "content": "hi"},
                {"role": "assistant", "content": None, "tool_calls": [
                    {"id": "call_a", "type": "function", "function": {"name": "f", "arguments": "{}"}}]},
                {"role": "user", "content": "again"}]
    llm.script([{"content": "scripted"}])
    status, _, raw = call(llm.url + "/v1/chat/completions", {"model": "m", "messages": messages})
    error = json.loads(raw)["error"]
    assert status == 400 and error["type"] == "invalid_request_error" and "call_a" in error["message"]
    object_args = [messages[0], {"role": "assistant", "tool_calls": [
        {"id": "call_b", "type": "function", "function": {"name": "f", "arguments": {}}}]},
        {"role": "tool", "tool_call_id": "call_b", "content": "ok"}]
    status, _, raw = call(llm.url + "/v1/chat/completions", {"model": "m", "messages": object_args})
    assert status == 400 and "arguments" in json.loads(raw)["error"]["message"]

    assert call(llm.url + "/_control/config", {"strict": False})[0] == 200
    status, _, raw = call(llm.url + "/v1/chat/completions", {"model": "m", "messages": messages})
    assert status == 200 and json.loads(raw)["choices"][0]["message"]["content"] == "scripted"


def test_error_status_and_raw_bodies(llm):
    llm.script([{"status": 429, "error": {"message": "slow down", "type": "requests", "code": "rate_limit_exceeded"},
                 "headers": {"Retry-After": "2"}},
                {"status": 502, "raw_body": "<html><body>Bad Gateway</body></html>", "content_type": "text/html"},
                {"status": 400, "error": {"message": "This model's maximum context length is 8 tokens.",
                                          "code": "context_length_exceeded"}}])
    status, headers, raw = chat(llm, "a")
    assert status == 429 and headers["Retry-After"] == "2"
    assert json.loads(raw) == {"error": {"message": "slow down", "type": "requests", "param": None,
                                         "code": "rate_limit_exceeded"}}
    status, headers, raw = chat(llm, "b", stream=True)
    assert status == 502 and headers["Content-Type"] == "text/html"
    assert raw == b"<html><body>Bad Gateway</body></html>"
    status, _, raw = chat(llm, "c")
    assert status == 400 and json.loads(raw)["error"]["type"] == "invalid_request_error"
    assert json.loads(raw)["error"]["code"] == "context_length_exceeded"


def test_match_routes_concurrent_callers_and_repeat_counts(llm):
    status, _, raw = call(llm.url + "/_control/script", [
        {"match": "beta", "content": "for beta", "delay": 0.3},
        {"match": "alpha", "content": "for alpha", "repeat": 2},
        {"content": "anyone"}])
    assert status == 200 and json.loads(raw) == {"queued": 3, "pending": 4}

    answers = {}

    def ask(text):
        answers[text] = json.loads(chat(llm, f"please, {text}")[2])["choices"][0]["message"]["content"]

    slow = threading.Thread(target=ask, args=("beta",))
    started = time.monotonic()
    slow.start()
    time.sleep(0.05)
    ask("alpha")
    fast_done = time.monotonic() - started
    slow.join()
    assert answers == {"beta": "for beta", "alpha": "for alpha"}
    assert fast_done < 0.25, "a delayed answer held up another caller"
    assert time.monotonic() - started >= 0.3

    assert json.loads(chat(llm, "gamma")[2])["choices"][0]["message"]["content"] == "anyone"
    assert json.loads(chat(llm, "alpha again")[2])["choices"][0]["message"]["content"] == "for alpha"
    assert json.loads(chat(llm, "alpha more")[2])["choices"][0]["message"]["content"] == "echo: alpha more"
    assert call(llm.url + "/_control/script", [{"contnet": "typo"}])[0] == 400


def test_delay_and_drop(llm):
    llm.script([{"delay": 1.0}, {"drop": True}, {"drop": "after_headers"}, {"drop": "mid_body"}])
    body = {"model": "m", "messages": [{"role": "user", "content": "x"}]}
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        call(llm.url + "/v1/chat/completions", body, timeout=0.3)
    assert time.monotonic() - started < 0.9

    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(llm.url + "/v1/chat/completions", body)

    for _ in range(2):  # after_headers, then mid_body: the status line arrives, the body never completes
        request = urllib.request.Request(llm.url + "/v1/chat/completions", json.dumps(body).encode())
        with urllib.request.urlopen(request, timeout=5) as response:
            assert response.status == 200
            with pytest.raises(http.client.IncompleteRead):
                response.read()

    assert json.loads(call(llm.url + "/_control/health")[2])["pending"] == 0
    assert json.loads(chat(llm, "still there?")[2])["choices"][0]["message"]["content"] == "echo: still there?"


def test_requests_are_recorded_and_reset(llm):
    chat(llm, "remember me", path="/v1/chat/completions?trace=1")
    call(llm.url + "/v1/messages", {"model": "c", "max_tokens": 5, "messages": [{"role": "user", "content": "hey"}]},
         {"X-Api-Key": "sk-ant", "Anthropic-Version": "2023-06-01"})
    status, _, raw = call(llm.url + "/_control/requests")
    recorded = json.loads(raw)
    assert status == 200 and [r["path"] for r in recorded] == ["/v1/chat/completions?trace=1", "/v1/messages"]
    first, second = recorded
    assert first["method"] == "POST" and first["headers"]["authorization"] == "Bearer sk-test"
    assert first["body"]["messages"][-1] == {"role": "user", "content": "remember me"}
    assert second["headers"]["x-api-key"] == "sk-ant" and second["headers"]["anthropic-version"] == "2023-06-01"
    assert llm.requests() == recorded

    llm.script({"content": "unused"})
    assert call(llm.url + "/_control/reset", {})[0] == 200
    assert llm.requests() == [] and llm.pending() == 0


def test_subprocess_prints_port_serves_script_and_exits_when_stdin_closes(tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"content": "from file"}]))
    process = subprocess.Popen([sys.executable, str(FAKE), "--port", "0", "--script", str(script)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("PORT ")
        url = f"http://127.0.0.1:{int(line.split()[1])}"
        assert json.loads(call(url + "/_control/health")[2])["status"] == "ok"
        body = {"model": "m", "messages": [{"role": "user", "content": "hi"}]}
        assert json.loads(call(url + "/chat/completions", body)[2])["choices"][0]["message"]["content"] == "from file"
        process.stdin.close()
        assert process.wait(timeout=3) == 0
        assert process.stdout.read() == "" and process.stderr.read() == ""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_stream_modes_pieces_and_interleaved_tool_calls(llm):
    # Many small fragments, and the arguments of two calls taking turns by index.
    calls = [{"id": "c0", "name": "read_file", "arguments": {"path": "a.md"}},
             {"id": "c1", "name": "list_dir", "arguments": {"path": "docs/sub"}}]
    llm.script([{"content": "x" * 40, "pieces": 20, "tool_calls": calls, "interleave": True}])
    chunks = sse_data(chat(llm, "go", stream=True)[2])
    deltas = [c["choices"][0]["delta"] for c in chunks]
    assert sum(1 for d in deltas if d.get("content")) == 20
    order = [t["index"] for d in deltas for t in d.get("tool_calls", []) if "id" not in t]
    assert order[:4] == [0, 1, 0, 1]
    for i, scripted in enumerate(calls):
        text = "".join(t["function"]["arguments"] for d in deltas for t in d.get("tool_calls", []) if t["index"] == i)
        assert json.loads(text) == scripted["arguments"]

    # "ignore": the plain body although a stream was asked for.
    assert call(llm.url + "/_control/config", {"stream": "ignore"})[2] == b'{"strict": true, "stream": "ignore"}'
    llm.script([{"content": "plain"}])
    status, headers, raw = chat(llm, "go", stream=True)
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    assert json.loads(raw)["choices"][0]["message"]["content"] == "plain"

    # "refuse": 400 naming stream, the scripted reply kept for the unstreamed request.
    llm.stream_mode = "refuse"
    llm.script([{"content": "unstreamed"}])
    status, _, raw = chat(llm, "go", stream=True)
    assert status == 400 and "stream" in json.loads(raw)["error"]["message"]
    assert llm.pending() == 1
    status, _, raw = chat(llm, "go")
    assert json.loads(raw)["choices"][0]["message"]["content"] == "unstreamed"
    assert call(llm.url + "/_control/config", {"stream": "sometimes"})[0] == 400
