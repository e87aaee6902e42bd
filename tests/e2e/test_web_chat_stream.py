"""The chat page's reply as the model writes it ("message_delta" frames), and its Markdown renderer's
cost, in real headless Chromium on the page the gateway serves. Frames are handed to the page on
its real connection (browser.inject), so the page's side is tested whatever the gateway sends."""

import time

import pytest

import browser
from browser import wait_for
from desktop import Gateway
from fake_llm import FakeLLM

pytestmark = pytest.mark.skipif(not browser.available(), reason="chromium, chromedriver and selenium are needed")


@pytest.fixture(scope="module")
def llm():
    with FakeLLM(strict=False) as fake:
        yield fake


@pytest.fixture(scope="module")
def page(tmp_path_factory, llm):
    """One gateway and one page for the module: these tests only look at what the page does."""
    import conftest
    runner = conftest.Runner(tmp_path_factory.mktemp("home"))
    with Gateway(runner, llm.url) as gw, browser.chromium() as driver, browser.hooked_socket(driver):
        driver.get(f"http://127.0.0.1:{gw.port}/")
        wait_for(lambda: driver.find_element("id", "status").text == "connected", what="the page to connect")
        yield driver


def css(driver, selector):
    return driver.find_elements("css selector", selector)


def delta(mid, index, text):
    return {"type": "message_delta", "message_id": mid, "delta": text, "index": index}


def final(mid, content):
    return {"type": "message", "message_id": mid, "content": content, "timestamp": "2026-12-01T10:00:00"}


def stream_text(driver, mid):
    return driver.execute_script(
        "const n = document.querySelector(`article[data-message-id='${arguments[0]}']`);"
        "return n ? n.querySelector('.body').textContent : null", mid)


def test_the_page_asks_for_deltas_first_thing_on_its_socket(page):
    sent = browser.sent_frames(page)
    assert sent[0] == {"type": "hello", "capabilities": ["stream"]}


def test_deltas_shown_in_order_without_repeats_or_gaps_then_replaced_by_the_final_reply(page):
    parts = ["Hel", "lo, ", "wor", "ld", "!"]
    # Out of order, one repeated, one repeated after it was used: shown once each, in index order.
    order = [0, 2, 1, 1, 3, 2, 4]
    browser.inject(page, *[delta("msg_a", i, parts[i]) for i in order[:3]])
    wait_for(lambda: stream_text(page, "msg_a") == "Hello, wor", what="the first three parts")
    browser.inject(page, *[delta("msg_a", i, parts[i]) for i in order[3:]])
    wait_for(lambda: stream_text(page, "msg_a") == "Hello, world!", what="the whole text")
    # A gap holds what comes after it until it is filled.
    browser.inject(page, delta("msg_b", 0, "one "), delta("msg_b", 2, "three"))
    wait_for(lambda: stream_text(page, "msg_b") == "one ", what="the part before the gap")
    browser.inject(page, delta("msg_b", 1, "two "))
    wait_for(lambda: stream_text(page, "msg_b") == "one two three", what="the gap filled")
    assert page.find_element("css selector", "article[data-message-id='msg_a']").get_attribute("class").split() == \
        ["msg", "assistant", "streaming"]

    browser.inject(page, final("msg_a", "Hello, **world**!"))
    wait_for(lambda: not css(page, "article.streaming[data-message-id='msg_a']"), what="the stream replaced")
    browser.inject(page, delta("msg_a", 5, " late"))  # after the final frame: nothing more to show
    shown = css(page, "article[data-message-id='msg_a']")
    assert len(shown) == 1 and shown[0].text.startswith("Hello, world!")
    assert shown[0].find_element("css selector", "strong").text == "world"
    # The other stream is untouched, and the reply was announced for screen readers.
    assert stream_text(page, "msg_b") == "one two three"
    assert "Hello, **world**!" in page.find_element("id", "announce").get_attribute("textContent")
    # Index 0 again: the model call was retried, its text starts afresh (held later parts included).
    browser.inject(page, delta("msg_b", 4, " lost"), delta("msg_b", 0, "Second "), delta("msg_b", 1, "try"))
    wait_for(lambda: stream_text(page, "msg_b") == "Second try", what="the retried text")


