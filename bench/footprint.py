#!/usr/bin/python3
"""What tavrel costs to start and to keep running, each figure beside its floor on the same machine
in the same run.

    /usr/bin/python3 bench/footprint.py [--runs 30] [--idle 30] [--cpu 60] [--resources both|missing|present]

Commands (`--version`, `--help`, `status` with a configuration in place): median wall time from
spawn to exit over --runs runs, and the largest peak resident set of five runs under GNU time,
against /bin/true.

The gateway, with the configuration `onboard` writes (only the port moved to a free one): the time
from exec until its port accepts a connection (polled every 0.5 ms; the floor beside it is /bin/true
from fork to exit), its resident set after --idle seconds, and the CPU it uses over the next --cpu
seconds. With --resources missing the downloadable resources are absent, as on a fresh machine, and
their downloads go to a closed port on 127.0.0.1 and fail, as without a connection; with present
they are in place (the speech model among them, so the recognition library is loaded for it) and
the start-up check makes no request; both (the default) measures the one and then the other.

After the idle figures the gateway takes one desktop turn against a fake model on 127.0.0.1 (the
model asks for `list_dir`, then answers): its resident set after that first model call is printed
beside its own idle figure, with whether libcurl got mapped (it should not: only the mail channel
opens it). bench/soak.py measures after many turns.
"""

import argparse
import asyncio
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
CLK_TCK = os.sysconf("SC_CLK_TCK")
IDLE_GOAL_MB = 6.0   # a fresh gateway's resident set
COMMAND_GOAL = 1.2   # the quick commands' time against /bin/true's


def run_once(argv, env):
    """Wall seconds from spawn to reaped exit (and the peak RSS the kernel reports, which for a
    spawned child includes this interpreter's pages: not used)."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
    ])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed with {status}")
    return wall, usage.ru_maxrss


def peak_kib(argv, env):
    """Peak RSS of one run in KiB, as GNU time reports it: its own small process forks and execs the
    command, so nothing of this interpreter is counted."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", out.name, *argv], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(pathlib.Path(out.name).read_text().split()[-1])


