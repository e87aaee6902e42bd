#!/usr/bin/python3
"""Fuzzes the desktop socket of a running gateway and prints its figures.

Starts `tavrel gateway` (TAVREL_BIN, default build/tavrel) with a private HOME, the fake model of
tests/fakes/fake_llm.py as its model and every outside service pointed at a closed port on
127.0.0.1, then lets N client processes send mutated frames of every type the desktop protocol
has, as fast as they can, for a number of seconds: members replaced by odd values (huge, empty,
wrong type, numbers out of range, lone surrogates, NUL), members dropped or added, frames cut,
bytes flipped, JSON nested too deep, top-level values that are no object, invalid UTF-8 in text
frames and binary frames. Conversation turns ("message" frames) are sent at a bounded rate per
client so that the test is of the socket and its handlers, not of the model's backlog.

Afterwards the gateway must still run, answer a ping and a conversation turn on a new connection,
and stop within its bound on SIGINT. The log's growth per million frames and its longest line show
whether a client can make the log grow without bound. The gateway's sockets are sampled during
the run: a peer other than the loopback address means the fuzz reached the real network.

    /usr/bin/python3 bench/desktop_fuzz.py [--clients 1] [--seconds 180] [--seed 1]

Under the sanitizer build: TAVREL_BIN=build-asan/tavrel with the ASAN_OPTIONS of
scripts/test-sanitizers; the log is then also searched for sanitizer reports.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import pathlib
import random
import re
import signal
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

DEAD = "http://127.0.0.1:9"

# Every frame type of the desktop protocol with members as a window sends them.
TEMPLATES: dict[str, dict] = {
    "auth": {"token": "tok"},
    "logout": {},
    "interrupt": {},
    "hello": {"capabilities": ["stream"]},
    "ping": {},
    "load_more_history": {"before_timestamp": "2026-12-01T09:00:00", "limit": 30},
    "feishu_get_status": {},
    "feishu_bind": {},
    "feishu_cancel_bind": {},
    "feishu_scope_authorize": {"scopes": ["docs:read"]},
    "feishu_unbind": {},
    "set_active_provider": {"provider": {"type": "custom", "api_base": DEAD + "/v1", "model": "m"}},
    "test_custom_model": {"api_base": DEAD + "/v1", "api_key": "k", "model": "m"},
    "permission_response": {"request_id": "r1", "approved": True, "trust_type": "once", "path": "/tmp"},
    "get_permission_mode": {},
    "set_permission_mode": {"mode": "open"},
    "get_trusted_paths": {},
    "add_trusted_path": {"path": "/tmp/fuzz-trusted"},
    "remove_trusted_path": {"path": "/tmp/fuzz-trusted"},
    "pick_directory": {},
    "check_resources": {},
    "resource_download": {"name": "vosk", "cancel": False},
    "resource_delete": {"name": "vosk"},
    "list_skills": {},
    "install_skill": {"skill_name": "s", "download_url": DEAD + "/s.zip"},
    "uninstall_skill": {"skill_name": "s"},
    "tts_toggle": {"enabled": True, "voice": "v"},
    "tts_params_update": {"voice": "v", "rate": "+0%", "volume": "+0%", "pitch": "+0Hz"},
    "stt_start": {},
    "stt_stop": {},
    "team_list_members": {},
    "team_create_member": {"nickname": "n", "identity": "i"},
    "team_member_history": {"member_id": "m1"},
    "team_member_send": {"member_id": "m1", "content": "hi"},
    "weixin_get_qrcode": {},
    "weixin_check_status": {},
    "weixin_get_status": {},
    "weixin_unbind": {},
}
MESSAGE = {"type": "message", "content": "hi", "sender_id": "s", "media": [],
           "target_model": None, "custom_provider": None}
# Members that name a place the gateway connects to: only ever a local address, whatever the mutation.
LOCAL_ONLY = {"api_base", "download_url"}
LOCAL_URLS = [DEAD, DEAD + "/v1", "http://127.0.0.1:1/x", "", "not a url", "http://[::1]:9/", "file:///etc/passwd"]

SURROGATE = "\ud800"  # written raw as \\ud800: no low half follows


def deep(depth: int, open_="[", close="]") -> str:
    return open_ * depth + close * depth


def odd_values(rng: random.Random) -> list:
    """Values a member may be replaced by; strings in RAW are pasted into the text unquoted."""
    return [
        None, True, False, 0, -1, 1, 2**31, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, 10**40, 1.5, -0.0,
        1e308, "", " ", "a" * rng.choice([1, 100, 5000, 70000]), "\u0000", "a\u0000b", "\U0001F600" * 50,
        "\ufeff", "..", "../../../../etc/passwd", "/", "~", "%s%n{}{0}", "\\", "\n" * 20, [], {}, [1, "x"],
        {"type": "x"}, [[[[]]]], {"a": {"b": {"c": {}}}}, "2026-12-01T09:00:00", "9999-99-99", "stream",
        ["stream", "stream"], RAW("1e400"), RAW("-1e400"), RAW("18446744073709551616"),
        RAW("-9223372036854775809"), RAW('"' + SURROGATE.encode("unicode_escape").decode() + '"'),
        RAW('"\\udc00\\ud800"'), RAW(deep(511)), RAW(deep(513)), RAW(deep(3000, '{"a":', "}")[:-1] + "}"),
        RAW("0.0000000000000000000000000000001e-400"), RAW("1" * 400),
    ]


class RAW(str):
    """JSON text put into a frame as it is."""


def encode(value) -> str:
    if isinstance(value, RAW):
        return str(value)
    if isinstance(value, dict):
        return "{" + ", ".join(json.dumps(k) + ": " + encode(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(encode(v) for v in value) + "]"
    return json.dumps(value)


def mutate_members(rng: random.Random, frame: dict) -> dict:
    frame = dict(frame)
    for _ in range(rng.randint(1, 3)):
        keys = [k for k in frame if k != "type"]
        roll = rng.random()
        if keys and roll < 0.55:
            key = rng.choice(keys)
            if key in LOCAL_ONLY:
                # Never a number or a word: "1" or "true" is a host name to curl.
                frame[key] = rng.choice(LOCAL_URLS + [None])
            elif key in ("provider", "custom_provider"):
                frame[key] = {"type": rng.choice(["custom", "", "cloud", 1, None]),
                              "api_base": rng.choice(LOCAL_URLS[:3]),
                              "model": rng.choice(odd_values(rng)[:30] + ["claude-x", "openrouter/x", "gpt-4"])}
            else:
                frame[key] = rng.choice(odd_values(rng))
        elif keys and roll < 0.7:
            frame.pop(rng.choice(keys))
        elif roll < 0.85:
            frame[rng.choice(["extra", "type2", "", "\u0000", "content", "media", "limit"])] = rng.choice(odd_values(rng))
        else:
            frame["type"] = rng.choice([frame.get("type", ""), "PING", "ping ", "", None, 1, [], "x" * 1000,
                                        rng.choice(list(TEMPLATES))])
    return frame


def message_frame(rng: random.Random, i: int) -> str:
    frame = dict(MESSAGE)
    frame["content"] = f"fuzz {i}"
    roll = rng.random()
    if roll < 0.15:
        frame["content"] = "x" * rng.choice([10_000, 1_000_000])
    elif roll < 0.25:
        frame["media"] = [{"type": "image", "filePath": rng.choice(["/nonexistent", "", "/", "\u0000", "a" * 5000])}]
    elif roll < 0.35:
        frame["media"] = [{"type": "image", "data": rng.choice(["aGVsbG8=", "!!!", "", "A" * 10_001]),
                           "filename": rng.choice(["a.png", "../../x.png", "", "a" * 300])}]
    elif roll < 0.45:
        frame["media"] = rng.choice([[1, None, "x", {}], {"type": "image"}, [{"type": "image"}] * 50])
    elif roll < 0.6:
        frame = mutate_members(rng, frame)
        frame["type"] = "message"
    elif roll < 0.7:
        frame["custom_provider"] = {"type": "custom", "api_base": DEAD + "/v1", "model": "m"}
        frame["target_model"] = rng.choice(odd_values(rng)[:25])
    return encode(frame)


def frame_text(rng: random.Random, types: list[str]) -> str | bytes:
    """One fuzzed frame: str for a text frame, bytes for a binary one, ("raw", bytes) for a text
    frame whose payload is not UTF-8."""
    type_ = rng.choice(types)
    frame = {"type": type_, **TEMPLATES[type_]}
    roll = rng.random()
    if roll < 0.45:
        return encode(mutate_members(rng, frame))
    text = encode(frame)
    if roll < 0.55:
        return text[: rng.randrange(len(text))]  # cut
    if roll < 0.62:
        pos = rng.randrange(len(text))
        return text[:pos] + rng.choice(["\u0000", "}", "{", '"', "\\", ",", ":", "\ufffd", "\U0001F600"]) + text[pos:]
    if roll < 0.67:
        return rng.choice(["[]", "1", '"x"', "null", "true", "", " ", "\ufeff" + text, text + "\u0000",
                           text + " garbage", text + text, "{}", '{"type": null}', '{"type": {}}'])
    if roll < 0.70:
        return rng.choice([deep(100_000), deep(100_000, '{"a":', "}")[:-1] + "}", deep(513), deep(512),
                           '{"type": "ping", "x": ' + deep(600) + "}",
                           '{"type": "message", "content": "hi", "media": ' + deep(100_000) + "}"])
    if roll < 0.85:
        return rng.randbytes(rng.choice([0, 1, 16, 320, 3200, 65536]))  # binary (audio) frames
    if roll < 0.88:
        b = bytearray(text.encode())
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return ("raw", bytes(b))
    return encode(mutate_members(rng, frame))


def make_pool(seed: int, size: int, types: list[str]) -> list:
    rng = random.Random(seed)
    return [frame_text(rng, types) for _ in range(size)]


async def drain(ws, counts: dict) -> None:
    try:
        async for frame in ws:
            counts["received"] += 1
            if isinstance(frame, str) and len(frame) < 200_000:
                try:
                    t = json.loads(frame).get("type")
                except Exception:  # noqa: BLE001 - a frame we cannot read is counted as such
                    t = "<unreadable>"
                counts["types"][str(t)] = counts["types"].get(str(t), 0) + 1
    except websockets.ConnectionClosed:
        pass


async def client(url: str, seconds: float, seed: int, message_rate: float, types: list[str]) -> dict:
    pool = make_pool(seed, 6000, types)
    rng = random.Random(seed + 1)
    counts = {"sent": 0, "raw": 0, "binary": 0, "messages": 0, "received": 0, "connections": 0,
              "refused": 0, "types": {}, "bytes": 0, "last_close": ""}
    deadline = time.monotonic() + seconds
    next_message = time.monotonic()
    while time.monotonic() < deadline:
        try:
            ws = await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=10,
                                          close_timeout=2, max_queue=None)
        except Exception as e:  # noqa: BLE001 - the gateway may be busy for a moment
            counts["refused"] += 1
            counts["last_close"] = repr(e)
            await asyncio.sleep(0.05)
            continue
        counts["connections"] += 1
        reader = asyncio.create_task(drain(ws, counts))
        if rng.random() < 0.5:  # logged in: turns reach the model
            try:
                await ws.send('{"type": "auth", "token": "tok"}')
            except websockets.ConnectionClosed:
                continue
        try:
            while time.monotonic() < deadline:
                for _ in range(200):
                    item = pool[rng.randrange(len(pool))]
                    if isinstance(item, tuple):
                        counts["raw"] += 1
                        await ws.write_frame(True, 0x1, item[1])  # a text frame that is not UTF-8
                        counts["bytes"] += len(item[1])
                    else:
                        if isinstance(item, bytes):
                            counts["binary"] += 1
                        await ws.send(item)
                        counts["bytes"] += len(item)
                    counts["sent"] += 1
                now = time.monotonic()
                if message_rate > 0 and now >= next_message:
                    next_message = now + 1.0 / message_rate
                    await ws.send(message_frame(rng, counts["messages"]))
                    counts["messages"] += 1
                    counts["sent"] += 1
                await asyncio.sleep(0)
        except websockets.ConnectionClosed as e:
            counts["last_close"] = f"{e.code} {e.reason}"
        except websockets.InvalidState:
            counts["last_close"] = "closing"  # the gateway closed the connection during a raw write
        finally:
            await ws.close()
            reader.cancel()
            try:
                await reader
            except BaseException:  # noqa: BLE001
                pass
    return counts


def client_process(url: str, seconds: float, seed: int, message_rate: float, types: list[str], out) -> None:
    out.put(asyncio.run(client(url, seconds, seed, message_rate, types)))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid: int, key: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return -1


def foreign_peers(pid: int) -> set[str]:
    """Peers of the gateway's sockets other than the loopback address."""
    out = subprocess.run(["ss", "-tunapH"], capture_output=True, text=True).stdout
    peers = set()
    for line in out.splitlines():
        if f"pid={pid}," not in line:
            continue
        fields = line.split()
        peer = fields[5] if len(fields) > 5 else ""
        host = peer.rsplit(":", 1)[0].strip("[]")
        if host not in ("127.0.0.1", "::1", "*", "0.0.0.0", "::", "::ffff:127.0.0.1"):
            peers.add(peer)
    return peers


