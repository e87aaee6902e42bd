"""Downloadable resources through the running gateway: automatic downloads from a local store that
are interrupted and resumed, a bad digest, and the desktop's status, download, cancel and delete
requests."""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ROOT
from desktop import Gateway, Window, run
from fake_llm import FakeLLM

VOSK_ZIP = "vosk-model-small-cn-0.22.zip"
CHROMIUM_ZIP = "chromium-1200-linux64.zip"


class Store:
    """tests/fakes/fake_resource_store.py serving `root`."""

    def __init__(self, root):
        root.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests" / "fakes" / "fake_resource_store.py"), "--port", "0", "--root", str(root)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def gets(self, name):
        return [r for r in self.control("/_control/requests") if r["method"] == "GET" and r["path"].endswith(name)]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path / "store")
    yield s
    s.close()


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def publish(store):
    vosk = store.control("/_control/zip", {"path": "resources/" + VOSK_ZIP, "entries": {
        "vosk-model-small-cn-0.22/am/final.mdl": "random:2000000",
        "vosk-model-small-cn-0.22/conf/model.conf": "--min-active=200\n"}})
    chromium = store.control("/_control/zip", {"path": "resources/" + CHROMIUM_ZIP, "entries": {
        "chromium-1200/chrome-linux64/chrome": "#!/bin/sh\n"}})
    return vosk, chromium


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def test_interrupted_download_resumes_and_bad_digest_is_refused(tavrel, llm, store):
    vosk, _ = publish(store)
    env = {"TAVREL_RESOURCES_BASE_URL": store.url + "/resources",
           # The browser archive does not match the digest the program expects.
           "TAVREL_RESOURCES_SHA256": f"vosk={vosk['sha256']},chromium={'0' * 64}"}
    store.control("/_control/behave", {"throttle": {"chunk": 65536, "interval": 0.05}})
    gw = Gateway(tavrel, llm.url, env=env)
    partial = gw.resources / (".%s.downloading" % VOSK_ZIP)
    with gw:
        wait_for(lambda: partial.exists() and partial.stat().st_size >= 300000, what="a partial download")
        gw.proc.send_signal(signal.SIGKILL)  # the process ends in the middle of the download
        gw.proc.wait()
    have = partial.stat().st_size
    assert 0 < have < vosk["size"]

    store.control("/_control/behave", {"throttle": None})
    with Gateway(tavrel, llm.url, env=env) as gw2:
        gw2.wait_log("[ResourceManager] 语音识别组件 installed successfully", timeout=30)
        log = gw2.wait_log("Failed to download chromium: SHA-256 mismatch", timeout=30)
        assert f"Resuming download from {have}/{vosk['size']} bytes" in log
        # The speech model is looked up again once it is ready.
        gw2.wait_log("Loading Vosk model from: " + str(gw2.resources / "models" / "vosk-model-small-cn-0.22"))

        async def main():
            w = await Window.open(gw2)
            await w.expect("connected")
            await w.send({"type": "check_resources"})
            status = (await w.expect("resources_status"))["resources"]
            assert list(status) == ["vosk", "chromium", "vosk-large"]
            assert status["vosk"] == {"name": "vosk", "display_name": "语音识别组件", "ready": True,
                                      "downloading": False, "progress": 0}
            assert status["chromium"]["ready"] is False
            await w.send({"type": "resource_download", "name": "chromium"})
            started = await w.expect("resource_progress")
            assert started == {"type": "resource_progress", "name": "chromium", "status": "downloading", "percent": 0}
            failed = await w.expect("resource_progress", timeout=20)
            assert failed["status"] == "error" and failed["error"].startswith("SHA-256 mismatch")
            await w.send({"type": "resource_download", "name": "vosk"})
            await w.expect("resource_progress")
            assert (await w.expect("resource_progress"))["error"] == "已安装"
            for name, error in [("chromium", "核心资源不可删除"), ("vosk-large", "未安装"), ("nope", "未知资源: nope")]:
                await w.send({"type": "resource_delete", "name": name})
                assert await w.expect("resource_deleted") == {"type": "resource_deleted", "name": name, "error": error}
            await w.close()

        run(main())

    vosk_gets = store.gets(VOSK_ZIP)
    assert vosk_gets[0]["range"] is None
    assert vosk_gets[-1]["range"] == f"bytes={have}-"
    assert not partial.exists()
    assert (gw.resources / "models" / "vosk-model-small-cn-0.22" / "am" / "final.mdl").stat().st_size == 2000000
    # Nothing of the refused archive was unpacked.
    assert not (gw.resources / "chromium").exists() or not any((gw.resources / "chromium").iterdir())


def test_cancel_a_running_download(tavrel, llm, store):
    vosk, _ = publish(store)
    store.control("/_control/behave", {"throttle": {"chunk": 16384, "interval": 0.1}})
    env = {"TAVREL_RESOURCES_BASE_URL": store.url + "/resources",
           "TAVREL_RESOURCES_SHA256": f"vosk={vosk['sha256']}"}
    gw = Gateway(tavrel, llm.url, env=env)
    partial = gw.resources / (".%s.downloading" % VOSK_ZIP)

    async def main():
        w = await Window.open(gw)
        await w.expect("connected")
        wait_for(lambda: partial.exists(), what="the download to start")
        await w.send({"type": "stt_start"})
        err = await w.expect("error")
        assert err["content"].startswith("语音识别组件正在下载中（") and err["content"].endswith("%），请稍后再试")
        await w.send({"type": "check_resources"})
        assert (await w.expect("resources_status"))["resources"]["vosk"]["downloading"] is True
        await w.send({"type": "resource_download", "name": "vosk", "cancel": True})
        assert await w.expect("resource_progress") == {"type": "resource_progress", "name": "vosk",
                                                       "status": "cancelled", "success": True}
        wait_for(lambda: not partial.exists(), what="the partial file to go")
        await w.send({"type": "resource_download", "name": "vosk", "cancel": True})
        assert (await w.expect("resource_progress"))["error"] == "未在下载中"
        await w.close()

    with gw:
        run(main())
        gw.wait_log("[ResourceManager] Download cancelled: vosk")
    assert "Failed to download vosk" not in gw.log()
