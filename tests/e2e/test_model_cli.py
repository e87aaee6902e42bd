"""`tavrel model`: the model choice made from a terminal, written where the agent reads it."""

import json
import os
import pty
import select
import stat
import sys
import time

import pytest

from conftest import BIN, ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_llm import FakeLLM  # noqa: E402

KEY = "sk-test-7f3a9c2e51"


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def choice(tavrel) -> dict:
    return json.loads((tavrel.data / "active_provider.json").read_text())


def test_show_use_and_test_with_piped_key(tavrel, llm):
    shown = tavrel.run("model", "show")
    assert shown.returncode == 0 and "Tavrel cloud (default)" in shown.stdout

    used = tavrel.run("model", "use", "custom", "--base", llm.url + "/v1", "--model", "local-m", input=KEY + "\n")
    assert used.returncode == 0, used.stderr
    path = tavrel.data / "active_provider.json"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    # Byte for byte what the desktop's model choice writes: one JSON object on one line.
    assert path.read_text() == json.dumps(
        {"type": "custom", "api_base": llm.url + "/v1", "api_key": KEY, "model": "local-m"}, ensure_ascii=False)
    assert KEY not in used.stdout + used.stderr

    shown = tavrel.run("model", "show")
    assert "custom API" in shown.stdout and "local-m" in shown.stdout and "API key: set" in shown.stdout
    assert KEY not in shown.stdout and KEY not in tavrel.run("status").stdout

    tested = tavrel.run("model", "test")
    assert tested.returncode == 0, tested.stdout + tested.stderr
    (request,) = llm.requests()
    assert request["headers"]["authorization"] == f"Bearer {KEY}"
    assert request["body"]["model"] == "local-m" and request["body"]["max_tokens"] == 1

    llm.script({"status": 401})
    failed = tavrel.run("model", "test")
    assert failed.returncode == 1 and "local-m" in failed.stdout


def test_agent_answers_through_the_chosen_api(tavrel, llm):
    env = {"TAVREL_CLOUD_API_BASE": "http://127.0.0.1:9/v1", "TAVREL_AUTH_TOKEN": "standing-login", "MY_KEY": KEY}
    assert tavrel.run("model", "use", "custom", "--base", llm.url + "/v1", "--model", "m2", "--key-env", "MY_KEY",
                      env=env).returncode == 0
    assert choice(tavrel)["api_key"] == KEY
    answer = tavrel.run("agent", "-m", "hello there", "--no-markdown", env=env, timeout=60)
    assert answer.returncode == 0, answer.stderr
    assert "echo: hello there" in answer.stdout
    assert llm.requests()[-1]["body"]["model"] == "m2"

    assert tavrel.run("model", "use", "cloud", "--model", "big").returncode == 0
    assert choice(tavrel) == {"type": "cloud", "model": "big"}
    assert tavrel.run("model", "use", "cloud").returncode == 0
    assert choice(tavrel) == {"type": "cloud"}


def test_own_model_needs_no_login_and_errors_exit_1(tavrel, llm):
    # No TAVREL_AUTH_TOKEN and the cloud out of reach: the user's own API answers all the same.
    env = {"TAVREL_CLOUD_API_BASE": "http://127.0.0.1:9", "MY_KEY": KEY}
    assert tavrel.run("model", "use", "custom", "--base", llm.url + "/v1", "--model", "mine", "--key-env", "MY_KEY",
                      env=env).returncode == 0
    answer = tavrel.run("agent", "-m", "hi", "--no-markdown", env=env, timeout=60)
    assert answer.returncode == 0, answer.stdout + answer.stderr
    assert "echo: hi" in answer.stdout and "TAVREL_AUTH_TOKEN" not in answer.stdout
    assert llm.requests()[-1]["headers"]["authorization"] == f"Bearer {KEY}"

    # A turn that ends in the model's error exits 1 (the answer still shows what went wrong).
    llm.script([{"status": 401}] * 12)
    failed = tavrel.run("agent", "-m", "hi", "--no-markdown", env=env, timeout=60)
    assert failed.returncode == 1, failed.stdout + failed.stderr
    assert "echo: hi" not in failed.stdout


@pytest.mark.parametrize(
    "args, stdin, env, message",
    [
        (["--key-env", "NOT_SET_ANYWHERE"], "", {}, "NOT_SET_ANYWHERE is not set"),
        ([], "", {}, "no API key"),
        ([], "   \n", {}, "empty"),
    ],
)
def test_custom_choice_without_a_key_writes_nothing(tavrel, args, stdin, env, message):
    r = tavrel.run("model", "use", "custom", "--base", "http://127.0.0.1:9/v1", "--model", "m", *args, input=stdin,
                   env=env)
    assert r.returncode == 1 and message in r.stderr
    assert not (tavrel.data / "active_provider.json").exists()


def test_cloud_choice_has_nothing_to_test(tavrel):
    r = tavrel.run("model", "test")
    assert r.returncode == 1 and "no custom API to test" in r.stdout


def test_key_asked_on_a_terminal_without_echo(tavrel, llm):
    env = dict(tavrel.env)
    env["TERM"] = "xterm"
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(str(BIN), [str(BIN), "model", "use", "custom", "--base", llm.url + "/v1", "--model", "tty-m"], env)
    out = b""
    deadline = time.time() + 10
    while b"API key: " not in out:
        assert time.time() < deadline, out
        if select.select([fd], [], [], 0.2)[0]:
            out += os.read(fd, 4096)
    os.write(fd, (KEY + "\n").encode())
    status = None
    while status is None:
        assert time.time() < deadline, out
        if select.select([fd], [], [], 0.2)[0]:
            try:
                out += os.read(fd, 4096)
            except OSError:
                pass
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = code
    os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0, out
    assert KEY.encode() not in out  # not echoed
    assert choice(tavrel)["api_key"] == KEY and choice(tavrel)["model"] == "tty-m"


def test_help_lists_the_group(tavrel):
    top = tavrel.run("--help")
    assert "model" in top.stdout
    custom = tavrel.run("model", "use", "custom", "--help")
    assert "--key-env" in custom.stdout and "standard input" in custom.stdout
