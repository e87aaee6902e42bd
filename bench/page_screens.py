#!/usr/bin/python3
"""Pictures of the browser chat page for the README: 1280 px wide with the settings open, and 375 px
(a phone) in the dark theme. Starts build/tavrel gateway with a private HOME against the fake model
and drives headless Chromium.

    /usr/bin/python3 bench/page_screens.py [--out docs]    # writes web-chat.png and web-chat-375.png
"""

import argparse
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import browser  # noqa: E402
import conftest  # noqa: E402
from desktop import Gateway  # noqa: E402
from fake_llm import FakeLLM  # noqa: E402

ANSWER = (
    "Your workspace holds the assistant's own notes:\n\n"
    "| File | What it is | Size |\n|:--|:--|--:|\n| `IDENTITY.md` | who the assistant is | 1.2 KB |\n"
    "| `USER.md` | what it has learned about you | 0.4 KB |\n| `memory/MEMORY.md` | long-term memory | 3.1 KB |\n\n"
    "To count the notes from a script:\n\n"
    "```python\nfrom pathlib import Path\n\n# every Markdown file under the workspace\n"
    "notes = sorted(Path(\"~/.tavrel/workspace\").expanduser().rglob(\"*.md\"))\nprint(len(notes), \"notes\")\n```"
)


def converse(driver, gw, llm, question):
    llm.script([
        {"content": "Let me look at the workspace first.",
         "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}]},
        {"content": ANSWER},
    ])
    driver.get(f"http://127.0.0.1:{gw.port}/")
    browser.wait_for(lambda: driver.find_element("id", "status").get_attribute("data-state") == "open",
                     what="connection")
    driver.find_element("id", "input").send_keys(question)
    driver.find_element("id", "send").click()
    browser.wait_for(lambda: driver.find_elements("css selector", ".msg.assistant .code-block"), 30, "the answer")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "docs")
    args = ap.parse_args()
    with FakeLLM(strict=False) as llm, tempfile.TemporaryDirectory() as tmp, browser.chromium() as driver:
        runner = conftest.Runner(pathlib.Path(tmp))
        with Gateway(runner, llm.url, env={"TAVREL_AUTH_TOKEN": "screens"}) as gw:
            browser.viewport(driver, 1280, 800)
            converse(driver, gw, llm, "What is in my workspace?")
            driver.find_element("id", "toggle-settings").click()
            browser.wait_for(lambda: driver.find_element("id", "model-current").text, what="the settings")
            time.sleep(0.5)  # the settings' lists arrive one after another
            browser.screenshot(driver, args.out / "web-chat.png")
            driver.find_element("id", "close-settings").click()

            browser.viewport(driver, 375, 740, mobile=True)
            driver.execute_script("localStorage.setItem('tavrel.theme', 'dark')")
            converse(driver, gw, llm, "And in short?")
            driver.execute_script("document.getElementById('messages').scrollTop = 1e9")
            time.sleep(0.3)
            browser.screenshot(driver, args.out / "web-chat-375.png")
            driver.execute_script("localStorage.removeItem('tavrel.theme')")
    print(f"wrote {args.out / 'web-chat.png'} and {args.out / 'web-chat-375.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
