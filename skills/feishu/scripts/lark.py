"""Runs lark-cli with the given arguments and prints everything it says.

Arguments: the lark-cli arguments. Runs inside the assistant's embedded Python, so it never calls
sys.exit(); signing in and out is left to the desktop application.
"""

import os
import shutil
import subprocess
import sys

TIMEOUT_SECONDS = 100
FILE_NAME = "lark-cli.exe" if os.name == "nt" else "lark-cli"
# Interactive flows that wait for the user's phone, or undo the binding: the desktop application's job.
REFUSED = (("auth", "login"), ("auth", "logout"), ("config", "init"))


def find_program():
    configured = os.environ.get("TAVREL_LARK_CLI_PATH", "").strip()
    if configured and os.path.isfile(configured):
        return configured
    on_path = shutil.which("lark-cli")
    if on_path:
        return on_path
    managed = os.path.join(os.path.expanduser("~"), ".tavrel", "bin", FILE_NAME)
    return managed if os.path.isfile(managed) else None


def main(argv):
    args = [str(a) for a in argv]
    words = [a for a in args if not a.startswith("-")]
    for refused in REFUSED:
        if tuple(words[: len(refused)]) == refused:
            print(f"Refused: 'lark-cli {' '.join(refused)}' is done by the user in the desktop application.")
            return
    program = find_program()
    if program is None:
        print("lark-cli is not installed. Ask the user to connect Feishu in the desktop application (扫码接入).")
        return
    try:
        result = subprocess.run(
            [program, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT_SECONDS
        )
    except subprocess.TimeoutExpired:
        print(f"lark-cli did not finish within {TIMEOUT_SECONDS} seconds and was stopped.")
        return
    except OSError as e:
        print(f"Could not start lark-cli ({program}): {e}")
        return
    out = result.stdout.decode("utf-8", "replace").rstrip()
    err = result.stderr.decode("utf-8", "replace").rstrip()
    if out:
        print(out)
    if err:
        print("STDERR:\n" + err)
    if result.returncode != 0:
        print(f"Exit code: {result.returncode}")
    if not out and not err and result.returncode == 0:
        print("(no output)")


if __name__ == "__main__":
    main(sys.argv[1:])