def command_figures(argv, env, runs):
    walls = []
    run_once(argv, env)  # warm the page cache
    for _ in range(runs):
        walls.append(run_once(argv, env)[0])
    peaks = [peak_kib(argv, env) for _ in range(min(runs, 5))]
    return statistics.median(walls) * 1000, max(peaks)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_home(resources, closed_port):
    home = pathlib.Path(tempfile.mkdtemp(prefix="tavrel-footprint-"))
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "TAVREL_RESOURCES_DIR": str(home / "resources"),
           "TAVREL_RESOURCES_BASE_URL": f"http://127.0.0.1:{closed_port}/resources",
           # The turn logs in, which opens the mobile relay and may speak: nothing outside this machine.
           "TAVREL_RELAY_URL": f"ws://127.0.0.1:{closed_port}/ws", "TAVREL_TTS_URL": f"ws://127.0.0.1:{closed_port}/tts"}
    subprocess.run([str(BIN), "onboard"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    if resources == "present":
        for marker in ("models/vosk-model-small-cn-0.22/am/final.mdl", "chromium/chromium-1200/chrome-linux64/chrome"):
            path = home / "resources" / marker
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"")
    return home, env


def set_port(home, port):
    import json
    config = home / ".tavrel" / "config.json"
    data = json.loads(config.read_text())
    data.setdefault("channels", {}).setdefault("web", {})["port"] = port
    config.write_text(json.dumps(data))


def proc_cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


async def one_turn(port, llm):
    import websockets
    llm.script([{"tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}]}, {"content": "done"}])
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None, ping_interval=None, open_timeout=10) as ws:
        async def expect(kind):
            while True:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 30))
                if frame.get("type") == kind:
                    return frame
        await expect("connected")
        await ws.send(json.dumps({"type": "auth", "token": "tok"}))
        await ws.send(json.dumps({"type": "message", "content": "what is in my workspace?"}))
        frame = await expect("message")
        if frame.get("content") != "done":
            raise SystemExit(f"the turn answered {frame!r}")


def gateway_figures(env, home, idle, cpu_window, llm):
    port = free_port()
    set_port(home, port)
    log = open(home / "gateway.log", "wb")
    start = time.perf_counter()
    proc = subprocess.Popen([str(BIN), "gateway"], env=env, stdout=log, stderr=subprocess.STDOUT)
    listening = None
    deadline = start + 20
    while time.perf_counter() < deadline and proc.poll() is None:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                listening = time.perf_counter() - start
                break
        time.sleep(0.0005)
    try:
        if listening is None:
            raise SystemExit(f"the gateway did not listen; see {home / 'gateway.log'}")
        time.sleep(idle)
        rss = proc_rss_kib(proc.pid)
        threads = len(os.listdir(f"/proc/{proc.pid}/task"))
        maps = pathlib.Path(f"/proc/{proc.pid}/maps").read_text()
        curl = "libcurl" in maps
        vosk = "libvosk" in maps
        before = proc_cpu_seconds(proc.pid)
        time.sleep(cpu_window)
        cpu = (proc_cpu_seconds(proc.pid) - before) / cpu_window * 100
        asyncio.run(one_turn(port, llm))
        time.sleep(1)
        used_rss = proc_rss_kib(proc.pid)
        used_curl = "libcurl" in pathlib.Path(f"/proc/{proc.pid}/maps").read_text()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return listening * 1000, rss, threads, curl, vosk, cpu, used_rss, used_curl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--cpu", type=float, default=60)
    parser.add_argument("--resources", choices=("both", "missing", "present"), default="both")
    args = parser.parse_args()
    scenarios = ("missing", "present") if args.resources == "both" else (args.resources,)

    from fake_llm import FakeLLM
    llm = FakeLLM(strict=False)
    llm.__enter__()
    home, env = make_home(scenarios[0], free_port())
    floor_ms, floor_kib = command_figures(["/bin/true"], env, args.runs)
    print(f"floor /bin/true          {floor_ms:6.2f} ms   peak {floor_kib / 1024:5.2f} MiB")
    for label, argv in (("--version", ["--version"]), ("--help", ["--help"]), ("status", ["status"])):
        ms, kib = command_figures([str(BIN), *argv], env, args.runs)
        goal = "met" if ms / floor_ms <= COMMAND_GOAL else "not met"
        print(f"tavrel {label:<17} {ms:6.2f} ms   peak {kib / 1024:5.2f} MiB   ({ms / floor_ms:.2f}x the floor's time; "
              f"goal <= {COMMAND_GOAL}x: {goal})")

    for resources in scenarios:
        if resources != scenarios[0]:
            home, env = make_home(resources, free_port())
        env["TAVREL_CLOUD_API_BASE"] = llm.url
        ms, rss, threads, curl, vosk, cpu, used_rss, used_curl = gateway_figures(env, home, args.idle, args.cpu, llm)
        print(f"resources {resources}:")
        print(f"gateway listening after  {ms:6.1f} ms from exec (floor: /bin/true exits after {floor_ms:.2f} ms)")
        goal = "met" if rss * 1024 / 1e6 < IDLE_GOAL_MB else "not met"
        print(f"gateway idle RSS         {rss / 1024:6.2f} MiB ({rss * 1024 / 1e6:.2f} MB) after {args.idle:.0f} s "
              f"({threads} threads; libcurl {'loaded' if curl else 'not loaded'}; "
              f"speech library {'loaded' if vosk else 'not loaded'}; goal < {IDLE_GOAL_MB:.0f} MB: {goal})")
        print(f"gateway idle CPU         {cpu:6.3f} % of a core over {args.cpu:.0f} s (floor 0)")
        print(f"gateway after one turn   {used_rss / 1024:6.2f} MiB ({used_rss * 1024 / 1e6:.2f} MB; floor: its idle "
              f"{rss / 1024:.2f} MiB; two model calls and a tool call; libcurl {'loaded' if used_curl else 'not loaded'})")
    llm.__exit__(None, None, None)
    print(f"load average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    sys.exit(main())
