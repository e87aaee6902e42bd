"""Drives `tavrel gateway` as the desktop application does: over its local WebSocket."""

import asyncio
import json
import os
import pathlib
import socket
import subprocess
import sys
import time

import websockets

from conftest import BIN, ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listener_of(port: int) -> set | None:
    """The processes holding the socket that listens on 127.0.0.1:`port` (or on every address),
    or None while nothing listens there."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return None
    holders = set()
    for fd_dir in pathlib.Path("/proc").glob("[0-9]*/fd"):
        try:
            fds = list(fd_dir.iterdir())
        except OSError:
            continue  # gone, or not ours to look at
        for fd in fds:
            try:
                if os.readlink(fd) in inodes:
                    holders.add(int(fd_dir.parent.name))
                    break
            except OSError:
                continue  # closed while we looked
    return holders


def merge(into: dict, extra: dict) -> None:
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            merge(into[key], value)
        else:
            into[key] = value


class Gateway:
    """`tavrel gateway` with a private home, the desktop channel on a free port and the model at `llm`."""

    def __init__(self, runner, llm_url: str, config: dict | None = None, env: dict | None = None,
                 args: tuple = ()):
        self.runner = runner
        self.args = tuple(args)
        self.port = free_port()
        cfg = {"channels": {"web": {"port": self.port}, "weixin": {"enabled": False}}}
        merge(cfg, config or {})
        runner.data.mkdir(parents=True, exist_ok=True)
        (runner.data / "config.json").write_text(json.dumps(cfg))
        self.resources = runner.home / "resources"
        self.env = {
            "TAVREL_CLOUD_API_BASE": llm_url,
            "TAVREL_RESOURCES_DIR": str(self.resources),
            # Nothing listens there: automatic downloads fail at once.
            "TAVREL_RESOURCES_BASE_URL": "http://127.0.0.1:9/resources",
            "TAVREL_TTS_URL": "ws://127.0.0.1:9/tts",
            # A login opens the mobile relay: never the real service from a test.
            "TAVREL_RELAY_URL": "ws://127.0.0.1:9/ws",
        }
        self.env.update(env or {})
        self.log_path = runner.home / "gateway.log"
        self.proc = None

    def launch(self):
        """Starts the process without waiting for the server."""
        full_env = dict(self.runner.env)
        full_env.update(self.env)
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen([str(BIN), "gateway", *self.args], stdout=self._log, stderr=subprocess.STDOUT, env=full_env)
        return self

    def start(self):
        # The port was free when it was chosen, but another test running beside this one may have
        # bound it since: wait until this gateway holds the listening socket, and move to another port
        # if another process does.
        for attempt in range(3):
            self.launch()
            try:
                outcome = self._wait_listening()
            except BaseException:
                self.stop()
                raise
            if outcome == "listening":
                return self
            self.stop()
            taken = self.port
            self.port = free_port()
            # The port is moved where it was given: the environment, or the file (when it is one
            # this harness can read; a test may have written a broken one on purpose).
            if self.env.get("TAVREL_CHANNELS__WEB__PORT") == str(taken):
                self.env["TAVREL_CHANNELS__WEB__PORT"] = str(self.port)
            path = self.runner.data / "config.json"
            try:
                cfg = json.loads(path.read_text())
            except (OSError, ValueError):
                cfg = None
            if isinstance(cfg, dict) and isinstance(cfg.get("channels", {}), dict):
                channels = cfg.setdefault("channels", {})
                if isinstance(channels.get("web", {}), dict):
                    channels.setdefault("web", {})["port"] = self.port
                    path.write_text(json.dumps(cfg))
        raise AssertionError("gateway did not listen:\n" + self.log())

    def _wait_listening(self) -> str:
        deadline = time.time() + 20
        while time.time() < deadline:
            holder = listener_of(self.port)
            if holder is not None:
                if self.proc.pid in holder:
                    return "listening"
                return "port taken"
            if self.proc.poll() is not None:
                raise AssertionError("gateway ended early:\n" + self.log())
            time.sleep(0.02)
        raise AssertionError("gateway did not listen:\n" + self.log())

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_log(self, needle: str, timeout: float = 10) -> str:
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.log()
            if needle in text:
                return text
            time.sleep(0.05)
        raise AssertionError(f"log line {needle!r} not seen:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}"


class Window:
    """One desktop window: a WebSocket connection with frame helpers."""

    def __init__(self, ws):
        self.ws = ws
        self.seen: list[dict] = []

    @classmethod
    async def open(cls, gateway: Gateway, **kwargs) -> "Window":
        ws = await websockets.connect(gateway.url, max_size=None, open_timeout=5, ping_interval=None, **kwargs)
        return cls(ws)

    async def send(self, payload) -> None:
        await self.ws.send(payload if isinstance(payload, (str, bytes)) else json.dumps(payload))

    async def recv(self, timeout: float = 10) -> dict:
        frame = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        self.seen.append(frame)
        return frame

    async def expect(self, type_: str, timeout: float = 10) -> dict:
        """The next frame of that type; frames of other types before it are kept in `seen`."""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no {type_!r} frame; saw {[f.get('type') for f in self.seen]}")
            frame = await self.recv(left)
            if frame.get("type") == type_:
                return frame

    async def quiet(self, seconds: float = 0.3) -> list[dict]:
        """Frames that arrive within `seconds` (none expected, usually)."""
        frames = []
        try:
            while True:
                frames.append(await self.recv(seconds))
        except asyncio.TimeoutError:
            return frames

    async def close(self) -> None:
        await self.ws.close()


def run(coro):
    return asyncio.run(coro)


def write_session(runner, key: str, messages: list[dict]) -> pathlib.Path:
    """A live session file as the session store writes it."""
    sessions = runner.data / "sessions"
    sessions.mkdir(parents=True, exist_ok=True)
    path = sessions / (key.replace(":", "_") + ".jsonl")
    head = {"_type": "metadata", "created_at": "2026-12-01T09:00:00", "updated_at": "2026-12-01T09:00:00",
            "metadata": {}}
    path.write_text("\n".join(json.dumps(x) for x in [head, *messages]) + "\n")
    return path
