"""The `cron` commands against the job store file."""

import json
import re

import pytest


def store(tavrel):
    return json.loads((tavrel.data / "cron" / "jobs.json").read_text())


def job_id(output):
    m = re.search(r"\(([0-9a-f]{8})\)", output)
    assert m, output
    return m.group(1)


def test_add_requires_a_schedule_and_a_valid_instant(tavrel):
    r = tavrel.run("cron", "add", "-n", "x", "-m", "hello")
    assert r.returncode == 1
    assert "Error: Must specify --at, --every, or --cron" in r.stdout
    r = tavrel.run("cron", "add", "-n", "x", "-m", "hello", "--at", "next tuesday")
    assert r.returncode == 1
    assert not (tavrel.data / "cron" / "jobs.json").exists()
    r = tavrel.run("cron", "add", "-m", "hello", "--every", "5")
    assert r.returncode != 0  # --name is required


def test_schedule_choice_and_delete_flag(tavrel):
    r = tavrel.run("cron", "add", "-n", "ticker", "-m", "tick", "--every", "60", "--delete-after-run")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\u2713 Added recurring job 'ticker' (")
    r = tavrel.run("cron", "add", "-n", "morning", "-m", "news", "--every", "0", "--cron", "0 9 * * *")
    assert "Added recurring job 'morning'" in r.stdout
    r = tavrel.run(
        "cron", "add", "-n", "once", "-m", "call mum", "--at", "2099-01-31T15:00:00", "-d",
        "--deliver", "--to", "wx-user", "--channel", "weixin",
    )
    lines = r.stdout.splitlines()
    assert lines[0].startswith("\u2713 Added one-time job 'once' (")
    assert lines[1] == "  Will execute at 2099-01-31 15:00 and auto-delete"

    jobs = {j["name"]: j for j in store(tavrel)["jobs"]}
    assert jobs["ticker"]["schedule"]["kind"] == "every"
    assert jobs["ticker"]["schedule"]["everyMs"] == 60000
    assert jobs["ticker"]["deleteAfterRun"] is False
    assert jobs["morning"]["schedule"] == {"kind": "cron", "atMs": None, "everyMs": None, "expr": "0 9 * * *", "tz": None}
    assert jobs["once"]["deleteAfterRun"] is True
    assert jobs["once"]["payload"] == {
        "kind": "agent_turn", "message": "call mum", "deliver": True, "channel": "weixin", "to": "wx-user",
    }
    assert list(store(tavrel).keys()) == ["version", "jobs"]


def test_list_enable_remove_and_run(tavrel):
    assert tavrel.run("cron", "list").stdout.strip() == "No scheduled jobs."
    out = tavrel.run("cron", "add", "-n", "ticker", "-m", "tick", "--every", "3600").stdout
    jid = job_id(out)
    listing = tavrel.run("cron", "list", env={"COLUMNS": "160"}).stdout
    assert "Scheduled Jobs" in listing
    row = next(line for line in listing.splitlines() if jid in line)
    assert "ticker" in row and "every 3600s" in row and "enabled" in row
    assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d", row)

    r = tavrel.run("cron", "enable", jid, "--disable")
    assert r.stdout.strip() == "\u2713 Job 'ticker' disabled"
    assert tavrel.run("cron", "list").stdout.strip() == "No scheduled jobs."
    assert jid in tavrel.run("cron", "list", "--all", env={"COLUMNS": "160"}).stdout

    r = tavrel.run("cron", "run", jid)
    assert (r.stdout.strip(), r.returncode) == (f"Failed to run job {jid}", 1)
    r = tavrel.run("cron", "run", jid, "--force")
    assert (r.stdout.strip(), r.returncode) == ("\u2713 Job executed", 0)
    state = store(tavrel)["jobs"][0]["state"]
    assert state["lastStatus"] == "ok" and state["lastRunAtMs"]

    assert tavrel.run("cron", "enable", jid).stdout.strip() == "\u2713 Job 'ticker' enabled"
    r = tavrel.run("cron", "enable", "nope1234")
    assert (r.stdout.strip(), r.returncode) == ("Job nope1234 not found", 1)
    r = tavrel.run("cron", "remove", jid)
    assert (r.stdout.strip(), r.returncode) == (f"\u2713 Removed job {jid}", 0)
    r = tavrel.run("cron", "remove", jid)
    assert (r.stdout.strip(), r.returncode) == (f"Job {jid} not found", 1)
    assert store(tavrel)["jobs"] == []


def test_unreadable_store_is_kept_aside(tavrel):
    (tavrel.data / "cron").mkdir(parents=True)
    (tavrel.data / "cron" / "jobs.json").write_text("{not json")
    r = tavrel.run("cron", "add", "-n", "x", "-m", "y", "--every", "10")
    assert r.returncode == 0
    aside = [p.name for p in (tavrel.data / "cron").iterdir() if ".corrupt-" in p.name]
    assert len(aside) == 1
    assert (tavrel.data / "cron" / aside[0]).read_text() == "{not json"
    assert len(store(tavrel)["jobs"]) == 1
