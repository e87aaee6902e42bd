"""The model's web and image tools in a running gateway: a desktop turn in which the model fetches a
page from a local site, searches, and has an image described by the cloud service."""

import base64
import http.server
import json
import pathlib
import threading
import urllib.request

import pytest

from desktop import Gateway, Window, run
from fake_llm import FakeLLM

import fake_cloud
import fake_web

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
)


class _Served:
    """A handler class served on 127.0.0.1 from a thread for the length of a test."""

    def __init__(self, handler, state=None):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        if state is not None:
            self.server.state = state
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def _cloud_handler(llm_url: str):
    """The cloud service as the gateway sees it: chat under /v1 from the fake model, the rest from
    the fake cloud."""

    class Handler(fake_cloud.Handler):
        def _handle(self):
            if not self.path.startswith("/v1/"):
                return super()._handle()
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length")}
            req = urllib.request.Request(llm_url + self.path, data=body, headers=headers, method=self.command)
            with urllib.request.urlopen(req, timeout=30) as answer:
                payload = answer.read()
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.headers.get("Content-Type", "application/json"))
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        do_GET = do_POST = _handle

    return Handler


@pytest.fixture
def services():
    with FakeLLM(strict=False) as llm:
        site = _Served(fake_web.Handler)
        cloud = _Served(_cloud_handler(llm.url), fake_cloud.State())
        try:
            yield llm, site, cloud
        finally:
            cloud.close()
            site.close()


def _script_cloud(cloud, path, replies):
    body = json.dumps({"path": path, "replies": replies}).encode()
    urllib.request.urlopen(urllib.request.Request(cloud.url + "/_control/script", data=body, method="POST"), timeout=5)


def _cloud_requests(cloud):
    with urllib.request.urlopen(cloud.url + "/_control/requests", timeout=5) as answer:
        return json.loads(answer.read())


def _tool_result(request, call_id: str) -> str:
    for m in request["body"]["messages"]:
        if m.get("role") == "tool" and m.get("tool_call_id") == call_id:
            # (The turn appends its time reminder to the last tool result.)
            return m["content"].split("\n\n<system-reminder>")[0]
    raise AssertionError(f"no result for {call_id}")


def test_fetch_search_and_vision_in_one_turn(tavrel, services):
    llm, site, cloud = services
    image = tavrel.home / "chart.png"
    image.write_bytes(PNG)
    page = site.url + "/page/news_article.html"
    llm.script([
        {"tool_calls": [
            {"id": "f1", "name": "web_fetch", "arguments": {"url": page}},
            {"id": "f2", "name": "web_fetch", "arguments": {"url": site.url + "/redirect/6"}},
            {"id": "s1", "name": "web_search", "arguments": {"query": "四号线 开通", "count": 3}},
            {"id": "v1", "name": "vision", "arguments": {"image": str(image), "prompt": "图里是什么？"}},
        ]},
        {"content": "看完了"},
    ])
    _script_cloud(cloud, "/api/web/search", [{"body": {
        "results": [{"title": "四号线今日开通", "url": "https://n.example/4", "content": "全长三十二公里", "media": "示例日报"}],
        "remaining": 9, "max": 10, "reset_info": {"date": "2026-12-16", "time": "00:00"}}}])
    _script_cloud(cloud, "/api/vision/analyze", [{"body": {"result": "一个像素", "remaining": 2, "max": 5}}])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok-e2e"})
        await w.send({"type": "message", "content": "查一下四号线"})
        done = await w.expect("message", timeout=60)
        assert done["content"] == "看完了"
        await w.close()

    with Gateway(tavrel, cloud.url) as gw:
        run(main(gw))

    requests = llm.requests()
    assert len(requests) == 2
    names = [t["function"]["name"] for t in requests[0]["body"]["tools"]]
    assert names.index("run_python") < names.index("web_search") < names.index("web_fetch") < names.index("vision")

    fetched = json.loads(_tool_result(requests[1], "f1"))
    assert list(fetched) == ["url", "finalUrl", "status", "extractor", "truncated", "length", "text"]
    assert fetched["url"] == page and fetched["finalUrl"] == page and fetched["status"] == 200
    assert fetched["extractor"] == "readability"
    assert fetched["text"].startswith("# 城市轨道交通四号线今日开通\n\n")
    assert "全自动运行系统" in fetched["text"]
    assert "网友评论" not in fetched["text"] and "热点排行" not in fetched["text"]

    too_far = json.loads(_tool_result(requests[1], "f2"))
    assert list(too_far) == ["error", "url"] and "redirect" in too_far["error"].lower()

    assert _tool_result(requests[1], "s1") == (
        "Results for: 四号线 开通\n\n1. 四号线今日开通\n   来源: 示例日报\n   链接: https://n.example/4\n"
        "   摘要: 全长三十二公里\n\n[剩余搜索次数: 9/10，将在2026-12-16 00:00重置]"
    )
    assert _tool_result(requests[1], "v1") == "一个像素\n\n[剩余vision次数: 2/5]"

    seen = {r["path"]: r for r in _cloud_requests(cloud)}
    assert seen["/api/web/search"]["headers"]["authorization"] == "Bearer tok-e2e"
    assert seen["/api/web/search"]["body"] == {"query": "四号线 开通", "count": 3}
    assert seen["/api/vision/analyze"]["body"] == {
        "image": "data:image/png;base64," + base64.b64encode(PNG).decode(), "prompt": "图里是什么？"}
