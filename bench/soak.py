#!/usr/bin/python3
"""What the gateway holds after use: desktop turns with tool calls against a local fake model,
the resident set measured along the way, each figure beside its floor in the same run.

    /usr/bin/python3 bench/soak.py [--turns 1000] [--python] [--trim] [--env NAME=VALUE]

Starts `build/tavrel gateway` with a private HOME on a free port and the model service at a fake
on 127.0.0.1 (tests/fakes/fake_llm.py). Every turn is one desktop message: the model asks for a
`list_dir` and a `read_file` and then answers, so each turn makes three model calls, two tool calls
and a session save. With --python the first turn also runs `run_python` once (the interpreter is
then loaded for good), so the figures show its cost.

Printed: the fresh gateway's RSS (its floor: the same gateway's own idle figure is the floor of
every later one), the RSS after the first turn, at checkpoints and after the last turn, with the
anonymous and file-backed parts from /proc/PID/smaps_rollup, and the goal beside the last figure.
--trim (needs gdb) then has the gateway call malloc_trim(0) and measures again: the difference is
freed heap that glibc had kept, as opposed to memory still in use. --env passes allocator settings
such as MALLOC_ARENA_MAX=1 to the gateway, --config settings such as a smaller sessions.cacheBytes.
"""

import argparse
import asyncio
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

from fake_llm import FakeLLM  # noqa: E402

GOAL_AFTER_USE_MB = 14.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid: int) -> dict:
    """RSS and its parts in KiB (smaps_rollup), and the peak (VmHWM)."""
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, _, rest = line.partition(":")
        if rest.strip().endswith("kB"):
            out[name] = int(rest.split()[0])
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(("VmHWM:", "VmRSS:")):
            out[line.split(":")[0]] = int(line.split()[1])
    out["threads"] = len(os.listdir(f"/proc/{pid}/task"))
    maps = pathlib.Path(f"/proc/{pid}/maps").read_text()
    out["libcurl"] = "libcurl" in maps
    out["libpython"] = "libpython" in maps
    return out


def line(label: str, m: dict, floor_kib: int | None = None) -> str:
    text = (f"{label:<28} RSS {m['VmRSS'] / 1024:6.2f} MiB ({m['VmRSS'] * 1024 / 1e6:5.2f} MB)  "
            f"anon {m.get('Anonymous', 0) / 1024:5.2f}  file {(m['Rss'] - m.get('Anonymous', 0)) / 1024:5.2f} MiB  "
            f"{m['threads']} threads")
    if floor_kib is not None:
        text += f"  (floor: fresh gateway {floor_kib / 1024:.2f} MiB)"
    return text


class Gateway:
    def __init__(self, llm_url: str, home: pathlib.Path, extra_env: dict, extra_config: dict):
        self.port = free_port()
        self.home = home
        data = home / ".tavrel"
        data.mkdir(parents=True, exist_ok=True)
        config = {"channels": {"web": {"port": self.port}, "weixin": {"enabled": False}}}
        config.update(extra_config)
        (data / "config.json").write_text(json.dumps(config))
        (home / "workspace-note.txt").write_text("a note the model reads back\n" * 20)
        self.env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "TAVREL_CLOUD_API_BASE": llm_url, "TAVREL_RESOURCES_DIR": str(home / "resources"),
                    "TAVREL_RESOURCES_BASE_URL": "http://127.0.0.1:9/resources",
                    "TAVREL_TTS_URL": "ws://127.0.0.1:9/tts", "TAVREL_RELAY_URL": "ws://127.0.0.1:9/ws"}
        self.env.update(extra_env)
        self.log = open(home / "gateway.log", "wb")
        self.proc = subprocess.Popen([str(BIN), "gateway"], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"the gateway ended early; see {home / 'gateway.log'}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the gateway did not listen")

    def stop(self):
        self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


async def expect(ws, kind: str, timeout: float = 30) -> dict:
    deadline = time.time() + timeout
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.time())))
        if frame.get("type") == kind:
            return frame


