#!/usr/bin/python3
"""A stand-in for Feishu's `lark-cli`, for the desktop's Feishu requests.

Its behaviour comes from ``$FAKE_LARK_CLI_DIR/scenario.json`` (read at every start, so a test can
change it between requests); every start appends ``{"pid", "args"}`` to ``$FAKE_LARK_CLI_DIR/calls.jsonl``.
A signed-in user is the file ``$FAKE_LARK_CLI_DIR/signed-in``.

Scenario keys and their modes (the first is the default):

* ``init``   (config init --new):  "ok" prints two addresses and writes ~/.lark-cli/config.json;
             "fail" prints a line and exits 1; "hang" prints an address and sleeps
* ``login``  (auth login --no-wait): "ok" prints a log line and the JSON answer; "garbage" prints
             undecodable bytes; "incomplete" omits the device code; "hang" sleeps
* ``device`` (auth login --device-code): "ok" signs the user in; "fail" prints to stderr, exits 2;
             "hang" sleeps; "unverified" exits 0 without signing in
* ``status`` (auth status): "ok" answers from the signed-in file; "garbage" prints garbage
* ``logout`` (auth logout): "ok" signs out; "fail" prints to stderr and exits 1
"""

import json
import os
import pathlib
import sys
import time

DIR = pathlib.Path(os.environ["FAKE_LARK_CLI_DIR"])


def main() -> int:
    args = sys.argv[1:]
    with open(DIR / "calls.jsonl", "a") as f:
        f.write(json.dumps({"pid": os.getpid(), "args": args}) + "\n")
    try:
        scenario = json.loads((DIR / "scenario.json").read_text())
    except FileNotFoundError:
        scenario = {}
    signed_in = DIR / "signed-in"
    head = args[:2]

    def hang() -> int:
        sys.stdout.flush()
        time.sleep(3600)
        return 0

    if head == ["config", "init"]:
        mode = scenario.get("init", "ok")
        if mode == "hang":
            print("open https://open.feishu.test/setup?app=hang", flush=True)
            return hang()
        if mode == "fail":
            print("app creation failed", flush=True)
            return 1
        print("open https://open.feishu.test/setup?app=1 to create the app", flush=True)
        print("or https://open.feishu.test/second", file=sys.stderr, flush=True)
        config = pathlib.Path.home() / ".lark-cli" / "config.json"
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text("{}")
        return 0

    if head == ["auth", "login"] and "--device-code" in args:
        mode = scenario.get("device", "ok")
        if mode == "hang":
            return hang()
        if mode == "fail":
            print("device code rejected", file=sys.stderr)
            return 2
        if mode == "ok":
            signed_in.write_text(args[args.index("--device-code") + 1])
        return 0

    if head == ["auth", "login"]:
        mode = scenario.get("login", "ok")
        if mode == "hang":
            return hang()
        if mode == "garbage":
            sys.stdout.buffer.write(b"\xff\xfegarbage \x80{{not json\n")
            return 0
        answer = {"verification_url": "https://accounts.feishu.test/verify?c=42", "device_code": "dc-42"}
        if mode == "incomplete":
            del answer["device_code"]
        print("[lark-cli] requesting a device code")
        print(json.dumps(answer))
        return 0

    if head == ["auth", "status"]:
        if scenario.get("status", "ok") == "garbage":
            sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n\x00\x00garbage")
            return 0
        if signed_in.exists():
            print(json.dumps({"identity": "user", "tokenStatus": "valid", "userName": "Ada",
                              "userOpenId": "ou_ada", "verified": "--verify" in args}))
        else:
            print(json.dumps({"identity": "bot", "tokenStatus": "", "userName": "", "userOpenId": "",
                              "verified": False}))
        return 0

    if head == ["auth", "logout"]:
        if scenario.get("logout", "ok") == "fail":
            print("  logout refused  ", file=sys.stderr)
            return 1
        signed_in.unlink(missing_ok=True)
        return 0

    print("unknown command: " + " ".join(args), file=sys.stderr)
    return 64


if __name__ == "__main__":
    raise SystemExit(main())