def test_a_stream_that_goes_on_to_tools_ends_as_the_turns_interim_text(page):
    browser.inject(page, delta("msg_t", 0, "Let me look "), delta("msg_t", 1, "at the files."))
    wait_for(lambda: stream_text(page, "msg_t") == "Let me look at the files.", what="the stream")
    browser.inject(page, {"type": "tool_progress", "tool_name": "thinking", "status": "progress",
                          "content": "Let me look at the files.", "message_id": "msg_t",
                          "timestamp": "2026-12-01T10:00:00"})
    assert stream_text(page, "msg_t") is None
    assert css(page, ".progress .thinking")[-1].text == "Let me look at the files."


def test_a_long_stream_ends_as_the_whole_text_rendered_at_once(page):
    """Blocks finished once and a last block rendered again: the result is the same page text as
    rendering the whole reply, for prose, lists, a table and a fence with blank lines inside."""
    reply = "".join(
        f"## Part {k}\n\nSome *text* with `code` and a [link](https://example.org/{k}).\n\n"
        f"- item {k}.1\n- item {k}.2\n\n| a | b |\n|---|--:|\n| {k} | {k * 2} |\n\n"
        f"```python\ndef f{k}(x):\n\n    return x + {k}\n```\n\n" for k in range(40))
    reply += "x" * 6000 + " tail without a blank line"  # a last block past the plain-text limit
    pieces = [reply[i:i + 7] for i in range(0, len(reply), 7)]
    frames = [delta("msg_long", i, p) for i, p in enumerate(pieces)]
    for start in range(0, len(frames), 500):
        browser.inject(page, *frames[start:start + 500])
    expected = page.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "import('/markdown.js').then((m) => { const d = document.createElement('div');"
        "d.append(m.renderMarkdown(arguments[0])); done(d.textContent); });", reply)
    wait_for(lambda: stream_text(page, "msg_long").endswith("tail without a blank line"), what="the end of the stream")
    assert stream_text(page, "msg_long") == expected
    # Every code block of the finished part was rendered once: 40 of them, none twice.
    assert len(css(page, "article[data-message-id='msg_long'] .code-block")) == 40
    browser.inject(page, final("msg_long", reply))
    wait_for(lambda: not css(page, "article.streaming[data-message-id='msg_long']"), what="the final reply")
    assert len(css(page, "article[data-message-id='msg_long'] .code-block")) == 40


PATHOLOGICAL = [
    ("unclosed links", "[a](" * 32768),
    ("unclosed images", "![a](" * 26000),
    ("brackets", "[" * 131072),
    ("unclosed bold", "**a " * 32768),
    ("unclosed italics", "_a " * 43000),
    ("unclosed strike", "~~a " * 32768),
    ("unclosed code", "``a " * 32768),
    ("labels without targets", "[a]" * 43000),
    ("titles never closed", '[a](b "' * 18000),
    ("bare links", "http://(" * 16000),
    ("nested emphasis", "*_" * 65536),
    ("a table row of spaces", "a|b\n" + " " * 131072 + "x"),
    ("a heading of hashes", "# " + "#" * 131072 + "x"),
    ("deep quotes", "> " * 60000 + "x"),
]


@pytest.mark.parametrize("name,text", PATHOLOGICAL, ids=[n for n, _ in PATHOLOGICAL])
def test_markdown_stays_linear_on_unclosed_markup(page, name, text):
    """A guard against quadratic rendering (the old renderer took 2 s on 128 KB of "[a]("), not a
    benchmark: bench/page_markdown.py measures."""
    took, shown = page.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "import('/markdown.js').then((m) => { const t0 = performance.now();"
        "const d = document.createElement('div'); d.append(m.renderMarkdown(arguments[0]));"
        "done([performance.now() - t0, d.textContent.length]); });", text)
    assert took < 200, f"{name}: {took:.0f} ms for {len(text)} characters"
    assert shown > len(text) * 0.3  # the text is shown, not dropped


