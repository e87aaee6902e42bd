"""The desktop's skill requests against the running gateway: listing, installing from a local skill
store (progress, nested folders, the store notice, archives that try to escape or explode) and
uninstalling, over the real WebSocket."""

import json
import os
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import ROOT
from desktop import Gateway, Window, run


class Store:
    """tests/fakes/fake_release_store.py serving `root`: skill archives and the install notice."""

    def __init__(self, root):
        root.mkdir(parents=True, exist_ok=True)
        self.root = root
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests" / "fakes" / "fake_release_store.py"), "--port", "0", "--root", str(root)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.url = f"http://127.0.0.1:{int(line.split()[1])}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def publish(self, name, entries):
        self.control("/_control/archive", {"path": "skills/" + name, "format": "zip", "entries": entries,
                                           "digest": "none"})
        return f"{self.url}/skills/{name}"

    def requests(self):
        return self.control("/_control/requests")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path / "store")
    yield s
    s.close()


def skill_md(description, metadata=None):
    head = f"---\ndescription: {description}\n"
    if metadata is not None:
        head += "metadata: " + json.dumps(metadata) + "\n"
    return head + "---\n\n# Skill\n"


def skills_dir(tavrel):
    return tavrel.data / "workspace" / "skills"


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def add_notes_skill(tavrel):
    notes = skills_dir(tavrel) / "notes"
    notes.mkdir(parents=True)
    (notes / "SKILL.md").write_text(skill_md("Keep notes"))
    return notes


async def request(w, payload, until, timeout=20):
    """Sends a request; returns every frame up to and including the first whose type is in `until`."""
    await w.send(payload)
    frames = []
    while True:
        frame = await w.recv(timeout)
        frames.append(frame)
        if frame.get("type") in until:
            return frames


async def opened(gw):
    w = await Window.open(gw)
    assert (await w.recv())["type"] == "connected"
    return w


