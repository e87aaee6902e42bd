"""`channels login`: preparing and starting the device-linking bridge with npm."""

import os
import pathlib
import shutil
import stat

from conftest import BIN

FAKE_NPM = """#!/bin/sh
echo "$PWD :: $*" >> "$NPM_LOG"
case "$1" in
  install) [ -n "$NPM_FAIL_INSTALL" ] && { echo "E404 no such package" >&2; exit 1; }; mkdir -p node_modules ;;
  run) mkdir -p dist && echo "built" > dist/index.js ;;
  start) echo "QR CODE HERE"; exit ${NPM_START_STATUS:-0} ;;
esac
exit 0
"""


def fake_npm(tmp_path: pathlib.Path) -> pathlib.Path:
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    npm = bin_dir / "npm"
    npm.write_text(FAKE_NPM)
    npm.chmod(0o755)
    return bin_dir


def copy_program(app: pathlib.Path) -> pathlib.Path:
    """The program's two files (the quick front and the full program it hands over to) copied into `app`."""
    for program in ("tavrel", "tavrel-core"):
        shutil.copy(BIN.parent / program, app / program)
    return app / "tavrel"


def installed_program(tmp_path: pathlib.Path) -> pathlib.Path:
    """A copy of the program in a folder of its own, with bridge sources beside it."""
    app = tmp_path / "app"
    (app / "bridge" / "src").mkdir(parents=True)
    (app / "bridge" / "node_modules" / "left-pad").mkdir(parents=True)
    (app / "bridge" / "dist").mkdir()
    (app / "bridge" / "package.json").write_text('{"name": "bridge"}')
    (app / "bridge" / "src" / "index.ts").write_text("console.log('hi')")
    (app / "bridge" / "dist" / "stale.js").write_text("old")
    return copy_program(app)


def test_without_npm(tavrel, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    r = tavrel.run("channels", "login", env={"PATH": str(empty)})
    assert r.returncode == 1
    assert "npm not found. Please install Node.js >= 18." in r.stdout


def test_sets_up_builds_and_starts_the_bridge(tavrel, tmp_path):
    log = tmp_path / "npm.log"
    env = {"PATH": f"{fake_npm(tmp_path)}:/usr/bin:/bin", "NPM_LOG": str(log)}
    program = installed_program(tmp_path)
    r = tavrel.run("channels", "login", env=env, binary=program)
    assert r.returncode == 0, r.stdout + r.stderr
    bridge = tavrel.data / "bridge"
    lines = r.stdout.splitlines()
    assert lines[0].endswith(" Setting up bridge...")
    assert lines[1:4] == ["  Installing dependencies...", "  Building...", "\u2713 Bridge ready"]
    assert lines[5].endswith(" Starting bridge...")
    assert "Scan the QR code to connect." in lines
    assert "QR CODE HERE" in r.stdout  # npm start writes straight to the terminal
    assert log.read_text().splitlines() == [
        f"{bridge} :: install",
        f"{bridge} :: run build",
        f"{bridge} :: start",
    ]
    assert (bridge / "src" / "index.ts").exists()
    assert not (bridge / "dist" / "stale.js").exists()

    # Once built, the bridge is used as it is.
    log.unlink()
    r = tavrel.run("channels", "login", env={**env, "NPM_START_STATUS": "3"}, binary=program)
    assert r.returncode == 0
    assert "Setting up bridge" not in r.stdout
    assert log.read_text().splitlines() == [f"{bridge} :: start"]
    assert "Bridge failed: " in r.stdout and "status 3" in r.stdout


def test_failed_install_reports_the_error_output(tavrel, tmp_path):
    env = {"PATH": f"{fake_npm(tmp_path)}:/usr/bin:/bin", "NPM_LOG": str(tmp_path / "npm.log"), "NPM_FAIL_INSTALL": "1"}
    r = tavrel.run("channels", "login", env=env, binary=installed_program(tmp_path))
    assert r.returncode == 1
    assert "Build failed: " in r.stdout
    assert "E404 no such package" in r.stdout


def test_missing_bridge_sources(tavrel, tmp_path):
    app = tmp_path / "bare"
    app.mkdir()
    program = copy_program(app)
    env = {"PATH": f"{fake_npm(tmp_path)}:/usr/bin:/bin", "NPM_LOG": str(tmp_path / "npm.log")}
    r = tavrel.run("channels", "login", env=env, binary=program)
    assert r.returncode == 1
    assert "Bridge source not found." in r.stdout
    # It says where the bridge comes from and how WeChat is linked without it.
    assert "chat page" in r.stdout and "desktop application" in r.stdout
