#!/usr/bin/env python3
"""A small MCP server on standard input and output, for tests of the MCP client.

One JSON-RPC message per line. Tools: "echo" {text} -> text; "add_tool" registers "late" and sends
notifications/tools/list_changed; "sleep" {seconds} answers after that long (a cancellation ends it
early); "crash" exits at once; "fail" answers with isError; "picture" returns a PNG; "data" returns
structured content only. tools/list pages two tools at a time through nextCursor.

Misbehaviour for the containment tests:
  --hang-init     never answers initialize
  --garbage       writes lines that are not JSON-RPC on stdout before every answer
  --flood-stderr  writes many lines to standard error at start
  --huge          answers initialize with one line larger than the client's message bound
  --version V     answers initialize with protocol version V

--record FILE appends every message received (one JSON line each) and "pid <n>" at start.
"""

import argparse
import base64
import json
import os
import sys
import threading
import time

PNG = base64.b64encode(base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")).decode()

args = None
lock = threading.Lock()
tools = [
    {"name": "echo", "description": "Echoes text.", "inputSchema": {
        "type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"],
        "$schema": "http://json-schema.org/draft-07/schema#", "additionalProperties": False}},
    {"name": "add_tool", "description": "Adds a tool.", "inputSchema": {"type": "object"}},
    {"name": "sleep", "description": "Sleeps.", "inputSchema": {
        "type": "object", "properties": {"seconds": {"type": "number"}}}},
    {"name": "crash", "description": "Exits.", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "fail", "description": "Fails.", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "picture", "description": "A picture.", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "data", "description": "Structured.", "inputSchema": {
        "anyOf": [{"type": "object", "properties": {"x": {"type": "integer"}}},
                  {"type": "object", "properties": {"y": {"type": "string"}}}]}},
]
cancelled = set()


def record(entry):
    if args.record:
        with open(args.record, "a") as f:
            f.write((entry if isinstance(entry, str) else json.dumps(entry)) + "\n")


def send(message):
    with lock:
        if args.garbage:
            sys.stdout.write("this is not json\n{\"jsonrpc\": broken\n")
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def result(id_, value):
    send({"jsonrpc": "2.0", "id": id_, "result": value})


def text(t, error=False):
    out = {"content": [{"type": "text", "text": t}]}
    if error:
        out["isError"] = True
    return out


def sleeper(id_, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if id_ in cancelled:
            record({"event": "stopped", "id": id_})
            return
        time.sleep(0.02)
    result(id_, text(f"slept {seconds}"))


def call(id_, params):
    name = params.get("name")
    a = params.get("arguments") or {}
    if name == "echo":
        result(id_, text("echo: " + str(a.get("text"))))
    elif name == "add_tool":
        if not any(t["name"] == "late" for t in tools):
            tools.append({"name": "late", "description": "Came later.", "inputSchema": {"type": "object"}})
        result(id_, text("added"))
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
    elif name == "late":
        result(id_, text("late tool ran"))
    elif name == "sleep":
        threading.Thread(target=sleeper, args=(id_, float(a.get("seconds", 1))), daemon=True).start()
    elif name == "crash":
        os._exit(3)
    elif name == "fail":
        result(id_, text("it broke", error=True))
    elif name == "picture":
        result(id_, {"content": [{"type": "text", "text": "a picture:"},
                                 {"type": "image", "data": PNG, "mimeType": "image/png"}]})
    elif name == "data":
        result(id_, {"content": [], "structuredContent": {"x": a.get("x"), "ok": True}})
    else:
        send({"jsonrpc": "2.0", "id": id_, "error": {"code": -32602, "message": f"Unknown tool: {name}"}})


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--record")
    p.add_argument("--hang-init", action="store_true")
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--flood-stderr", action="store_true")
    p.add_argument("--huge", action="store_true")
    p.add_argument("--version", default=None)
    args = p.parse_args()
    record(f"pid {os.getpid()}")
    if args.flood_stderr:
        for i in range(20000):
            sys.stderr.write(f"noise line {i}\n")
        sys.stderr.flush()
    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        record(msg)
        method, id_ = msg.get("method"), msg.get("id")
        if method == "initialize":
            if args.hang_init:
                continue
            if args.huge:
                sys.stdout.write('{"jsonrpc": "2.0", "id": %d, "result": {"pad": "%s"' % (id_, "x" * (9 << 20)))
                sys.stdout.flush()
                continue
            version = args.version or msg["params"]["protocolVersion"]
            result(id_, {"protocolVersion": version, "capabilities": {"tools": {"listChanged": True}},
                         "serverInfo": {"name": "fake", "version": "1"}})
        elif method == "tools/list":
            start = int((msg.get("params") or {}).get("cursor") or 0)
            page = {"tools": tools[start:start + 2]}
            if start + 2 < len(tools):
                page["nextCursor"] = str(start + 2)
            result(id_, page)
        elif method == "tools/call":
            call(id_, msg.get("params") or {})
        elif method == "notifications/cancelled":
            cancelled.add((msg.get("params") or {}).get("requestId"))
        elif method == "ping":
            result(id_, {})


if __name__ == "__main__":
    main()
