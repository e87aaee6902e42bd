#!/usr/bin/python3
"""Load on the desktop channel: 100 windows connect at once and each sends 100 pings.

Starts `build/tavrel gateway` with a private HOME on a free port, opens the connections
concurrently, sends the pings (each window waits for its pong before the next ping), and reports
the answered count, errors, the wall time and the gateway's peak resident memory (VmHWM).

    /usr/bin/python3 bench/desktop_load.py [--connections 100] [--pings 100]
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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


async def window(url: str, pings: int, counts: dict) -> None:
    try:
        async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=20) as ws:
            while json.loads(await ws.recv()).get("type") != "connected":
                pass
            for _ in range(pings):
                await ws.send('{"type": "ping"}')
                while True:
                    frame = json.loads(await asyncio.wait_for(ws.recv(), 20))
                    if frame.get("type") == "pong":
                        counts["pongs"] += 1
                        break
    except Exception as e:  # noqa: BLE001 - every failure is counted and shown
        counts["errors"] += 1
        counts["last_error"] = repr(e)


async def load(url: str, connections: int, pings: int) -> dict:
    counts = {"pongs": 0, "errors": 0, "last_error": ""}
    await asyncio.gather(*(window(url, pings, counts) for _ in range(connections)))
    return counts


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--pings", type=int, default=100)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        data = pathlib.Path(home) / ".tavrel"
        data.mkdir()
        port = free_port()
        (data / "config.json").write_text(json.dumps({"channels": {"web": {"port": port}, "weixin": {"enabled": False}}}))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
        env.update(HOME=home, TAVREL_RESOURCES_DIR=str(pathlib.Path(home) / "resources"),
                   TAVREL_RESOURCES_BASE_URL="http://127.0.0.1:9/resources")
        with open(pathlib.Path(home) / "gateway.log", "w") as log:
            proc = subprocess.Popen([str(BIN), "gateway"], stdout=log, stderr=subprocess.STDOUT, env=env)
            try:
                for _ in range(400):
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                        break
                    except OSError:
                        time.sleep(0.05)
                idle = peak_rss_kb(proc.pid)
                start = time.perf_counter()
                counts = asyncio.run(load(f"ws://127.0.0.1:{port}", args.connections, args.pings))
                wall = time.perf_counter() - start
                peak = peak_rss_kb(proc.pid)
            finally:
                proc.send_signal(2)
                proc.wait(timeout=20)
    expected = args.connections * args.pings
    print(f"connections {args.connections}, pings each {args.pings}")
    print(f"pongs {counts['pongs']}/{expected}, errors {counts['errors']} {counts['last_error']}")
    print(f"wall {wall:.2f} s, {expected / wall:.0f} round trips/s")
    print(f"gateway peak RSS: idle {idle / 1024:.1f} MB, after load {peak / 1024:.1f} MB (goal < 40 MB)")
    return 0 if counts["pongs"] == expected and counts["errors"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
