#!/usr/bin/python3
"""Memory of member runtimes: 20 desktop windows, each with the agent of one team member.

Starts `build/tavrel gateway` with a private HOME on a free port, creates one member, and reads the
gateway's resident memory (VmRSS) three times: idle, with the windows open, and after each window
asked for the member's history (which starts that window's own agent loop for the member). Prints
the memory added per window and per member runtime.

    /usr/bin/python3 bench/team_load.py [--windows 20]
"""

import argparse
import asyncio
import json
import os
import pathlib
import socket
import subprocess
import tempfile
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


async def expect(ws, type_: str) -> dict:
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if frame.get("type") == type_:
            return frame


async def settle(pid: int) -> int:
    await asyncio.sleep(1.5)
    return rss_kb(pid)


async def measure(url: str, pid: int, windows: int) -> dict:
    first = await websockets.connect(url, max_size=None, ping_interval=None)
    await expect(first, "connected")
    await first.send(json.dumps({"type": "team_create_member", "nickname": "Ann", "identity": "bench member"}))
    member = (await expect(first, "team_member_created"))["member"]["id"]
    # One window with a runtime first, so one-time costs (code pages, configuration) are not counted.
    await first.send(json.dumps({"type": "team_member_history", "member_id": member}))
    await expect(first, "team_member_history")
    idle = await settle(pid)

    opened = []
    for _ in range(windows):
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        await expect(ws, "connected")
        opened.append(ws)
    with_windows = await settle(pid)

    for ws in opened:
        await ws.send(json.dumps({"type": "team_member_history", "member_id": member}))
        await expect(ws, "team_member_history")
    with_runtimes = await settle(pid)

    for ws in opened:
        await ws.close()
    await first.close()
    after_close = await settle(pid)
    return {"idle": idle, "windows": with_windows, "runtimes": with_runtimes, "closed": after_close}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavrel-team-load-") as tmp:
        home = pathlib.Path(tmp)
        port = free_port()
        (home / ".tavrel").mkdir()
        (home / ".tavrel" / "config.json").write_text(
            json.dumps({"channels": {"web": {"port": port}, "weixin": {"enabled": False}}}))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
        env.update({"HOME": str(home), "TAVREL_RESOURCES_DIR": str(home / "resources"),
                    "TAVREL_RESOURCES_BASE_URL": "http://127.0.0.1:9/resources",
                    "TAVREL_CLOUD_API_BASE": "http://127.0.0.1:9", "TAVREL_RELAY_URL": "ws://127.0.0.1:9/ws"})
        log = open(home / "gateway.log", "w")
        proc = subprocess.Popen([str(BIN), "gateway"], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.time() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise SystemExit("gateway did not start")
                    time.sleep(0.05)
            r = asyncio.run(measure(f"ws://127.0.0.1:{port}", proc.pid, args.windows))
        finally:
            proc.send_signal(2)
            proc.wait(timeout=20)
            log.close()
    n = args.windows
    print(f"RSS idle (one window with a runtime): {r['idle']} kB")
    print(f"+{n} windows: {r['windows']} kB ({(r['windows'] - r['idle']) / n:.0f} kB per window)")
    print(f"+{n} member runtimes: {r['runtimes']} kB ({(r['runtimes'] - r['windows']) / n:.0f} kB per runtime)")
    print(f"per window with a member runtime: {(r['runtimes'] - r['idle']) / n / 1024:.2f} MB")
    print(f"after closing them all: {r['closed']} kB")


if __name__ == "__main__":
    main()
