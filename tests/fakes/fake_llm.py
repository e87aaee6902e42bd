#!/usr/bin/env python3
"""A scriptable stand-in for a language-model service, for tests.

It speaks two wire formats on 127.0.0.1:

* OpenAI-compatible chat completions: ``POST <any prefix>/chat/completions``, plain JSON or, with
  ``"stream": true``, server-sent events ending in ``data: [DONE]``;
* the Anthropic Messages API: ``POST <any prefix>/messages`` (``x-api-key`` and ``anthropic-version``
  headers required), plain JSON or its event stream.

Replies come from a queue of scripted replies, consumed in order; with nothing (matching) queued the
answer echoes the last user text as ``"echo: <text>"``. Requests are checked the way the real services
check them (a malformed tool-call history gets the 400 the real service would send) unless the fake
runs with ``--lenient``. Every request outside ``/_control/`` is recorded.

Control over HTTP (so a C++ test needs no Python glue):

* ``POST /_control/script``   body: a scripted reply or a list of them, appended to the queue
                              -> ``{"queued": <n added>, "pending": <n waiting>}`` (400 ``{"error": "..."}`` if invalid)
* ``POST /_control/reset``    empties the queue and the recorded requests -> ``{"ok": true}``
* ``GET  /_control/requests`` -> ``[{"method", "path", "headers": {lower-case name: value}, "body"}]``
* ``GET  /_control/health``   -> ``{"status": "ok", "pending": <n>, "requests": <n>}``
* ``POST /_control/config``   body ``{"strict": bool?, "stream": "normal" | "ignore" | "refuse"?}``
                              -> ``{"strict": bool, "stream": mode}``

Stream modes (how the fake treats ``"stream": true``, as the servers out there do): "normal" streams;
"ignore" answers with the plain JSON body anyway; "refuse" answers 400 (a message naming ``stream``)
without using a scripted reply, and serves unstreamed requests as usual.

Scripted reply members (all optional): content, reasoning_content, tool_calls [{id?, name, arguments |
arguments_raw}], finish_reason, usage, status, error, raw_body, content_type, headers, delay,
chunk_delay, drop (true | "after_headers" | "mid_body"), match, repeat, pieces (fragments per
streamed text, default 3), interleave (streamed tool-call arguments alternate between the calls).
See ``check_reply``.

Command line: ``fake_llm.py --port 0 [--script FILE] [--no-stdin-watch] [--lenient] [--verbose]
[--stream-mode normal|ignore|refuse]``
prints ``PORT <n>`` on stdout once listening (nothing else ever goes to stdout) and serves until
killed or, when stdin is a pipe or socket, until stdin reaches end of file.

In-process: ``with FakeLLM() as llm: ... llm.url ... llm.script([...]) ... llm.requests()``.
"""

from __future__ import annotations

import argparse
import copy
import http.server
import itertools
import json
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse

from fake_serving import wait_for_parent

HOST = "127.0.0.1"

_REPLY_KEYS = {
    "content", "reasoning_content", "tool_calls", "finish_reason", "usage", "status", "error",
    "raw_body", "content_type", "headers", "delay", "chunk_delay", "drop", "match", "repeat",
    "pieces", "interleave",
}
_STREAM_MODES = ("normal", "ignore", "refuse")
_TOOL_CALL_KEYS = {"id", "name", "arguments", "arguments_raw"}

# Default error texts per status: (OpenAI type, OpenAI code, message).
_OPENAI_ERRORS = {
    400: ("invalid_request_error", None, "Invalid request."),
    401: ("invalid_request_error", "invalid_api_key", "Incorrect API key provided."),
    402: ("invalid_request_error", "insufficient_balance", "Insufficient Balance"),
    403: ("permission_error", "unsupported_country_region_territory", "Country, region, or territory not supported."),
    404: ("invalid_request_error", "model_not_found",
          "The model `{model}` does not exist or you do not have access to it."),
    408: ("timeout", None, "Request timed out."),
    429: ("requests", "rate_limit_exceeded", "Rate limit reached for requests. Please try again later."),
    500: ("server_error", None,
          "The server had an error while processing your request. Sorry about that!"),
    502: ("server_error", None, "Bad gateway."),
    503: ("server_error", None, "The engine is currently overloaded, please try again later."),
    504: ("server_error", None, "Gateway timeout."),
}
_ANTHROPIC_ERROR_TYPES = {
    400: "invalid_request_error", 401: "authentication_error", 402: "billing_error",
    403: "permission_error", 404: "not_found_error", 413: "request_too_large",
    429: "rate_limit_error", 500: "api_error", 503: "overloaded_error", 529: "overloaded_error",
}
_ANTHROPIC_STOP = {"stop": "end_turn", "tool_calls": "tool_use", "length": "max_tokens",
                   "content_filter": "refusal"}


