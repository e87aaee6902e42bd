"""The gateway's log in a file of bounded size: `--log-file` or the setting log.file, one older copy."""

import stat
import sys
import time

import pytest

from conftest import ROOT
from desktop import Gateway, Window, run

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_llm import FakeLLM  # noqa: E402


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.mark.parametrize("by_flag", [True, False])
def test_log_file_rotates_at_its_bound_and_stays_private(tavrel, llm, by_flag):
    path = tavrel.home / "logs" / "tavrel.log"
    path.parent.mkdir()
    config = {"log": {"maxBytes": 4096}}
    if not by_flag:
        config["log"]["file"] = str(path)
    gateway = Gateway(tavrel, llm.url, config=config, args=("-v", "--log-file", str(path)) if by_flag else ())

    async def connect_until_rotated():
        deadline = time.time() + 20
        while not path.with_name("tavrel.log.1").exists():
            assert time.time() < deadline, "the log never rotated"
            window = await Window.open(gateway)
            await window.send({"type": "get_permission_mode"})
            await window.recv()
            await window.close()

    with gateway:
        run(connect_until_rotated())
        older = path.with_name("tavrel.log.1")
        for f in (path, older):
            assert stat.S_IMODE(f.stat().st_mode) == 0o600
            assert f.stat().st_size <= 4096
        assert "Starting tavrel gateway" in gateway.log() and f"Log: {path}" in gateway.log()
        # The lines went to the file, not to standard error.
        assert "| info" in older.read_text() and "| info" not in gateway.log()
        if by_flag:
            assert "| debug" in path.read_text() + older.read_text()
