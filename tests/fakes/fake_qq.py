"""A stand-in for the QQ bot platform (API v2), for tests, on 127.0.0.1.

HTTP (point TAVREL_QQ_TOKEN_URL at ``token_url`` and TAVREL_QQ_API_BASE at ``http_url``):
  POST /app/getAppAccessToken   {appId, clientSecret} -> {access_token, expires_in: "7200"} (a text, as the
                                platform sends it); a wrong secret gets {code, message}
  GET  /gateway/bot             needs "Authorization: QQBot <token>" -> {url, shards, session_start_limit}
  POST /v2/users/{openid}/messages, POST /dms/{guild_id}/messages   replies; the same (msg_id, msg_seq)
                                twice is refused as the platform does
WebSocket gateway: hello with ``heartbeat_interval``, identify -> READY, resume -> missed events replayed,
then RESUMED; heartbeats answered with op 11. ``dispatch`` sends an event with the next sequence number to
the live session (or keeps it for a resume). ``silent = True``: the gateway accepts the upgrade and says
nothing.
"""

from __future__ import annotations

import json
import time
import uuid

from fake_platform import Connection, Platform, serve_main


class FakeQQ(Platform):
    def __init__(self, app_id: str = "qq-app", secret: str = "qq-secret"):
        super().__init__()
        self.app_id = app_id
        self.secret = secret
        self.heartbeat_ms = 45000
        self.silent = False
        self.tokens: list[str] = []
        self.sessions: set[str] = set()
        self.events: list[dict] = []  # every dispatch, for replay on resume
        self.seq = 0
        self.identifies: list[dict] = []
        self.resumes: list[dict] = []
        self.heartbeats: list[tuple[float, object]] = []
        self.replies: set[tuple[str, int]] = set()
        self.live: Connection | None = None

    @property
    def token_url(self) -> str:
        return self.http_url + "/app/getAppAccessToken"

    def _authorized(self, request: dict) -> bool:
        auth = request["headers"].get("authorization", "")
        return auth.startswith("QQBot ") and auth[6:] in self.tokens

    def route(self, request: dict):
        body = request["body"] if isinstance(request["body"], dict) else {}
        path = request["path"]
        if path == "/app/getAppAccessToken" and request["method"] == "POST":
            if body.get("appId") != self.app_id or body.get("clientSecret") != self.secret:
                return 200, {"code": 100016, "message": "invalid appid or secret"}
            with self.lock:
                token = f"qt-{len(self.tokens) + 1}"
                self.tokens.append(token)
            return 200, {"access_token": token, "expires_in": "7200"}
        if not self._authorized(request):
            return 401, {"code": 11241, "message": "wrong token"}
        if path == "/gateway/bot" and request["method"] == "GET":
            return 200, {"url": self.ws_url + "/websocket", "shards": 1,
                         "session_start_limit": {"total": 1000, "remaining": 999, "reset_after": 86400000,
                                                 "max_concurrency": 1}}
        if request["method"] == "POST" and (path.startswith("/v2/users/") or path.startswith("/dms/")) \
                and path.endswith("/messages"):
            key = (body.get("msg_id"), body.get("msg_seq", 1))
            with self.lock:
                if key in self.replies:
                    return 400, {"code": 40054005, "message": "duplicate msg_seq"}
                self.replies.add(key)
            return 200, {"id": uuid.uuid4().hex, "timestamp": "2026-01-01T00:00:00+08:00"}
        return 404, {"code": 404, "message": "not found"}

    def accept_upgrade(self, path: str) -> bool:
        return path.startswith("/websocket")

    async def on_connect(self, conn: Connection) -> None:
        if not self.silent:
            await conn.ws.send(json.dumps({"op": 10, "d": {"heartbeat_interval": self.heartbeat_ms}}))

    def _next(self, t: str, d, live: Connection | None = None) -> tuple[dict, Connection | None]:
        """The event with the next sequence number, and the session it goes to now (None: kept for a resume).
        With ``live`` that connection becomes the live session first."""
        with self.lock:
            if live is not None:
                self.live = live
            self.seq += 1
            event = {"op": 0, "s": self.seq, "t": t, "d": d, "id": f"{t}:{uuid.uuid4().hex[:8]}"}
            self.events.append(event)
            self.lock.notify_all()
            return event, self.live

    async def on_frame(self, conn: Connection, frame) -> None:
        if not isinstance(frame, dict):
            return
        op, d = frame.get("op"), frame.get("d")
        if op == 1:
            with self.lock:
                self.heartbeats.append((time.monotonic(), d))
                self.lock.notify_all()
            await conn.ws.send(json.dumps({"op": 11}))
        elif op == 2:
            with self.lock:
                self.identifies.append(d)
                self.lock.notify_all()
            token = (d or {}).get("token", "")
            if not token.startswith("QQBot ") or token[6:] not in self.tokens:
                await conn.ws.close(4004, "authentication failed")
                return
            session_id = str(uuid.uuid4())
            with self.lock:
                self.sessions.add(session_id)
            ready, _ = self._next("READY", {"version": 1, "session_id": session_id,
                                            "user": {"id": "bot-1", "username": "tavrel-bot", "bot": True},
                                            "shard": [0, 1]}, live=conn)
            await conn.ws.send(json.dumps(ready))
        elif op == 6:
            with self.lock:
                self.resumes.append(d)
                self.lock.notify_all()
            d = d or {}
            if d.get("session_id") not in self.sessions:
                await conn.ws.send(json.dumps({"op": 9, "d": False}))
                return
            with self.lock:
                missed = [e for e in self.events if e["s"] > d.get("seq", 0)]
            for event in missed:
                await conn.ws.send(json.dumps(event))
            resumed, _ = self._next("RESUMED", "", live=conn)
            await conn.ws.send(json.dumps(resumed))

    # -- the test's side ---------------------------------------------------------------------------
    def dispatch(self, t: str, d: dict) -> dict:
        """An event for the live session; kept for a resume when there is none."""
        event, conn = self._next(t, d)
        if conn is not None and not conn.closed:
            self.send(conn, event)
        return event

    def c2c(self, content: str, msg_id: str | None = None, openid: str = "openid-alice") -> dict:
        return self.dispatch("C2C_MESSAGE_CREATE", {
            "id": msg_id or f"ROBOT1.0_{uuid.uuid4().hex}", "content": content, "timestamp": "2026-01-01T00:00:00+08:00",
            "author": {"id": "union-" + openid, "user_openid": openid, "union_openid": "union-" + openid}})

    def direct(self, content: str, msg_id: str | None = None, author_id: str = "user-bob",
               guild_id: str = "dm-guild-9") -> dict:
        return self.dispatch("DIRECT_MESSAGE_CREATE", {
            "id": msg_id or uuid.uuid4().hex, "content": content, "channel_id": "dm-channel-9", "guild_id": guild_id,
            "src_guild_id": "guild-1", "author": {"id": author_id, "username": "Bob", "bot": False},
            "timestamp": "2026-01-01T00:00:00+08:00"})

    def replies_to(self) -> list[dict]:
        with self.lock:
            return [r for r in self.requests if r["method"] == "POST" and r["path"].endswith("/messages")]

    def wait_replies(self, count: int, timeout: float = 15) -> list[dict]:
        return self.wait_for(lambda: (lambda found: found if len(found) >= count else None)(
            [r for r in self.requests if r["method"] == "POST" and r["path"].endswith("/messages")]),
            f"{count} replies", timeout)


if __name__ == "__main__":
    import sys
    sys.exit(serve_main(FakeQQ()))