class ScriptError(ValueError):
    """A scripted reply that the fake cannot honour."""


def check_reply(plan) -> dict:
    """Validate one scripted reply and return a private copy of it."""
    if not isinstance(plan, dict):
        raise ScriptError(f"a scripted reply must be an object, got {type(plan).__name__}")
    unknown = set(plan) - _REPLY_KEYS
    if unknown:
        raise ScriptError(f"unknown reply member(s): {', '.join(sorted(unknown))}")

    def want(key, types, what):
        if key in plan and not isinstance(plan[key], types):
            raise ScriptError(f"'{key}' must be {what}")

    want("content", (str, type(None)), "a string or null")
    want("reasoning_content", str, "a string")
    want("finish_reason", str, "a string")
    want("usage", dict, "an object")
    want("error", dict, "an object")
    want("raw_body", str, "a string")
    want("content_type", str, "a string")
    want("headers", dict, "an object")
    want("match", str, "a string")
    for key in ("delay", "chunk_delay"):
        if key in plan and (isinstance(plan[key], bool) or not isinstance(plan[key], (int, float))
                            or plan[key] < 0):
            raise ScriptError(f"'{key}' must be a non-negative number of seconds")
    if "status" in plan and (isinstance(plan["status"], bool) or not isinstance(plan["status"], int)
                             or not 100 <= plan["status"] <= 599):
        raise ScriptError("'status' must be an HTTP status code")
    if "repeat" in plan and (isinstance(plan["repeat"], bool) or not isinstance(plan["repeat"], int)
                             or plan["repeat"] < 1):
        raise ScriptError("'repeat' must be a positive integer")
    if "pieces" in plan and (isinstance(plan["pieces"], bool) or not isinstance(plan["pieces"], int)
                             or plan["pieces"] < 1):
        raise ScriptError("'pieces' must be a positive integer")
    want("interleave", bool, "a boolean")
    if plan.get("drop", False) not in (True, False, "after_headers", "mid_body"):
        raise ScriptError("'drop' must be true, false, \"after_headers\" or \"mid_body\"")
    calls = plan.get("tool_calls", [])
    if not isinstance(calls, list):
        raise ScriptError("'tool_calls' must be a list")
    for call in calls:
        if not isinstance(call, dict) or not isinstance(call.get("name"), str):
            raise ScriptError("each tool call needs a string 'name'")
        if set(call) - _TOOL_CALL_KEYS:
            raise ScriptError(f"unknown tool call member(s): {', '.join(sorted(set(call) - _TOOL_CALL_KEYS))}")
        if "arguments" in call and "arguments_raw" in call:
            raise ScriptError("a tool call takes 'arguments' or 'arguments_raw', not both")
        if "arguments_raw" in call and not isinstance(call["arguments_raw"], str):
            raise ScriptError("'arguments_raw' must be a string")
        if "id" in call and not isinstance(call["id"], str):
            raise ScriptError("a tool call 'id' must be a string")
    return copy.deepcopy(plan)


