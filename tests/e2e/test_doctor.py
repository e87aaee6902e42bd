"""`tavrel doctor` on a good set-up and on broken ones: what it finds, what it says to do, its exit status."""

import json
import os
import socket
import stat
import sys

import pytest

from conftest import ROOT
from desktop import Gateway, free_port

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_llm import FakeLLM  # noqa: E402


@pytest.fixture
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


def doctor(tavrel, env=None):
    r = tavrel.run("doctor", "--json", env=env, timeout=60)
    checks = {c["name"]: c for c in json.loads(r.stdout)}
    return r.returncode, checks


def write_config(tavrel, cfg):
    tavrel.data.mkdir(parents=True, exist_ok=True)
    os.chmod(tavrel.data, 0o700)
    path = tavrel.data / "config.json"
    path.write_text(json.dumps(cfg))
    os.chmod(path, 0o600)


def test_good_set_up_with_an_own_model_passes(tavrel, llm):
    write_config(tavrel, {"channels": {"web": {"port": free_port()}, "weixin": {"enabled": False}}})
    env = {"TAVREL_CLOUD_API_BASE": "http://127.0.0.1:9", "KEY": "sk-good"}
    assert tavrel.run("model", "use", "custom", "--base", llm.url + "/v1", "--model", "m", "--key-env", "KEY",
                      env=env).returncode == 0
    status, checks = doctor(tavrel, env)
    assert status == 0, checks
    assert checks["Model"]["status"] == "pass" and "answers" in checks["Model"]["detail"]
    assert checks["Login token"]["status"] == "pass"  # not needed with one's own model
    assert checks["Configuration file"]["status"] == "pass"
    assert checks["Data directory"]["status"] == "pass"
    assert checks["Channel Main channel (web)"]["status"] == "pass"
    # The table form says the same and names no secret.
    r = tavrel.run("doctor", env=env, timeout=60)
    assert r.returncode == 0 and "Nothing failed." in r.stdout and "sk-good" not in r.stdout

    # The same model refusing its key fails, and says what to do.
    llm.script([{"status": 401, "error": {"message": "invalid api key"}}])
    status, checks = doctor(tavrel, env)
    assert status == 1
    assert checks["Model"]["status"] == "fail" and "tavrel model" in checks["Model"]["fix"]


@pytest.mark.parametrize(
    "content, status, words",
    [
        ('{"agents": {}, "tool": {}}', "fail", ["tool: Extra inputs are not permitted", "whole file is ignored"]),
        ('{"channels": {"feishu": {"appid": "x"}}}', "warn", ["channels.feishu.appid"]),
        ('{"tools": {"exec": {"timeout": "soon"}}}', "fail", ["tools.exec.timeout"]),
        ("{not json", "fail", ["not valid JSON"]),
    ],
)
def test_configuration_faults_name_the_exact_key(tavrel, content, status, words):
    write_config(tavrel, {})
    (tavrel.data / "config.json").write_text(content)
    code, checks = doctor(tavrel)
    found = checks["Configuration file"]
    assert found["status"] == status, found
    for w in words:
        assert w in found["detail"]
    assert found["fix"]
    assert code == (1 if status == "fail" else code)


def test_cloud_login_accepted_refused_or_unreachable(tavrel, llm):
    write_config(tavrel, {"channels": {"web": {"port": free_port()}}})
    env = {"TAVREL_CLOUD_API_BASE": llm.url, "TAVREL_AUTH_TOKEN": "login-1"}
    _, checks = doctor(tavrel, env)
    assert checks["Login token"]["status"] == "pass", checks["Login token"]
    assert llm.requests()[-1]["headers"]["authorization"] == "Bearer login-1"
    assert llm.requests()[-1]["body"]["max_tokens"] == 1

    llm.script([{"status": 401}])
    code, checks = doctor(tavrel, env)
    assert code == 1 and checks["Login token"]["status"] == "fail" and "refused" in checks["Login token"]["detail"]

    code, checks = doctor(tavrel, {"TAVREL_CLOUD_API_BASE": "http://127.0.0.1:9", "TAVREL_AUTH_TOKEN": "t"})
    assert code == 1 and "cannot be reached" in checks["Login token"]["detail"]

    _, checks = doctor(tavrel, {"TAVREL_CLOUD_API_BASE": llm.url})
    assert checks["Login token"]["status"] == "warn" and "TAVREL_AUTH_TOKEN" in checks["Login token"]["fix"]


def test_private_files_and_the_port(tavrel, llm):
    gateway = Gateway(tavrel, llm.url)  # writes config.json with the port it will listen on
    port = gateway.port
    os.chmod(tavrel.data, 0o700)
    os.chmod(tavrel.data / "config.json", 0o644)
    code, checks = doctor(tavrel)
    assert code == 1 and checks["Data directory"]["status"] == "fail"
    assert "config.json is 644" in checks["Data directory"]["detail"]
    os.chmod(tavrel.data / "config.json", 0o600)

    # Held by another program: fail; held by the running tavrel gateway: fine.
    with socket.socket() as other:
        other.bind(("127.0.0.1", port))
        other.listen()
        code, checks = doctor(tavrel)
        assert checks["Channel Main channel (web)"]["status"] == "fail" and "channels.web.port" in checks["Channel Main channel (web)"]["fix"]
    with gateway:
        _, checks = doctor(tavrel)
        found = checks["Channel Main channel (web)"]
        assert found["status"] == "pass" and f"pid {gateway.proc.pid}" in found["detail"], found
    assert stat.S_IMODE((tavrel.data / "config.json").stat().st_mode) == 0o600


@pytest.mark.parametrize("secret, status", [("feishu-secret-42", "pass"), ("wrong-secret", "fail")])
def test_an_enabled_channel_is_checked_with_its_credentials(tavrel, secret, status):
    import fake_feishu

    fake = fake_feishu.FakeFeishu()
    try:
        write_config(tavrel, {"channels": {"web": {"port": free_port()}, "weixin": {"enabled": False},
                                           "feishu": {"enabled": True, "appId": fake_feishu.APP_ID,
                                                      "appSecret": secret}}})
        code, checks = doctor(tavrel, {"TAVREL_FEISHU_BASE_URL": fake.url})
        found = next(c for name, c in checks.items() if "Feishu" in name or "feishu" in name)
        assert found["status"] == status, found
        if status == "fail":
            assert code == 1 and found["fix"] and secret not in json.dumps(checks)
    finally:
        fake.close()
