"""`tavrel agent` as a user drives it: one-shot, piped input, and the interactive loop on a terminal."""

import os
import pty
import select
import signal
import time

LOGIN_PROMPT = "\u8bf7\u5148\u767b\u5f55 tavrel \u540e\u518d\u4f7f\u7528\u3002"  # what a turn without login answers


class Terminal:
    """The program on a pseudo-terminal."""

    def __init__(self, tavrel, *args):
        from conftest import BIN

        env = dict(tavrel.env)
        env["TERM"] = "xterm"
        env["COLUMNS"] = "100"
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(str(BIN), [str(BIN), "agent", *args], env)
        self.out = b""
        self.seen = 0  # output before this point has been matched already

    def read_until(self, needle: str, timeout: float = 10.0) -> str:
        """Waits for `needle` to appear after everything matched so far."""
        deadline = time.time() + timeout
        want = needle.encode()
        while want not in self.out[self.seen:]:
            left = deadline - time.time()
            assert left > 0, f"did not see {needle!r} in {self.out.decode(errors='replace')!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.out += chunk
        at = self.out.find(want, self.seen)
        assert at >= 0, self.out.decode(errors="replace")
        self.seen = at + len(want)
        return self.out.decode(errors="replace")

    def send(self, data: str) -> None:
        os.write(self.fd, data.encode())

    def wait(self, timeout: float = 10.0) -> int:
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                try:
                    while True:
                        ready, _, _ = select.select([self.fd], [], [], 0.05)
                        if not ready:
                            break
                        chunk = os.read(self.fd, 4096)
                        if not chunk:
                            break
                        self.out += chunk
                except OSError:
                    pass
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("the program did not end: " + self.out.decode(errors="replace"))


def test_one_shot_answers_in_a_panel(tavrel):
    # The cloud model without a login: the prompt in the panel, then how to log in, and status 1.
    r = tavrel.run("agent", "-m", "hello")
    assert r.returncode == 1, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == ""
    assert lines[1].startswith("\u256d\u2500 \u2726 tavrel ")
    assert LOGIN_PROMPT in lines[2]
    assert lines[3].startswith("\u2570")
    hint = lines[-1]
    assert "TAVREL_AUTH_TOKEN" in hint and "chat page" in hint and "desktop application" in hint
    assert r.stderr == ""  # logs are off unless asked for
    # The hint is the terminal's own: nothing of it is stored with the conversation.
    stored = "".join(p.read_text() for p in (tavrel.data / "sessions").glob("*.jsonl"))
    assert "TAVREL_AUTH_TOKEN" not in stored


def test_piped_input_reads_plain_lines_until_an_exit_word(tavrel):
    r = tavrel.run("agent", "--no-markdown", input="first\n   \nexit now\n  QUIT \nnever sent\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("You: ") == 4  # the blank line asks again
    assert r.stdout.count(LOGIN_PROMPT) == 2  # "exit now" is a message, " QUIT " ends
    assert r.stdout.rstrip().endswith("Goodbye!")


def test_interactive_terminal_exit_words_history_and_end_of_input(tavrel):
    term = Terminal(tavrel)
    term.read_until("Interactive mode")
    term.read_until("You:")
    term.send("hello there\r")
    term.read_until(LOGIN_PROMPT)
    term.read_until("You:")  # keys typed before the next prompt are discarded on purpose
    term.send(":Q\r")
    term.read_until("Goodbye!")
    assert term.wait() == 0
    assert "\x1b[1;34mYou:\x1b[0m" in term.out.decode(errors="replace")
    history = (tavrel.data / "history" / "cli_history").read_text()
    assert "hello there" in history

    # End of input at the prompt ends like an exit word; the history keeps growing across runs.
    term = Terminal(tavrel)
    term.read_until("You:")
    term.send("second line\r")
    term.read_until(LOGIN_PROMPT)
    term.read_until("You:")
    term.send("\x04")
    term.read_until("Goodbye!")
    assert term.wait() == 0
    history = (tavrel.data / "history" / "cli_history").read_text()
    assert "hello there" in history and "second line" in history


def test_ctrl_c_at_the_prompt_ends_at_once(tavrel):
    term = Terminal(tavrel)
    term.read_until("You:")
    term.send("\x03")
    term.read_until("Goodbye!")
    assert term.wait() == 0
