"""A stand-in for DingTalk's stream mode and open API, for tests, on 127.0.0.1.

HTTP (point TAVREL_DINGTALK_API_BASE at ``http_url``):
  POST /v1.0/gateway/connections/open   {clientId, clientSecret, subscriptions} -> {endpoint, ticket}; a wrong
                                        secret gets 401; every ticket works for one upgrade only
  POST /v1.0/oauth2/accessToken         {appKey, appSecret} -> {accessToken, expireIn}
  POST /v1.0/robot/oToMessages/batchSend  needs x-acs-dingtalk-access-token of an issued token
WebSocket: ``<endpoint>?ticket=...``; the test pushes frames (``push``, ``ping``, ``ask_disconnect``) and reads
the acknowledgements the program sends back (``wait_ack``).

``mute = True`` hands out an endpoint that accepts TCP and never answers the upgrade;
``disconnect_at_once = True`` asks every connection to go away as soon as it opens.
"""

from __future__ import annotations

import asyncio
import json
import urllib.parse
import uuid

from fake_platform import Connection, Platform, serve_main

ROBOT_TOPIC = "/v1.0/im/bot/messages/get"


def robot_message(text: str | None, staff_id: str = "staff-1", sender_id: str = "$:LWCP_v1:$alice",
                  nick: str = "Alice", msgtype: str = "text", **extra) -> dict:
    msg = {"conversationId": "cid-1", "conversationType": "1", "msgId": uuid.uuid4().hex, "msgtype": msgtype,
           "senderId": sender_id, "senderStaffId": staff_id, "senderNick": nick, "robotCode": "ding-app",
           "createAt": 1700000000000}
    if text is not None:
        msg["text"] = {"content": text}
    msg.update(extra)
    return msg


class FakeDingTalk(Platform):
    def __init__(self, client_id: str = "ding-app", client_secret: str = "ding-secret"):
        super().__init__()
        self.client_id = client_id
        self.client_secret = client_secret
        self.tickets: dict[str, bool] = {}  # ticket -> used
        self.tokens: list[str] = []  # the valid ones (a test may revoke them)
        self.issued = 0
        self.token_lifetime = 7200
        self.mute = False
        self.disconnect_at_once = False  # every connection is told to go away as soon as it opens

    def route(self, request: dict):
        body = request["body"] if isinstance(request["body"], dict) else {}
        path = request["path"]
        if request["method"] != "POST":
            return 405, {"code": "MethodNotAllowed"}
        if path == "/v1.0/gateway/connections/open":
            if request["headers"].get("accept") != "application/json":
                return 406, {"code": "NotAcceptable"}
            if body.get("clientId") != self.client_id or body.get("clientSecret") != self.client_secret:
                return 401, {"code": "InvalidAuthentication", "message": "clientId or clientSecret is invalid"}
            ticket = str(uuid.uuid4())
            with self.lock:
                self.tickets[ticket] = False
            base = self.mute_url if self.mute else self.ws_url
            return 200, {"endpoint": base + "/connect", "ticket": ticket}
        if path == "/v1.0/oauth2/accessToken":
            if body.get("appKey") != self.client_id or body.get("appSecret") != self.client_secret:
                return 400, {"code": "invalidClientIdOrSecret", "message": "invalid"}
            with self.lock:
                self.issued += 1
                token = f"at-{self.issued}"
                self.tokens.append(token)
            return 200, {"accessToken": token, "expireIn": self.token_lifetime}
        if path == "/v1.0/robot/oToMessages/batchSend":
            if request["headers"].get("x-acs-dingtalk-access-token") not in self.tokens:
                return 401, {"code": "InvalidAuthentication", "message": "token is not valid"}
            return 200, {"processQueryKey": uuid.uuid4().hex, "invalidStaffIdList": [],
                         "flowControlledStaffIdList": []}
        return 404, {"code": "NotFound"}

    def accept_upgrade(self, path: str) -> bool:
        parts = urllib.parse.urlsplit(path)
        ticket = dict(urllib.parse.parse_qsl(parts.query)).get("ticket")
        with self.lock:
            if parts.path != "/connect" or ticket not in self.tickets or self.tickets[ticket]:
                return False
            self.tickets[ticket] = True
            return True

    async def on_connect(self, conn: Connection) -> None:
        if self.disconnect_at_once:
            _, frame = self.frame("SYSTEM", "disconnect", {"reason": "rebalancing"})
            await conn.ws.send(json.dumps(frame))

    # -- the test's side ---------------------------------------------------------------------------
    def frame(self, type_: str, topic: str, data, message_id: str | None = None) -> tuple[str, dict]:
        message_id = message_id or uuid.uuid4().hex
        return message_id, {"specVersion": "1.0", "type": type_,
                            "headers": {"topic": topic, "contentType": "application/json", "messageId": message_id,
                                        "time": "1700000000000", "appId": "app-1"},
                            "data": data if isinstance(data, str) else json.dumps(data, ensure_ascii=False)}

    def push(self, conn: Connection, message: dict, topic: str = ROBOT_TOPIC) -> str:
        """A robot message; returns its message id."""
        message_id, frame = self.frame("CALLBACK", topic, message)
        self.send(conn, frame)
        return message_id

    def ping(self, conn: Connection, opaque: str) -> str:
        message_id, frame = self.frame("SYSTEM", "ping", {"opaque": opaque})
        self.send(conn, frame)
        return message_id

    def ask_disconnect(self, conn: Connection, reason: str = "connection is expired") -> None:
        """As before a rebalancing: the disconnect frame, then the connection ends shortly after."""
        _, frame = self.frame("SYSTEM", "disconnect", {"reason": reason})
        self.send(conn, frame)

        async def later():
            await asyncio.sleep(3)
            if not conn.closed:
                conn.ws.transport.abort()
        asyncio.run_coroutine_threadsafe(later(), self._loop)

    def wait_ack(self, conn: Connection, message_id: str, timeout: float = 15) -> dict:
        return self.wait_frame(conn, lambda f: isinstance(f, dict) and f.get("headers", {}).get("messageId") ==
                               message_id, f"acknowledgement of {message_id}", timeout)

    def sends(self) -> list[dict]:
        return self.requests_to("/v1.0/robot/oToMessages/batchSend")


if __name__ == "__main__":
    import sys
    sys.exit(serve_main(FakeDingTalk()))
