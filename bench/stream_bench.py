#!/usr/bin/python3
"""What streaming the model's answers costs the gateway and how soon the text shows.

Starts `build/tavrel gateway` with a private HOME against the fake model service (run in this
process), with one window that said hello with the stream capability and one desktop window.

* Latency: a reply of --pieces fragments sent --gap seconds apart; for each fragment, the time from
  the fake writing it to the streaming window receiving its "message_delta" frame (median, 95th
  percentile and worst).
* CPU: --turns turns of a --tokens-token reply sent as that many fragments (--chunk-delay apart;
  0 sends them as fast as the fake can), with the service answering plain bodies, streamed with no
  window asking for text, and streamed to a window that did; the gateway's CPU time per turn (from
  the scheduler's account of its threads in /proc) for each, and the difference to the plain one.
* Idle RSS: the gateway's resident set after --idle seconds with no window open, for this program
  and, with --compare BIN, for another build.

    /usr/bin/python3 bench/stream_bench.py [--turns 10] [--tokens 2000] [--compare other/tavrel]
"""

import argparse
import asyncio
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
import fake_llm  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")

# When the fake wrote each answer fragment (monotonic clock of this process).
written: list[float] = []


def record_writes():
    original = fake_llm._Handler._send

    def send(self, answer, drop=False):
        if answer.events is not None:
            wfile = self.wfile

            class Recorder:
                def write(self, data):
                    if b'"content": "' in data and b'"content": ""' not in data:
                        written.append(time.monotonic())
                    return wfile.write(data)

                def flush(self):
                    return wfile.flush()

            self.wfile = Recorder()
            try:
                return original(self, answer, drop)
            finally:
                self.wfile = wfile
        return original(self, answer, drop)

    fake_llm._Handler._send = send


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid: int) -> float:
    """CPU time of the process's threads to the nanosecond (the scheduler's own account), or from
    the clock ticks of /proc/PID/stat where that is not offered. (A thread that has ended is
    counted in neither; the gateway's threads live as long as it does.)"""
    total = 0
    try:
        for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (OSError, IndexError, ValueError):
                pass
        if total:
            return total / 1e9
    except OSError:
        pass
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


class Gateway:
    def __init__(self, binary, llm_url):
        self.home = tempfile.TemporaryDirectory(prefix="stream-bench-")
        home = pathlib.Path(self.home.name)
        self.port = free_port()
        (home / ".tavrel").mkdir()
        (home / ".tavrel" / "config.json").write_text(json.dumps(
            {"channels": {"web": {"port": self.port}, "weixin": {"enabled": False}}}))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_")}
        env.update({"HOME": str(home), "TAVREL_CLOUD_API_BASE": llm_url,
                    "TAVREL_RESOURCES_DIR": str(home / "resources"),
                    "TAVREL_RESOURCES_BASE_URL": "http://127.0.0.1:9/resources",
                    "TAVREL_TTS_URL": "ws://127.0.0.1:9/tts", "TAVREL_RELAY_URL": "ws://127.0.0.1:9/ws"})
        self.proc = subprocess.Popen([str(binary), "gateway"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise SystemExit("the gateway did not start")
                time.sleep(0.05)
        self.url = f"ws://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(timeout=20)
        self.home.cleanup()


async def connect(url, hello):
    ws = await websockets.connect(url, max_size=None, ping_interval=None)
    while json.loads(await ws.recv())["type"] != "connected":
        pass
    if hello:
        await ws.send(json.dumps({"type": "hello", "capabilities": ["stream"]}))
    await ws.send('{"type": "ping"}')
    while json.loads(await ws.recv())["type"] != "pong":
        pass
    return ws


async def until_message(ws, arrivals=None):
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), 120))
        if frame["type"] == "message_delta" and arrivals is not None:
            arrivals.append(time.monotonic())
        if frame["type"] == "message":
            return frame


async def turns(url, llm, plan, count, hello=True):
    stream = await connect(url, hello)
    desktop = await connect(url, False)
    await desktop.send(json.dumps({"type": "auth", "token": "tok"}))
    arrivals = []
    for i in range(count):
        llm.script([plan])
        await desktop.send(json.dumps({"type": "message", "content": f"turn {i}"}))
        await asyncio.gather(until_message(stream, arrivals), until_message(desktop))
    await stream.close()
    await desktop.close()
    return arrivals


