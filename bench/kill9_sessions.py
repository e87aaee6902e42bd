#!/usr/bin/python3
"""Kills the gateway with SIGKILL in the middle of desktop turns and checks what its session file kept.

Each run starts `tavrel gateway` (TAVREL_BIN, default build/tavrel) on one private HOME with the
fake model of tests/fakes/fake_llm.py, opens a desktop window and sends many short turns (every
third one with a tool call, some windows asking for streamed text), and kills the process at a
random moment: before the first turn, between turns, in the middle of a turn's saves. Then the
live session file (~/.tavrel/sessions/main_desktop.jsonl) must parse (every line a JSON object,
the metadata line first) and hold every reply the window had received, with its question; it must
not have been set aside as corrupt; no temporary file of a save may be left beside it. The next
run starts on the same file, so it grows over the runs, and it starts with a long conversation so
that saves append to it and patch its metadata line.

    /usr/bin/python3 bench/kill9_sessions.py [--runs 100] [--seed 1] [--max-delay 1.5]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

from fake_llm import FakeLLM  # noqa: E402

DEAD = "http://127.0.0.1:9"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_file(path: pathlib.Path) -> tuple[list[dict], str | None]:
    """The records of the live file, or the reason it is not a valid one."""
    if not path.exists():
        return [], None
    lines = path.read_bytes().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    records = []
    for i, line in enumerate(lines):
        try:
            value = json.loads(line)
        except ValueError as e:
            return records, f"line {i + 1} is not JSON ({e}): {line[:80]!r}"
        if not isinstance(value, dict):
            return records, f"line {i + 1} is not an object"
        if (i == 0) != (value.get("_type") == "metadata"):
            return records, f"line {i + 1}: the metadata line must come first, and only there"
        records.append(value)
    return records[1:], None


async def drive(url: str, run: int, rng: random.Random, answered: list[tuple[str, str]], stop: threading.Event):
    async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=10) as ws:
        if rng.random() < 0.5:
            await ws.send(json.dumps({"type": "hello", "capabilities": ["stream"]}))
        await ws.send(json.dumps({"type": "auth", "token": "tok"}))
        turn = 0
        while not stop.is_set():
            question = f"question {run}-{turn}"
            await ws.send(json.dumps({"type": "message", "content": question}))
            while True:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if frame.get("type") == "message" and frame.get("content", "").startswith(f"answer {run}-{turn}"):
                    answered.append((question, frame["content"]))
                    break
            turn += 1


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-delay", type=float, default=1.5, help="longest wait before the kill, in seconds")
    parser.add_argument("--turns", type=int, default=40, help="turns scripted per run (more than a run gets through)")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    home = pathlib.Path(tempfile.mkdtemp(prefix="tavrel-kill9-"))
    data = home / ".tavrel"
    sessions = data / "sessions"
    sessions.mkdir(parents=True)
    live = sessions / "main_desktop.jsonl"
    head = {"_type": "metadata", "created_at": "2026-12-01T09:00:00", "updated_at": "2026-12-01T09:00:00",
            "metadata": {}}
    earlier = [{"role": "user" if i % 2 == 0 else "assistant", "content": f"earlier {i}",
                "timestamp": "2026-12-01T09:00:00"} for i in range(2000)]
    live.write_text("\n".join(json.dumps(x) for x in [head, *earlier]) + "\n")

    lost: list[str] = []
    broken: list[str] = []
    answered_total = 0
    kills_before_answer = 0
    start_failures = 0
    started = time.monotonic()
    with FakeLLM(strict=False) as llm:
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
        env.update(HOME=str(home), TAVREL_CLOUD_API_BASE=llm.url, TAVREL_RESOURCES_DIR=str(home / "resources"),
                   TAVREL_RESOURCES_BASE_URL=DEAD + "/resources", TAVREL_TTS_URL="ws://127.0.0.1:9/tts",
                   TAVREL_RELAY_URL="ws://127.0.0.1:9/ws")
        for run in range(args.runs):
            port = free_port()
            (data / "config.json").write_text(json.dumps({"channels": {"web": {"port": port},
                                                                       "weixin": {"enabled": False}}}))
            plans = []
            for turn in range(args.turns):
                q = f"question {run}-{turn}"
                if turn % 3 == 0:
                    plans.append({"match": q, "tool_calls": [{"id": f"c{run}_{turn}", "name": "list_dir",
                                                              "arguments": {"path": "."}}]})
                plans.append({"match": q, "content": f"answer {run}-{turn}"})
            llm.reset()
            llm.script(plans)
            log = open(home / f"gateway-{run % 2}.log", "w")
            proc = subprocess.Popen([str(BIN), "gateway"], stdout=log, stderr=subprocess.STDOUT, env=env)
            up = False
            for _ in range(400):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    up = True
                    break
                except OSError:
                    if proc.poll() is not None:
                        break
                    time.sleep(0.02)
            if not up:
                start_failures += 1
                proc.kill()
                proc.wait()
                log.close()
                broken.append(f"run {run}: the gateway did not start: "
                              + (home / f"gateway-{run % 2}.log").read_text(errors="replace")[-400:])
                continue
            answered: list[tuple[str, str]] = []
            stop = threading.Event()
            delay = rng.uniform(0, args.max_delay)

            def killer():
                time.sleep(delay)
                proc.send_signal(signal.SIGKILL)
                stop.set()

            threading.Thread(target=killer, daemon=True).start()
            try:
                asyncio.run(drive(f"ws://127.0.0.1:{port}", run, rng, answered, stop))
            except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError, EOFError):
                pass  # the kill: the window was waiting for the next answer
            if not answered:
                kills_before_answer += 1
            proc.wait()
            log.close()
            answered_total += len(answered)

            records, problem = check_file(live)
            if problem:
                broken.append(f"run {run}: {problem}")
                live.rename(live.with_name(f"broken-{run}.jsonl"))
                continue
            contents = {r.get("content") for r in records}
            for question, answer in answered:
                if answer not in contents or not any(isinstance(c, str) and c.startswith(question)
                                                     for c in contents):
                    lost.append(f"run {run}: {question!r} / {answer!r}")
            aside = sorted(p.name for p in sessions.iterdir() if ".corrupt-" in p.name)
            leftovers = sorted(p.name for p in sessions.iterdir()
                               if p.is_file() and p.name != live.name and ".corrupt-" not in p.name
                               and not p.name.startswith("broken-"))
            if aside:
                broken.append(f"run {run}: the live file was set aside: {aside}")
                for name in aside:
                    (sessions / name).rename(sessions / f"broken-{run}-{name}")
            if leftovers:
                broken.append(f"run {run}: left beside the live file: {leftovers}")
                for name in leftovers:
                    (sessions / name).unlink()

    records, problem = check_file(live)
    answers = [r.get("content") for r in records if r.get("role") == "assistant"
               and str(r.get("content", "")).startswith("answer ")]
    stored_twice = len(answers) - len(set(answers))
    if stored_twice:
        broken.append(f"{stored_twice} answers stored twice")
    earlier_kept = [r.get("content") for r in records[:2000]] == [m["content"] for m in earlier]
    wall = time.monotonic() - started
    print(f"binary {BIN}")
    print(f"kill -9 runs {args.runs} in {wall:.0f} s; turns answered before the kills {answered_total}; "
          f"kills before the first answer {kills_before_answer}")
    print(f"records lost {len(lost)}; broken or set-aside files {len(broken)}; gateway start failures {start_failures}")
    print(f"live file {live.stat().st_size if live.exists() else 0} bytes, {len(records)} records, "
          f"the 2000 earlier ones intact: {earlier_kept}, answers stored twice: {stored_twice}")
    for line in (lost + broken)[:20]:
        print("FAIL:", line)
    ok = not lost and not broken and earlier_kept
    print("OK" if ok else "FAILED")
    if ok:
        subprocess.run(["rm", "-rf", str(home)])
    else:
        print(f"home kept: {home}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