def script_turn(llm: FakeLLM, i: int, python: bool) -> None:
    calls = [{"id": f"l{i}", "name": "list_dir", "arguments": {"path": "."}}]
    replies = [{"tool_calls": calls},
               {"tool_calls": [{"id": f"r{i}", "name": "read_file", "arguments": {"path": "workspace-note.txt"}}]}]
    if python:
        replies.append({"tool_calls": [{"id": f"p{i}", "name": "run_python",
                                        "arguments": {"code": "import json\nprint(json.dumps({'sum': sum(range(100))}))"}}]})
    replies.append({"content": f"done {i}"})
    # Only this turn's requests take them: the session's compression (once the conversation is long
    # enough) asks the model too, and gets the fake's echo.
    for reply in replies:
        reply["match"] = f"turn {i}:"
    llm.script(replies)


async def soak(gw: Gateway, llm: FakeLLM, turns: int, python: bool, checkpoints: set, report) -> None:
    async with websockets.connect(f"ws://127.0.0.1:{gw.port}", max_size=None, ping_interval=None, open_timeout=10) as ws:
        await expect(ws, "connected")
        await ws.send(json.dumps({"type": "auth", "token": "tok"}))
        for i in range(1, turns + 1):
            script_turn(llm, i, python and i == 1)
            await ws.send(json.dumps({"type": "message", "content": f"turn {i}: look at my files"}))
            frame = await expect(ws, "message", timeout=60)
            if frame.get("content") != f"done {i}":
                raise SystemExit(f"turn {i} answered {frame!r}")
            if i % 100 == 0 and llm.pending() == 0:
                llm.reset()  # the fake's own record of requests would grow the benchmark, not the gateway
            if i in checkpoints:
                report(i)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--python", action="store_true", help="run run_python once, in the first turn")
    parser.add_argument("--trim", action="store_true", help="at the end, measure again after malloc_trim(0) (gdb)")
    parser.add_argument("--idle", type=float, default=5, help="seconds to let the fresh gateway settle")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the gateway (e.g. MALLOC_ARENA_MAX=1)")
    parser.add_argument("--config", default="{}", help='JSON merged into config.json, e.g. \'{"sessions": {"cacheBytes": 1048576}}\'')
    args = parser.parse_args()
    extra = dict(item.split("=", 1) for item in args.env)
    checkpoints = {1, 10, 100, args.turns} | {n for n in (500, 1000, 5000, 10000, 20000) if n < args.turns}

    with FakeLLM(strict=False) as llm, tempfile.TemporaryDirectory(prefix="tavrel-soak-") as tmp:
        gw = Gateway(llm.url, pathlib.Path(tmp), extra, json.loads(args.config))
        try:
            time.sleep(args.idle)
            fresh = memory(gw.proc.pid)
            print(line("fresh gateway", fresh))
            started = time.time()

            def report(turn: int):
                m = memory(gw.proc.pid)
                label = f"after {turn} turn{'s' if turn > 1 else ''}"
                print(line(label, m, fresh["VmRSS"]) + ("  [interpreter loaded]" if m["libpython"] else ""), flush=True)
                if turn == args.turns:
                    goal = "" if args.python else f"  goal < {GOAL_AFTER_USE_MB:.0f} MB: " + \
                        ("met" if m["VmRSS"] * 1024 / 1e6 < GOAL_AFTER_USE_MB else "not met")
                    print(f"peak RSS (VmHWM)             {m['VmHWM'] / 1024:6.2f} MiB; libcurl "
                          f"{'loaded' if m['libcurl'] else 'not loaded'}{goal}")
                    if args.trim:
                        subprocess.run(["gdb", "-p", str(gw.proc.pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                        print(line("after malloc_trim(0)", memory(gw.proc.pid), fresh["VmRSS"]))

            asyncio.run(soak(gw, llm, args.turns, args.python, checkpoints, report))
            took = time.time() - started
            print(f"{args.turns} turns in {took:.1f} s ({took / args.turns * 1000:.1f} ms a turn, three model calls each)")
        finally:
            gw.stop()
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