async def cpu_per_turn(gw, llm, plan, phases, count):
    """The gateway's CPU time from a message to its answer, per phase, in ms. The phases take turns
    in one conversation, so the history each turn carries grows alike for all of them; the window
    says hello before each turn, asking for text or not."""
    stream = await connect(gw.url, False)
    desktop = await connect(gw.url, False)
    await desktop.send(json.dumps({"type": "auth", "token": "tok"}))
    spent = {name: 0.0 for name, _, _ in phases}
    for i in range(count + 1):  # the first round warms up
        for name, mode, hello in phases:
            llm.stream_mode = mode
            llm.script([plan])
            await stream.send(json.dumps({"type": "hello", "capabilities": ["stream"] if hello else []}))
            await stream.send('{"type": "ping"}')
            while json.loads(await stream.recv())["type"] != "pong":
                pass
            before = cpu_seconds(gw.proc.pid)
            await desktop.send(json.dumps({"type": "message", "content": f"turn {i}"}))
            await asyncio.gather(until_message(stream), until_message(desktop))
            if i:
                spent[name] += cpu_seconds(gw.proc.pid) - before
    await stream.close()
    await desktop.close()
    return {name: total / count * 1000 for name, total in spent.items()}


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pieces", type=int, default=40)
    ap.add_argument("--gap", type=float, default=0.05)
    ap.add_argument("--turns", type=int, default=10)
    ap.add_argument("--tokens", type=int, default=2000)
    ap.add_argument("--chunk-delay", type=float, default=0.001)
    ap.add_argument("--idle", type=float, default=5)
    ap.add_argument("--compare", type=pathlib.Path)
    args = ap.parse_args()

    record_writes()
    with fake_llm.FakeLLM(strict=False) as llm:
        gw = Gateway(BIN, llm.url)
        try:
            time.sleep(args.idle)
            print(f"idle RSS (this build)      {rss_kib(gw.proc.pid) / 1024:7.2f} MiB")

            # Latency of each fragment, apart enough not to be joined.
            written.clear()
            plan = {"content": "word " * args.pieces, "pieces": args.pieces, "chunk_delay": args.gap}
            arrivals = asyncio.run(turns(gw.url, llm, plan, 1))
            if len(arrivals) == len(written):
                lat = [(a - w) * 1000 for a, w in zip(arrivals, written)]
                print(f"first delta after the fake wrote it: {lat[0]:6.2f} ms; over {len(lat)} deltas "
                      f"median {statistics.median(lat):.2f} ms, p95 {percentile(lat, 95):.2f} ms, "
                      f"worst {max(lat):.2f} ms")
            else:
                print(f"deltas were joined: {len(written)} fragments written, {len(arrivals)} frames")

            # CPU per turn of a long answer, streamed and unstreamed.
            text = "tok " * args.tokens  # about one token per fragment
            plan = {"content": text, "pieces": args.tokens, "chunk_delay": args.chunk_delay}
            phases = (("unstreamed", "ignore", True), ("streamed, no window asks", "normal", False),
                      ("streamed to a window", "normal", True))
            figures = asyncio.run(cpu_per_turn(gw, llm, plan, phases, args.turns))
            base = figures["unstreamed"]
            print(f"gateway CPU per {args.tokens}-token turn ({args.tokens} fragments {args.chunk_delay * 1000:g} ms "
                  f"apart; averaged over {args.turns} turns):")
            for name, ms in figures.items():
                print(f"  {name:26s} {ms:7.2f} ms" + ("" if name == "unstreamed" else f"  ({ms - base:+.2f} ms)"))
        finally:
            gw.stop()
        if args.compare:
            other = Gateway(args.compare, llm.url)
            try:
                time.sleep(args.idle)
                print(f"idle RSS ({args.compare}) {rss_kib(other.proc.pid) / 1024:7.2f} MiB")
            finally:
                other.stop()


if __name__ == "__main__":
    main()