async def final_check(url: str) -> dict:
    """A new window after the fuzz: connected, a ping answered, a turn answered."""
    result = {"pong": False, "reply": None}
    async with websockets.connect(url, max_size=None, ping_interval=None, open_timeout=20) as ws:
        async def until(pred, timeout):
            end = time.monotonic() + timeout
            while True:
                frame = json.loads(await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic())))
                if pred(frame):
                    return frame

        await until(lambda f: f.get("type") == "connected", 20)
        await ws.send(json.dumps({"type": "ping"}))
        await until(lambda f: f.get("type") == "pong", 20)
        result["pong"] = True
        await ws.send(json.dumps({"type": "set_active_provider", "provider": {}}))
        await ws.send(json.dumps({"type": "auth", "token": "tok"}))
        await ws.send(json.dumps({"type": "message", "content": "after the fuzz"}))
        try:
            frame = await until(lambda f: f.get("type") == "message", 120)
            result["reply"] = frame.get("content")
        except asyncio.TimeoutError:
            result["reply"] = "<none within 120 s>"
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--message-rate", type=float, default=5, help="conversation turns a second per client")
    parser.add_argument("--keep", action="store_true", help="keep the home directory and print it")
    parser.add_argument("--interrupt-after", type=float, default=0,
                        help="send SIGINT this many seconds into the fuzz, while the clients still send")
    parser.add_argument("--types", default="", help="only these frame types (comma-separated), to find what a figure comes from")
    args = parser.parse_args()
    types = [t for t in args.types.split(",") if t] or list(TEMPLATES)
    unknown = [t for t in types if t not in TEMPLATES]
    if unknown:
        parser.error(f"unknown frame types {unknown}; known: {', '.join(TEMPLATES)}")

    home = pathlib.Path(tempfile.mkdtemp(prefix="tavrel-fuzz-"))
    data = home / ".tavrel"
    data.mkdir()
    port = free_port()
    (data / "config.json").write_text(json.dumps({"channels": {"web": {"port": port},
                                                               "weixin": {"enabled": False, "apiBaseUrl": DEAD}},
                                                  "tools": {"web": {"search": {"baseUrl": DEAD}}}}))
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TAVREL_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if "TAVREL_SANITIZED" in os.environ:
        env["TAVREL_SANITIZED"] = os.environ["TAVREL_SANITIZED"]
    failures = []
    with FakeLLM(strict=False) as llm:
        env.update(HOME=str(home), TAVREL_CLOUD_API_BASE=llm.url, TAVREL_RESOURCES_DIR=str(home / "resources"),
                   TAVREL_RESOURCES_BASE_URL=DEAD + "/resources", TAVREL_TTS_URL="ws://127.0.0.1:9/tts",
                   TAVREL_RELAY_URL="ws://127.0.0.1:9/ws", TAVREL_FEISHU_BASE_URL=DEAD,
                   TAVREL_DINGTALK_API_BASE=DEAD, TAVREL_QQ_API_BASE=DEAD, TAVREL_QQ_TOKEN_URL=DEAD,
                   TAVREL_LARK_CLI_RELEASES_BASE=DEAD, TAVREL_WEIXIN_CDN_BASE_URL=DEAD)
        log_path = home / "gateway.log"
        log = open(log_path, "w")
        proc = subprocess.Popen([str(BIN), "gateway"], stdout=log, stderr=subprocess.STDOUT, env=env)
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if proc.poll() is not None:
                    break
                time.sleep(0.05)
        url = f"ws://127.0.0.1:{port}"
        idle_rss = status_kb(proc.pid, "VmRSS")
        log_before = log_path.stat().st_size

        ctx = multiprocessing.get_context("spawn")
        out = ctx.Queue()
        workers = [ctx.Process(target=client_process, args=(url, args.seconds, args.seed * 1000 + i,
                                                              args.message_rate, types, out))
                   for i in range(args.clients)]
        start = time.monotonic()
        for w in workers:
            w.start()
        peers: set[str] = set()
        results = []
        rss_series = []  # (seconds, MB) every 30 s: growth that does not level off is a leak
        interrupted_at = None
        stop_s = 0.0
        while len(results) < len(workers):
            if args.interrupt_after and interrupted_at is None and time.monotonic() - start >= args.interrupt_after:
                interrupted_at = time.monotonic()
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    failures.append("gateway did not stop within 30 s of SIGINT under load")
                    proc.kill()
                    proc.wait()
                stop_s = time.monotonic() - interrupted_at
            try:
                results.append(out.get(timeout=1))
            except Exception:  # noqa: BLE001 - queue.Empty: sample the sockets meanwhile
                if proc.poll() is None:
                    peers |= foreign_peers(proc.pid)
                    elapsed = time.monotonic() - start
                    if not rss_series or elapsed - rss_series[-1][0] >= 30:
                        rss_series.append((elapsed, status_kb(proc.pid, "VmRSS") / 1024))
                if not any(w.is_alive() for w in workers) and out.empty():
                    failures.append(f"{len(workers) - len(results)} client processes ended without figures")
                    break
        wall = time.monotonic() - start
        for w in workers:
            w.join(timeout=30)

        alive = proc.poll() is None
        if not alive and interrupted_at is None:
            failures.append(f"gateway ended during the fuzz with code {proc.returncode}")
        check = {}
        peak_rss = status_kb(proc.pid, "VmHWM") if alive else -1
        end_rss = status_kb(proc.pid, "VmRSS") if alive else -1
        if alive:
            try:
                check = asyncio.run(final_check(url))
            except Exception as e:  # noqa: BLE001
                failures.append(f"no answer after the fuzz: {e!r}")
            peers |= foreign_peers(proc.pid)
        model_requests = llm.health()["requests"]
        stop_start = time.monotonic()
        if interrupted_at is not None:
            if proc.returncode != 0:
                failures.append(f"exit code {proc.returncode} after SIGINT under load")
        elif proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                failures.append("gateway did not stop within 30 s of SIGINT")
                proc.kill()
                proc.wait()
            stop_s = time.monotonic() - stop_start
        log.close()

    sent = sum(r["sent"] for r in results)
    log_bytes = log_path.stat().st_size - log_before
    text = log_path.read_text(errors="replace")
    longest = max((len(line) for line in text.splitlines()), default=0)
    sanitizer = re.findall(r"(ERROR: AddressSanitizer[^\n]*|runtime error:[^\n]*|ERROR: LeakSanitizer[^\n]*)", text)
    if sanitizer:
        failures.append("sanitizer reports: " + "; ".join(sanitizer[:5]))
    if peers:
        failures.append(f"the gateway reached outside the loopback address: {sorted(peers)}")
    if check and not check.get("pong"):
        failures.append("no pong after the fuzz")
    if proc.returncode not in (0, -signal.SIGINT, 130) and alive:
        failures.append(f"exit code {proc.returncode} after SIGINT")
    types: dict[str, int] = {}
    for r in results:
        for k, v in r["types"].items():
            types[k] = types.get(k, 0) + v

    print(f"binary {BIN}")
    print(f"clients {args.clients}, seconds {wall:.1f}, seed {args.seed}")
    print(f"frames sent {sent} ({sum(r['binary'] for r in results)} binary, {sum(r['raw'] for r in results)} "
          f"not UTF-8, {sum(r['messages'] for r in results)} turns), {sent / wall:.0f} frames/s, "
          f"{sum(r['bytes'] for r in results) / wall / 1e6:.1f} MB/s")
    print(f"frames received {sum(r['received'] for r in results)}; connections {sum(r['connections'] for r in results)}"
          f", refused {sum(r['refused'] for r in results)}")
    print("received by type: " + ", ".join(f"{k} {v}" for k, v in sorted(types.items(), key=lambda kv: -kv[1])[:14]))
    print(f"log {log_bytes} bytes, {log_bytes / max(sent, 1) * 1e6:.0f} bytes per million frames, "
          f"longest line {longest} characters")
    print(f"gateway RSS idle {idle_rss / 1024:.1f} MB, end {end_rss / 1024:.1f} MB, peak {peak_rss / 1024:.1f} MB")
    print("RSS every 30 s (MB): " + " ".join(f"{mb:.0f}" for _, mb in rss_series))
    print(f"model requests (fake model) {model_requests}; reply after the fuzz: {str(check.get('reply'))[:80]!r}")
    print(f"stopped in {stop_s:.2f} s{' (SIGINT under load)' if interrupted_at else ''}, exit code {proc.returncode}")
    print(f"foreign peers: {sorted(peers) or 'none'}")
    print(f"home {home}" if args.keep else "", end="\n" if args.keep else "")
    if not args.keep:
        subprocess.run(["rm", "-rf", str(home)])
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else f"{len(failures)} failures")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