def _text_of(content) -> str | None:
    """Text of a message content (string or list of parts/blocks); None if it holds no text part."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        texts = [p.get("text", "") for p in content if isinstance(p, dict) and p.get("type") == "text"]
        if texts:
            return "\n".join(t for t in texts if isinstance(t, str))
    return None


def last_user_text(body) -> str:
    """The last text a user wrote (tool results, OpenAI- or Anthropic-style, are skipped)."""
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list):
        return ""
    for message in reversed(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            text = _text_of(message.get("content"))
            if text is not None:
                return text
    return ""


def _tokens(value) -> int:
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return max(1, (len(text) + 3) // 4)


def _pieces(text: str, parts: int = 3) -> list[str]:
    """Split text into a few fragments, the way a streaming service hands it out."""
    if not text:
        return []
    size = max(1, -(-len(text) // parts))
    return [text[i:i + size] for i in range(0, len(text), size)]


# ----------------------------------------------------------------------------------------------
# Request checks: the 400s a real service gives to malformed requests.

def openai_request_problem(body) -> str | None:
    if not isinstance(body, dict):
        return ("We could not parse the JSON body of your request. (HINT: This likely means you aren't "
                "using your HTTP library correctly. The OpenAI API expects a JSON payload.)")
    if not isinstance(body.get("model"), str) or not body["model"]:
        return "you must provide a model parameter"
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return "[] is too short - 'messages'"
    tools = body.get("tools")
    if tools is not None:
        if not isinstance(tools, list):
            return "Invalid type for 'tools': expected an array."
        for i, tool in enumerate(tools):
            if (not isinstance(tool, dict) or tool.get("type") != "function"
                    or not isinstance(tool.get("function"), dict)
                    or not isinstance(tool["function"].get("name"), str)):
                return f"Missing required parameter: 'tools[{i}].function'."
    pending: list[str] = []
    for i, message in enumerate(messages):
        if not isinstance(message, dict):
            return f"Invalid type for 'messages[{i}]': expected an object."
        role = message.get("role")
        if role not in ("system", "developer", "user", "assistant", "tool", "function"):
            return f"Invalid value: '{role}'. Supported values are: 'system', 'assistant', 'user', 'function', 'tool', and 'developer'."
        if role == "tool":
            call_id = message.get("tool_call_id")
            if call_id not in pending:
                return ("Invalid parameter: messages with role 'tool' must be a response to a preceeding "
                        "message with 'tool_calls'.")
            pending.remove(call_id)
            continue
        if pending:
            return ("An assistant message with 'tool_calls' must be followed by tool messages responding to "
                    "each 'tool_call_id'. The following tool_call_ids did not have response messages: "
                    + ", ".join(pending))
        if role == "assistant" and message.get("tool_calls"):
            calls = message["tool_calls"]
            if not isinstance(calls, list):
                return f"Invalid type for 'messages[{i}].tool_calls': expected an array."
            for j, call in enumerate(calls):
                where = f"messages[{i}].tool_calls[{j}]"
                if not isinstance(call, dict) or not isinstance(call.get("id"), str):
                    return f"Missing required parameter: '{where}.id'."
                function = call.get("function")
                if call.get("type") != "function" or not isinstance(function, dict):
                    return f"Missing required parameter: '{where}.function'."
                if not isinstance(function.get("name"), str):
                    return f"Missing required parameter: '{where}.function.name'."
                if not isinstance(function.get("arguments"), str):
                    got = type(function.get("arguments")).__name__
                    return (f"Invalid type for '{where}.function.arguments': expected a string, "
                            f"but got {got} instead.")
                pending.append(call["id"])
    if pending:
        return ("An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                "'tool_call_id'. The following tool_call_ids did not have response messages: "
                + ", ".join(pending))
    return None


def anthropic_request_problem(headers: dict, body) -> tuple[int, str] | None:
    if not headers.get("x-api-key"):
        return 401, "x-api-key header is required"
    if not headers.get("anthropic-version"):
        return 400, "anthropic-version: header is required"
    if not isinstance(body, dict):
        return 400, "There was an issue with your request body: it is not valid JSON."
    if not isinstance(body.get("model"), str) or not body["model"]:
        return 400, "model: Field required"
    if isinstance(body.get("max_tokens"), bool) or not isinstance(body.get("max_tokens"), int):
        return 400, "max_tokens: Field required"
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return 400, "messages: at least one message is required"
    for i, tool in enumerate(body.get("tools") or []):
        if not isinstance(tool, dict) or not isinstance(tool.get("name"), str):
            return 400, f"tools.{i}.name: Field required"
        if "type" not in tool and not isinstance(tool.get("input_schema"), dict):
            return 400, f"tools.{i}.custom.input_schema: Field required"
    open_ids: list[str] = []
    for i, message in enumerate(messages):
        role = message.get("role") if isinstance(message, dict) else None
        if role not in ("user", "assistant"):
            return 400, (f"messages: Unexpected role \"{role}\". The Messages API accepts a top-level "
                         "`system` parameter, not \"system\" as an input message role."
                         if role == "system" else f"messages.{i}.role: Input should be 'user' or 'assistant'")
        content = message.get("content")
        blocks = [{"type": "text", "text": content}] if isinstance(content, str) else content
        if not isinstance(blocks, list):
            return 400, f"messages.{i}.content: Input should be a valid list"
        last = i == len(messages) - 1
        if not blocks and not (last and role == "assistant"):
            return 400, (f"messages.{i}: all messages must have non-empty content except for the "
                         "optional final assistant message")
        answered = []
        used = []
        for j, block in enumerate(blocks):
            kind = block.get("type") if isinstance(block, dict) else None
            if kind == "text":
                if not isinstance(block.get("text"), str) or (not block["text"] and not (last and role == "assistant")):
                    return 400, "messages: text content blocks must be non-empty"
            elif kind == "tool_use":
                if role != "assistant":
                    return 400, f"messages.{i}.content.{j}: tool_use blocks are only allowed in assistant messages"
                if not isinstance(block.get("input"), dict):
                    return 400, f"messages.{i}.content.{j}.tool_use.input: Input should be a valid dictionary"
                used.append(block.get("id"))
            elif kind == "tool_result":
                if block.get("tool_use_id") not in open_ids:
                    return 400, (f"messages.{i}.content.{j}: unexpected `tool_use_id` found in `tool_result` "
                                 f"blocks: {block.get('tool_use_id')}. Each `tool_result` block must have a "
                                 "corresponding `tool_use` block in the previous message.")
                answered.append(block["tool_use_id"])
        missing = [x for x in open_ids if x not in answered]
        if missing:
            return 400, (f"messages.{i - 1}: `tool_use` ids were found without `tool_result` blocks immediately "
                         f"after: {', '.join(map(str, missing))}. Each `tool_use` block must have a "
                         "corresponding `tool_result` block in the next message.")
        open_ids = used
    return None


# ----------------------------------------------------------------------------------------------
# Answers.

class _Answer:
    """What to send: either one body or a list of stream events (each sent as one HTTP chunk)."""

    def __init__(self, status=200, content_type="application/json", body=b"", events=None, headers=None):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.events = events
        self.headers = dict(headers or {})


def _json_bytes(value) -> bytes:
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


class _State:
    def __init__(self, strict: bool, verbose: bool, stream_mode: str = "normal"):
        self.lock = threading.Lock()
        self.stream_mode = stream_mode
        self.queue: list[list] = []  # [plan, uses left]
        self.records: list[dict] = []
        self.strict = strict
        self.verbose = verbose
        self.stopping = threading.Event()
        self.ids = itertools.count(1)
        self.connections: set = set()

    def add(self, plans) -> int:
        plans = plans if isinstance(plans, list) else [plans]
        checked = [check_reply(s) for s in plans]
        with self.lock:
            for plan in checked:
                self.queue.append([plan, plan.get("repeat", 1)])
            return len(self.queue)

    def take(self, text: str) -> dict | None:
        with self.lock:
            for i, entry in enumerate(self.queue):
                needle = entry[0].get("match")
                if needle is None or needle in text:
                    entry[1] -= 1
                    if entry[1] == 0:
                        del self.queue[i]
                    return entry[0]
        return None

    def pending(self) -> int:
        with self.lock:
            return sum(uses for _, uses in self.queue)

    def record(self, entry: dict) -> None:
        with self.lock:
            self.records.append(entry)

    def recorded(self) -> list[dict]:
        with self.lock:
            return copy.deepcopy(self.records)

    def reset(self) -> None:
        with self.lock:
            self.queue.clear()
            self.records.clear()

    def next_id(self) -> int:
        return next(self.ids)


def _usage(plan: dict, body, completion_parts) -> dict:
    given = dict(plan.get("usage") or {})
    prompt = given.pop("prompt_tokens", given.pop("input_tokens", None))
    completion = given.pop("completion_tokens", given.pop("output_tokens", None))
    if prompt is None:
        prompt = _tokens([body.get("system"), body.get("messages"), body.get("tools")])
    if completion is None:
        completion = sum(_tokens(p) for p in completion_parts if p) or 1
    total = given.pop("total_tokens", prompt + completion)
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": total, **given}


def _reply_parts(plan: dict, text: str):
    """Content, reasoning, tool calls [(id, name, arguments string)] and finish reason of a reply."""
    calls = []
    for call in plan.get("tool_calls", []):
        args = call["arguments_raw"] if "arguments_raw" in call else json.dumps(
            call.get("arguments", {}), ensure_ascii=False)
        calls.append((call.get("id"), call["name"], args))
    if "content" in plan:
        content = plan["content"]
    else:
        content = None if calls else f"echo: {text}"
    finish = plan.get("finish_reason", "tool_calls" if calls else "stop")
    return content, plan.get("reasoning_content"), calls, finish


def _error_answer(api: str, status: int, error: dict | None, model: str, request_id: str, headers=None) -> _Answer:
    error = dict(error or {})
    if api == "anthropic":
        _, _, message = _OPENAI_ERRORS.get(status, ("api_error", None, "Error."))
        headers = {"request-id": request_id, **(headers or {})}
        body = {"type": "error",
                "error": {"type": _ANTHROPIC_ERROR_TYPES.get(status, "api_error"),
                          "message": message.replace("{model}", model)},
                "request_id": request_id}
        body["error"].update(error)
    else:
        kind, code, message = _OPENAI_ERRORS.get(status, ("server_error", None, "Error."))
        body = {"error": {"message": message.replace("{model}", model), "type": kind, "param": None, "code": code}}
        body["error"].update(error)
    return _Answer(status, "application/json", _json_bytes(body), headers=headers)


def openai_answer(plan: dict, body: dict, text: str, state: _State) -> _Answer:
    model = body.get("model", "fake-model")
    serial = state.next_id()
    content, reasoning, calls, finish = _reply_parts(plan, text)
    tool_calls = [{"id": cid or f"call_fake_{serial}_{i}", "type": "function",
                   "function": {"name": name, "arguments": args}}
                  for i, (cid, name, args) in enumerate(calls)]
    usage = _usage(plan, body, [content, reasoning] + [a for _, _, a in calls])
    completion_id = f"chatcmpl-fake{serial}"
    created = int(time.time())
    headers = {"x-request-id": f"req_fake{serial}", **plan.get("headers", {})}

    if not body.get("stream") or state.stream_mode == "ignore":
        message = {"role": "assistant", "content": content, "refusal": None}
        if reasoning is not None:
            message["reasoning_content"] = reasoning
        if tool_calls:
            message["tool_calls"] = tool_calls
        reply = {"id": completion_id, "object": "chat.completion", "created": created, "model": model,
                 "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None}],
                 "usage": usage, "system_fingerprint": "fp_fake"}
        return _Answer(200, "application/json", _json_bytes(reply), headers=headers)

    with_usage = bool((body.get("stream_options") or {}).get("include_usage"))
    base = {"id": completion_id, "object": "chat.completion.chunk", "created": created, "model": model,
            "system_fingerprint": "fp_fake"}
    chunks = []

    def chunk(delta, finish_reason=None):
        item = dict(base, choices=[{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}])
        if with_usage:
            item["usage"] = None
        chunks.append(item)

    parts = plan.get("pieces", 3)
    chunk({"role": "assistant", "content": "" if content is not None else None, "refusal": None})
    for piece in _pieces(reasoning or "", parts):
        chunk({"reasoning_content": piece})
    for piece in _pieces(content or "", parts):
        chunk({"content": piece})

    def opening(i, call):
        return {"tool_calls": [{"index": i, "id": call["id"], "type": "function",
                                "function": {"name": call["function"]["name"], "arguments": ""}}]}

    if plan.get("interleave"):
        # Every call opens, then their argument fragments take turns.
        for i, call in enumerate(tool_calls):
            chunk(opening(i, call))
        queues = [_pieces(call["function"]["arguments"], parts) for call in tool_calls]
        while any(queues):
            for i, queue in enumerate(queues):
                if queue:
                    chunk({"tool_calls": [{"index": i, "function": {"arguments": queue.pop(0)}}]})
    else:
        for i, call in enumerate(tool_calls):
            chunk(opening(i, call))
            for piece in _pieces(call["function"]["arguments"], parts):
                chunk({"tool_calls": [{"index": i, "function": {"arguments": piece}}]})
    chunk({}, finish)
    if with_usage:
        chunks.append(dict(base, choices=[], usage=usage))
    events = [b"data: " + _json_bytes(c) + b"\n\n" for c in chunks] + [b"data: [DONE]\n\n"]
    return _Answer(200, "text/event-stream; charset=utf-8", events=events,
                   headers={"Cache-Control": "no-cache", **headers})


def anthropic_answer(plan: dict, body: dict, text: str, state: _State) -> _Answer:
    model = body.get("model", "fake-model")
    serial = state.next_id()
    content, reasoning, calls, finish = _reply_parts(plan, text)
    blocks = []
    raw_input = {}  # block index -> arguments text, streamed as input_json_delta fragments
    if reasoning is not None:
        blocks.append({"type": "thinking", "thinking": reasoning, "signature": f"fake-signature-{serial}"})
    if content:
        blocks.append({"type": "text", "text": content})
    for i, (cid, name, args) in enumerate(calls):
        try:
            arguments = json.loads(args) if args else {}
        except ValueError:
            arguments = args  # a malformed input, handed over as the text it is
        raw_input[len(blocks)] = args
        blocks.append({"type": "tool_use", "id": cid or f"toolu_fake_{serial}_{i}", "name": name, "input": arguments})
    usage = _usage(plan, body, [content, reasoning] + [a for _, _, a in calls])
    extra_usage = {k: v for k, v in usage.items() if k not in ("prompt_tokens", "completion_tokens", "total_tokens")}
    anthropic_usage = {"input_tokens": usage["prompt_tokens"], "output_tokens": usage["completion_tokens"],
                       **extra_usage}
    stop_reason = _ANTHROPIC_STOP.get(finish, finish)
    message_id = f"msg_fake{serial}"
    headers = {"request-id": f"req_fake{serial}", **plan.get("headers", {})}

    if not body.get("stream") or state.stream_mode == "ignore":
        reply = {"id": message_id, "type": "message", "role": "assistant", "model": model, "content": blocks,
                 "stop_reason": stop_reason, "stop_sequence": None, "usage": anthropic_usage}
        return _Answer(200, "application/json", _json_bytes(reply), headers=headers)

    events = []
    parts = plan.get("pieces", 3)

    def event(name, data):
        events.append(f"event: {name}\n".encode() + b"data: " + _json_bytes(dict(type=name, **data)) + b"\n\n")

    event("message_start", {"message": {"id": message_id, "type": "message", "role": "assistant", "model": model,
                                        "content": [], "stop_reason": None, "stop_sequence": None,
                                        "usage": dict(anthropic_usage, output_tokens=1)}})
    event("ping", {})
    for index, block in enumerate(blocks):
        if block["type"] == "thinking":
            event("content_block_start", {"index": index, "content_block": {"type": "thinking", "thinking": ""}})
            for piece in _pieces(block["thinking"], parts):
                event("content_block_delta", {"index": index, "delta": {"type": "thinking_delta", "thinking": piece}})
            event("content_block_delta", {"index": index,
                                          "delta": {"type": "signature_delta", "signature": block["signature"]}})
        elif block["type"] == "text":
            event("content_block_start", {"index": index, "content_block": {"type": "text", "text": ""}})
            for piece in _pieces(block["text"], parts):
                event("content_block_delta", {"index": index, "delta": {"type": "text_delta", "text": piece}})
        else:
            event("content_block_start", {"index": index, "content_block": {
                "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}})
            for piece in _pieces(raw_input[index], parts):
                event("content_block_delta", {"index": index,
                                              "delta": {"type": "input_json_delta", "partial_json": piece}})
        event("content_block_stop", {"index": index})
    event("message_delta", {"delta": {"stop_reason": stop_reason, "stop_sequence": None},
                            "usage": {"output_tokens": anthropic_usage["output_tokens"]}})
    event("message_stop", {})
    return _Answer(200, "text/event-stream; charset=utf-8", events=events,
                   headers={"Cache-Control": "no-cache", **headers})


# ----------------------------------------------------------------------------------------------
# HTTP.

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As the model servers people run do (uvicorn, vLLM): each fragment goes out when written.
    disable_nagle_algorithm = True
    server_version = "fake-llm/1"
    sys_version = ""
    timeout = 120  # idle keep-alive connections give up after this

    @property
    def state(self) -> _State:
        return self.server.state

    def setup(self):
        super().setup()
        with self.state.lock:
            self.state.connections.add(self.connection)

    def finish(self):
        with self.state.lock:
            self.state.connections.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, TimeoutError):
            pass  # the client went away; nothing to tell anyone

    def log_message(self, format, *args):
        if self.state.verbose:
            sys.stderr.write("fake_llm: %s %s\n" % (self.address_string(), format % args))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = lambda self: self._dispatch()

    # -- plumbing

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, answer: _Answer, drop=False) -> None:
        """Write an answer; with drop set, cut the connection part-way as asked."""
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        if answer.events is None:
            self.send_header("Content-Length", str(len(answer.body)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        for name, value in answer.headers.items():
            self.send_header(name, str(value))
        self.end_headers()
        if drop == "after_headers":
            return self._cut()
        if answer.events is None:
            if drop == "mid_body":
                self.wfile.write(answer.body[:len(answer.body) // 2])
                return self._cut()
            self.wfile.write(answer.body)
            return
        events = answer.events[:max(1, len(answer.events) // 2)] if drop == "mid_body" else answer.events
        for i, data in enumerate(events):
            if i and self._chunk_delay and self.state.stopping.wait(self._chunk_delay):
                return self._cut()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        if drop == "mid_body":
            return self._cut()
        self.wfile.write(b"0\r\n\r\n")

    def _cut(self) -> None:
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _json(self, status: int, value) -> None:
        self._send(_Answer(status, "application/json", _json_bytes(value)))

    # -- routing

    def _dispatch(self) -> None:
        self._chunk_delay = 0
        try:
            path = urllib.parse.urlsplit(self.path).path
            raw = self._read_body()
            if path.startswith("/_control/"):
                return self._control(path, raw)
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            headers = {}
            for name, value in self.headers.items():
                name = name.lower()
                headers[name] = f"{headers[name]}, {value}" if name in headers else value
            self.state.record({"method": self.command, "path": self.path, "headers": headers, "body": body})
            if self.command == "POST" and path.endswith("/chat/completions"):
                return self._model_call("openai", headers, body)
            if self.command == "POST" and path.endswith("/messages"):
                return self._model_call("anthropic", headers, body)
            if self.command == "GET" and path.endswith("/models"):
                return self._json(200, {"object": "list", "data": [
                    {"id": "fake-model", "object": "model", "created": 0, "owned_by": "fake"}]})
            self._json(404, {"error": {"message": f"Unknown request URL: {self.command} {path}.",
                                       "type": "invalid_request_error", "param": None, "code": "unknown_url"}})
        except (ConnectionError, TimeoutError):
            self.close_connection = True
        except Exception as exc:  # a fault in the fake itself: say so loudly, to stderr and the client
            traceback.print_exc()
            self.close_connection = True
            try:
                self._json(500, {"error": {"message": f"fake_llm internal error: {exc!r}", "type": "fake_llm_bug"}})
            except OSError:
                pass

    def _control(self, path: str, raw: bytes) -> None:
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            return self._json(400, {"error": "body is not JSON"})
        if self.command == "POST" and path == "/_control/script":
            try:
                self.state.add(body if body is not None else [])
            except ScriptError as exc:
                return self._json(400, {"error": str(exc)})
            added = len(body) if isinstance(body, list) else 1
            return self._json(200, {"queued": added, "pending": self.state.pending()})
        if self.command == "POST" and path == "/_control/reset":
            self.state.reset()
            return self._json(200, {"ok": True})
        if self.command == "GET" and path == "/_control/requests":
            return self._json(200, self.state.recorded())
        if self.command == "GET" and path == "/_control/health":
            return self._json(200, {"status": "ok", "pending": self.state.pending(),
                                    "requests": len(self.state.recorded())})
        if self.command == "POST" and path == "/_control/config":
            if (not isinstance(body, dict) or not isinstance(body.get("strict", False), bool)
                    or body.get("stream", "normal") not in _STREAM_MODES or not ({"strict", "stream"} & set(body))):
                return self._json(400, {"error": "expected {\"strict\": true|false, \"stream\": "
                                                 "\"normal\"|\"ignore\"|\"refuse\"}"})
            if "strict" in body:
                self.state.strict = body["strict"]
            if "stream" in body:
                self.state.stream_mode = body["stream"]
            return self._json(200, {"strict": self.state.strict, "stream": self.state.stream_mode})
        self._json(404, {"error": f"unknown control request {self.command} {path}"})

    def _model_call(self, api: str, headers: dict, body) -> None:
        model = body.get("model", "fake-model") if isinstance(body, dict) else "fake-model"
        request_id = f"req_fake{self.state.next_id()}"
        if self.state.strict or not isinstance(body, dict):
            if api == "openai":
                problem = openai_request_problem(body)
                if problem:
                    return self._send(_error_answer(api, 400, {"message": problem}, model, request_id))
            else:
                found = anthropic_request_problem(headers, body)
                if found:
                    return self._send(_error_answer(api, found[0], {"message": found[1]}, model, request_id))
        if self.state.stream_mode == "refuse" and isinstance(body, dict) and body.get("stream"):
            # Refused before any scripted reply is used: the unstreamed retry gets it.
            return self._send(_error_answer(api, 400, {"message": "stream is not supported by this server",
                                                       "param": "stream"} if api == "openai" else
                                            {"message": "stream: streaming is not supported by this server"},
                                            model, request_id))
        text = last_user_text(body)
        plan = self.state.take(text) or {}
        if plan.get("delay") and self.state.stopping.wait(plan["delay"]):
            return self._cut()
        drop = plan.get("drop", False)
        if drop is True:
            return self._cut()
        self._chunk_delay = plan.get("chunk_delay", 0)
        if "raw_body" in plan:
            answer = _Answer(plan.get("status", 200), plan.get("content_type", "text/plain; charset=utf-8"),
                             plan["raw_body"].encode("utf-8"), headers=plan.get("headers"))
        elif "error" in plan or plan.get("status", 200) >= 400:
            answer = _error_answer(api, plan.get("status", 500), plan.get("error"), model, request_id,
                                   headers=plan.get("headers"))
        elif api == "openai":
            answer = openai_answer(plan, body, text, self.state)
        else:
            answer = anthropic_answer(plan, body, text, self.state)
        if "status" in plan and "raw_body" not in plan:
            answer.status = plan["status"]
        self._send(answer, drop)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class FakeLLM:
    """The fake service, run in-process on a background thread.

    >>> with FakeLLM() as llm:
    ...     llm.script([{"content": "hi"}])
    ...     # point the code under test at llm.url + "/v1"
    """

    def __init__(self, port: int = 0, script=None, strict: bool = True, verbose: bool = False,
                 stream_mode: str = "normal"):
        if stream_mode not in _STREAM_MODES:
            raise ValueError(f"stream_mode must be one of {', '.join(_STREAM_MODES)}")
        self._port = port
        self._state = _State(strict, verbose, stream_mode)
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        if script:
            self.script(script)

    def start(self) -> "FakeLLM":
        self._server = _Server((HOST, self._port), _Handler)
        self._server.state = self._state
        self._port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="fake-llm", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._state.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._state.lock:
            connections = list(self._state.connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)
        self._server = None

    def __enter__(self) -> "FakeLLM":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._port

    @property
    def url(self) -> str:
        """Root URL, e.g. http://127.0.0.1:41234 (OpenAI base URL: url + "/v1")."""
        return f"http://{HOST}:{self._port}"

    @property
    def strict(self) -> bool:
        return self._state.strict

    @strict.setter
    def strict(self, value: bool) -> None:
        self._state.strict = bool(value)

    @property
    def stream_mode(self) -> str:
        return self._state.stream_mode

    @stream_mode.setter
    def stream_mode(self, value: str) -> None:
        if value not in _STREAM_MODES:
            raise ValueError(f"stream_mode must be one of {', '.join(_STREAM_MODES)}")
        self._state.stream_mode = value

    def script(self, plans) -> int:
        """Append a scripted reply (or a list of them); returns the number of entries waiting."""
        return self._state.add(plans)

    def reset(self) -> None:
        self._state.reset()

    def requests(self) -> list[dict]:
        """Recorded model requests: [{"method", "path", "headers", "body"}], oldest first."""
        return self._state.recorded()

    def pending(self) -> int:
        """Scripted replies not used yet (a plan with repeat n counts n times)."""
        return self._state.pending()

    def health(self) -> dict:
        return {"status": "ok", "pending": self.pending(), "requests": len(self._state.recorded())}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Scriptable fake language-model service for tests.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--script", metavar="FILE", help="JSON list of scripted replies to queue at start")
    parser.add_argument("--no-stdin-watch", action="store_true", help="keep running when stdin closes")
    parser.add_argument("--lenient", action="store_true", help="accept requests a real service would reject")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    parser.add_argument("--stream-mode", choices=_STREAM_MODES, default="normal",
                        help="how \"stream\": true is treated (normal, ignore, refuse)")
    args = parser.parse_args(argv)

    llm = FakeLLM(port=args.port, strict=not args.lenient, verbose=args.verbose, stream_mode=args.stream_mode)
    if args.script:
        try:
            with open(args.script, encoding="utf-8") as f:
                llm.script(json.load(f))
        except (OSError, ValueError) as exc:
            print(f"fake_llm: cannot load {args.script}: {exc}", file=sys.stderr)
            return 2
    llm.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {llm.port}", flush=True)
    try:
        wait_for_parent(watch_stdin=not args.no_stdin_watch)
    finally:
        llm.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
