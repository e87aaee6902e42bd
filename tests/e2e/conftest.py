"""Shared fixtures: the built program and a private home directory per test."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("TAVREL_BIN", ROOT / "build" / "tavrel"))


class Runner:
    def __init__(self, home: pathlib.Path):
        self.home = home
        self.env = {
            k: v for k, v in os.environ.items() if not k.upper().startswith("TAVREL_") and k not in ("NO_COLOR",)
        }
        self.env["HOME"] = str(home)
        self.env["TERM"] = "dumb"

    @property
    def data(self) -> pathlib.Path:
        return self.home / ".tavrel"

    def run(self, *args, input=None, env=None, timeout=30, binary=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        return subprocess.run(
            [str(binary or BIN), *args],
            input=input,
            capture_output=True,
            text=True,
            env=full_env,
            timeout=timeout,
        )

    def popen(self, *args, env=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        return subprocess.Popen(
            [str(BIN), *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=full_env,
        )


@pytest.fixture
def tavrel(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Runner(home)
