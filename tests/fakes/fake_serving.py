"""What every fake's command line shares: announce the port, then serve until the parent lets go."""

from __future__ import annotations

import os
import stat
import threading


def stdin_is_watchable() -> bool:
    """Only a pipe or socket reports the parent's end by end of file; a terminal or /dev/null does not."""
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def wait_for_parent(watch_stdin: bool = True) -> None:
    """Returns when stdin reaches end of file (the parent closed it or ended) or on Ctrl+C; when stdin
    cannot tell, or watching is off, only Ctrl+C ends the wait."""
    try:
        if watch_stdin and stdin_is_watchable():
            while os.read(0, 65536):
                pass
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass


def serve_http(server) -> int:
    """Serves `server` on a thread, prints ``PORT <n>`` and returns 0 once the parent lets go."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    wait_for_parent()
    server.shutdown()
    return 0
