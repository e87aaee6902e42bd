"""The gateway's HTTP is its own client: model calls and the web tools leave no libcurl (nor its
TLS, Kerberos and LDAP chain) mapped in the process, and the turn still works end to end."""

import pathlib

from desktop import Gateway, Window, run
from test_web_tools import services  # noqa: F401 - the fixture


def test_model_calls_and_web_fetch_map_no_http_library(tavrel, services):  # noqa: F811
    llm, site, _cloud = services
    llm.script([
        {"tool_calls": [
            {"id": "f1", "name": "web_fetch", "arguments": {"url": site.url + "/page/news_article.html"}},
            {"id": "f2", "name": "web_fetch", "arguments": {"url": site.url + "/redirect/3"}},
        ]},
        {"content": "read them"},
    ])

    async def main(gw):
        w = await Window.open(gw)
        await w.expect("connected")
        await w.send({"type": "auth", "token": "tok"})
        await w.send({"type": "message", "content": "read these pages"})
        done = await w.expect("message", timeout=60)
        assert done["content"] == "read them"
        await w.close()

    with Gateway(tavrel, llm.url) as gw:
        run(main(gw))
        maps = pathlib.Path(f"/proc/{gw.proc.pid}/maps").read_text()
        assert "libcurl" not in maps
        assert "libgssapi" not in maps and "libldap" not in maps
    requests = llm.requests()
    assert len(requests) == 2
    results = {m["tool_call_id"]: m["content"] for m in requests[1]["body"]["messages"] if m.get("role") == "tool"}
    assert "arrived" in results["f2"]
    assert len(results["f1"]) > 200