def wait_for(predicate, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def test_install_list_and_uninstall(tavrel, store):
    # The archive holds weather/weather/...: the inner folder is lifted into skills/weather.
    url = store.publish("weather.zip", [
        {"name": "weather/weather/SKILL.md",
         "data": skill_md("Forecasts", {"tavrel": {"emoji": "🌤", "source": "store"}})},
        {"name": "weather/weather/scripts/run.sh", "data": "#!/bin/sh\necho sunny\n#" + os.urandom(100000).hex(), "mode": 0o755},
    ])
    notes = add_notes_skill(tavrel)

    async def main(gw):
        w = await opened(gw)
        frames = await request(w, {"type": "install_skill", "skill_name": "weather", "download_url": url},
                               ("skill_installed", "error"))
        assert frames[-1] == {"type": "skill_installed", "skill_name": "weather", "message": "技能 weather 安装成功"}
        progress = [f for f in frames if f["type"] == "skill_install_progress"]
        assert progress[-1] == {"type": "skill_install_progress", "skill_name": "weather", "progress": 100,
                                "stage": "extracting"}
        downloads = progress[:-1]
        assert downloads, "a known size gives percentages"
        size = (store.root / "skills" / "weather.zip").stat().st_size
        percents = [f["progress"] for f in downloads]
        assert percents == sorted(set(percents)) and percents[-1] == 100
        assert all(f["total"] == size and 0 < f["downloaded"] <= size for f in downloads)
        # The body is read in pieces of 8192 bytes: each piece that changes the whole percentage is
        # reported, however the bytes arrived on the socket.
        expected, last = [], None
        for end in [min(k * 8192, size) for k in range(1, (size + 8191) // 8192 + 1)]:
            if end * 100 // size != last:
                last = end * 100 // size
                expected.append((last, end))
        assert len(expected) > 5
        assert [(f["progress"], f["downloaded"]) for f in downloads] == expected

        installed = skills_dir(tavrel) / "weather"
        assert tree(installed) == ["SKILL.md", "scripts", "scripts/run.sh"]
        assert (installed / "scripts" / "run.sh").stat().st_mode & 0o111
        assert sorted(p.name for p in skills_dir(tavrel).iterdir()) == ["notes", "weather"]
        wait_for(lambda: any(r["method"] == "POST" and r["path"] == "/api/skills/weather/install"
                             for r in store.requests()), what="the store notice")

        listed = (await request(w, {"type": "list_skills"}, ("skills_list",)))[-1]["skills"]
        by_name = {s["name"]: s for s in listed}
        assert by_name["weather"] == {"name": "weather", "description": "Forecasts", "icon": "🌤", "source": "store",
                                      "path": str(installed / "SKILL.md")}
        assert by_name["notes"] == {"name": "notes", "description": "Keep notes", "icon": "", "source": "custom",
                                    "path": str(notes / "SKILL.md")}
        assert by_name["office-files"]["source"] == "builtin" and by_name["office-files"]["icon"] == "📄"
        # Workspace skills come first; a skill whose visibility fails (Feishu not bound) is left out.
        assert [s["name"] for s in listed][:2] == ["notes", "weather"]
        assert "feishu" not in by_name

        frames = await request(w, {"type": "uninstall_skill", "skill_name": "weather"}, ("skill_uninstalled", "error"))
        assert frames == [{"type": "skill_uninstalled", "skill_name": "weather", "message": "技能 weather 卸载成功"}]
        assert not installed.exists()
        for name in ("weather", "office-files"):
            frames = await request(w, {"type": "uninstall_skill", "skill_name": name}, ("error",))
            assert frames == [{"type": "error", "message": f"技能目录不存在: {name}"}]
        assert (ROOT / "skills" / "office-files" / "SKILL.md").exists()
        # A workspace entry that links to a built-in skill: the link goes, never what it points at.
        (skills_dir(tavrel) / "office").symlink_to(ROOT / "skills" / "office-files")
        frames = await request(w, {"type": "uninstall_skill", "skill_name": "office"}, ("skill_uninstalled", "error"))
        assert frames[-1]["type"] == "skill_uninstalled"
        assert not os.path.lexists(skills_dir(tavrel) / "office")
        assert (ROOT / "skills" / "office-files" / "SKILL.md").exists()
        await w.close()

    with Gateway(tavrel, store.url) as gw:
        run(main(gw))


def test_archive_lands_only_in_its_skills_directory_and_bad_ones_are_refused(tavrel, store):
    notes = add_notes_skill(tavrel)
    # An earlier version of the skill: a refused archive leaves it as it was.
    (skills_dir(tavrel) / "weather").mkdir()
    (skills_dir(tavrel) / "weather" / "SKILL.md").write_text("version 1")
    (store.root / "skills" / "empty.zip").parent.mkdir(parents=True, exist_ok=True)
    (store.root / "skills" / "empty.zip").write_bytes(b"")
    (store.root / "skills" / "page.zip").write_text("<html>not an archive</html>")
    cases = [
        ("an entry climbs out", [{"name": "weather/SKILL.md", "data": "x"}, {"name": "../../escaped.txt", "data": "x"}],
         "安装失败: Unsafe entry name"),
        ("an absolute entry", [{"name": "/tmp/absolute-skill-entry.txt", "data": "x"}], "安装失败: Unsafe entry name"),
        ("a link", [{"name": "weather/SKILL.md", "data": "x"}, {"name": "weather/passwd", "symlink": "/etc/passwd"}],
         "安装失败: Archive entry is not a regular file or directory: weather/passwd"),
        ("a link to climb through", [{"name": "weather/out", "symlink": "/tmp"}, {"name": "weather/out/x", "data": "x"}],
         "安装失败: "),
        ("1 GB of zeros", [{"name": "weather/SKILL.md", "data": "x"}, {"name": "weather/big.bin", "zeros": 1 << 30}],
         "安装失败: Archive "),
    ]

    async def main(gw):
        w = await opened(gw)
        for what, entries, text in cases:
            url = store.publish(what.replace(" ", "-") + ".zip", entries)
            frames = await request(w, {"type": "install_skill", "skill_name": "weather", "download_url": url},
                                   ("skill_installed", "error"), timeout=60)
            assert frames[-1]["type"] == "error" and frames[-1]["message"].startswith(text), (what, frames[-1])
            assert (skills_dir(tavrel) / "weather" / "SKILL.md").read_text() == "version 1", what
            assert sorted(p.name for p in skills_dir(tavrel).iterdir()) == ["notes", "weather"], what
        for name, text in (("empty.zip", "安装失败: Download failed - no data"),
                           ("page.zip", "安装失败: File is not a zip file"),
                           ("missing.zip", "安装失败: HTTP 404")):
            frames = await request(w, {"type": "install_skill", "skill_name": "weather",
                                       "download_url": f"{store.url}/skills/{name}"}, ("skill_installed", "error"))
            assert frames[-1]["message"].startswith(text), frames[-1]
            assert all(f["type"] == "skill_install_progress" for f in frames[:-1]), frames

        # An archive made of another skill's folder is installed inside this skill's folder only.
        url = store.publish("other.zip", [{"name": "notes/SKILL.md", "data": "overwritten?"}])
        frames = await request(w, {"type": "install_skill", "skill_name": "weather", "download_url": url},
                               ("skill_installed", "error"))
        assert frames[-1]["type"] == "skill_installed"
        assert (notes / "SKILL.md").read_text() == skill_md("Keep notes")
        assert tree(skills_dir(tavrel) / "weather") == ["notes", "notes/SKILL.md"]

        # Names that are not one directory name, and missing members: refused before any download.
        wait_for(lambda: any(r["path"] == "/api/skills/weather/install" for r in store.requests()),
                 what="the store notice")
        before = len(store.requests())
        for payload, text in (
            ({"skill_name": "../notes", "download_url": url}, "技能名称无效: ../notes"),
            ({"skill_name": "a/b", "download_url": url}, "技能名称无效: a/b"),
            ({"skill_name": "a\\b", "download_url": url}, "技能名称无效: a\\b"),
            ({"skill_name": "..", "download_url": url}, "技能名称无效: .."),
            ({"skill_name": "weather"}, "Missing skill_name or download_url"),
            ({"skill_name": "", "download_url": url}, "Missing skill_name or download_url"),
        ):
            frames = await request(w, {"type": "install_skill", **payload}, ("skill_installed", "error"))
            assert frames == [{"type": "error", "message": text}]
        for payload, text in (({"skill_name": "../notes"}, "技能名称无效: ../notes"),
                              ({"skill_name": "."}, "技能名称无效: ."),
                              ({}, "Missing skill_name")):
            frames = await request(w, {"type": "uninstall_skill", **payload}, ("skill_uninstalled", "error"))
            assert frames == [{"type": "error", "message": text}]
        assert len(store.requests()) == before
        assert (notes / "SKILL.md").exists()
        await w.close()

    with Gateway(tavrel, store.url) as gw:
        run(main(gw))
        log = gw.log()
    assert not (tavrel.data / "escaped.txt").exists() and not (tavrel.home / "escaped.txt").exists()
    assert not (tavrel.data / "workspace" / "escaped.txt").exists()
    assert "[install_skill] Error: " in log


def test_unknown_size_gives_no_percentages_and_later_frames_wait(tavrel, store):
    url = store.publish("weather.zip", [{"name": "weather/SKILL.md", "data": skill_md("Forecasts") + "x" * 200000}])

    async def main(gw):
        w = await opened(gw)
        await w.send({"type": "install_skill", "skill_name": "weather", "download_url": url + "?nolength=1"})
        # Sent while the installation runs: answered after it.
        await w.send({"type": "ping"})
        frames = [await w.recv(20) for _ in range(3)]
        assert [f["type"] for f in frames] == ["skill_install_progress", "skill_installed", "pong"]
        assert frames[0] == {"type": "skill_install_progress", "skill_name": "weather", "progress": 100,
                             "stage": "extracting"}
        await w.close()

    with Gateway(tavrel, store.url) as gw:
        run(main(gw))


def test_closing_the_window_cancels_the_installation(tavrel, store):
    url = store.publish("slow.zip", [{"name": "slow/SKILL.md", "data": "x"},
                                     {"name": "slow/data.bin", "data": os.urandom(100000).hex()}])

    async def main(gw):
        w = await opened(gw)
        # 1 KiB every 0.2 s: minutes for the whole archive.
        await w.send({"type": "install_skill", "skill_name": "slow", "download_url": url + "?drip=0.2"})
        await w.expect("skill_install_progress", timeout=10)
        await w.close()
        gw.wait_log("went away, cancelling the installation")
        # The window is gone and so is its download; the next window is served at once.
        w2 = await opened(gw)
        await w2.send({"type": "ping"})
        assert (await w2.recv())["type"] == "pong"
        await w2.close()

    with Gateway(tavrel, store.url) as gw:
        run(main(gw))
        gw.wait_log("Client web_1 removed")
    assert not (skills_dir(tavrel) / "slow").exists()
    assert "[install_skill] Successfully installed" not in gw.log()