FEED = """
const [text, piece] = arguments;
const done = arguments[arguments.length - 1];
import('/stream.js').then((s) => {
  const node = document.createElement('article');
  const body = document.createElement('div');
  node.append(body);
  const view = new s.StreamView(node, body);
  let i = 0;
  let flushes = 0;
  for (let at = 0; at < text.length; at += piece) {
    view.add(i++, text.slice(at, at + piece));
    if (i % 64 === 0) {
      view.flush();  // as often as the page would while deltas keep coming
      flushes++;
    }
  }
  view.flush();
  done([view.rendered, flushes + 1, body.textContent.length]);
});
"""

MIXED = ("## Part\n\nSome *text* with `code` and a [link](https://example.org).\n\n- one\n- two\n\n"
         "```js\nconst x = 1;\n\nfoo(x);\n```\n\n")


@pytest.mark.parametrize("name,text,tail", [
    ("blocks", (MIXED * (131072 // len(MIXED) + 1))[:131072], 200),
    ("one long line", "[a](" * 32768, 4096),
], ids=["blocks", "one long line"])
def test_a_streamed_reply_is_rendered_once_not_again_per_delta(page, name, text, tail):
    """Finished blocks are rendered once; a flush renders again only the last block, and a last block
    longer than 4 KB grows as plain text. Rendering the whole reply per flush would give the
    renderer about flushes x length / 2 characters (some 16 MB here)."""
    rendered, flushes, shown = page.execute_async_script(FEED, text, 16)
    assert shown >= len(text) * 0.5  # the markup itself is not shown
    assert rendered <= len(text) + flushes * tail, f"{rendered} characters rendered over {flushes} flushes"


def test_a_reply_streamed_by_the_gateway_is_shown_while_it_is_written(tmp_path):
    """End to end with the gateway's own streaming: interim text ends in the turn's block, the answer
    grows in the page and is replaced by its final frame."""
    import conftest
    runner = conftest.Runner(tmp_path)
    answer = " ".join(f"word{i}" for i in range(60))
    with FakeLLM(strict=False) as llm, Gateway(runner, llm.url, env={"TAVREL_AUTH_TOKEN": "t"}) as gw, \
            browser.chromium() as driver:
        llm.script([
            {"content": "Let me check.", "tool_calls": [{"id": "c1", "name": "list_dir", "arguments": {"path": "."}}],
             "chunk_delay": 0.05},
            {"content": answer, "chunk_delay": 0.3},
        ])
        driver.get(f"http://127.0.0.1:{gw.port}/")
        wait_for(lambda: driver.find_element("id", "status").text == "connected", what="the page to connect")
        try:
            gw.wait_log("said hello (streaming: on)", timeout=3)
        except AssertionError:
            pytest.skip("this gateway sends whole replies only")
        driver.find_element("id", "input").send_keys("what is here?")
        driver.find_element("id", "send").click()
        seen = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            node = driver.execute_script(
                "const n = [...document.querySelectorAll('.msg.assistant')].pop();"
                "return n ? [n.classList.contains('streaming'), n.querySelector('.body').textContent] : null")
            if node and node[1].startswith("word"):
                seen.append(node)
                if not node[0]:
                    break
        assert seen and not seen[-1][0], "the final reply never came"
        partial = [text for streaming, text in seen if streaming]
        # Shown as it grew (the whole text may show before the final frame comes), never out of order.
        assert all(answer.startswith(text) for text in partial), partial
        assert any(len(text) < len(answer) for text in partial)
        assert seen[-1][1] == answer and not css(driver, ".streaming")
        assert css(driver, ".progress .thinking")[-1].get_attribute("textContent") == "Let me check."
        assert len(css(driver, ".msg.assistant")) == 1
