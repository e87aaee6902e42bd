#!/usr/bin/python3
"""The chat page's Markdown renderer and its streaming view, measured in headless Chromium.

Serves web/ from a loopback HTTP server (the files the gateway compiles in) and, in the page,
times renderMarkdown over replies of growing size and of several kinds, then a reply fed to the
streaming view as deltas (the work of putting text on screen, throttled flushes included, until
the last delta is shown: the time spent in the page's own code, and the wall time). Every figure is the median of --runs runs, in milliseconds.

    /usr/bin/python3 bench/page_markdown.py [--runs 5] [--sizes 8,32,128,512]

A linear renderer shows time growing with size by about the size's factor (4x from 32 to 128 KB).
"""

import argparse
import functools
import http.server
import os
import pathlib
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import browser  # noqa: E402

KINDS = {
    "prose": "Some **bold** and *italic* text with `code`, a [link](https://example.org/x) and more words. ",
    "mixed": ("## Heading\n\nA paragraph with **bold** and a [link](https://example.org).\n\n- one\n- two\n\n"
              "| a | b |\n|:--|--:|\n| 1 | 2 |\n\n```python\ndef f(x):\n    return x + 1  # note\n```\n\n"),
    "unclosed links": "[a](",
    "unclosed bold": "**a ",
    "code": "```js\n" + "const x = foo(\"s\", 42); // c\n" * 1 + "```\n",
}

RENDER = """
const [text, runs] = arguments;
const done = arguments[arguments.length - 1];
import('/markdown.js').then((m) => {
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t0 = performance.now();
    const d = document.createElement('div');
    d.append(m.renderMarkdown(text));
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  done(times[Math.floor(times.length / 2)]);
});
"""

STREAM = """
const [text, piece, runs] = arguments;
const done = arguments[arguments.length - 1];
import('/stream.js').then(async (s) => {
  const work = [];
  const wall = [];
  let deltas = 0;
  for (let r = 0; r < runs; r++) {
    const node = document.createElement('article');
    const body = document.createElement('div');
    node.append(body);
    document.body.append(node);
    const view = new s.StreamView(node, body);
    let busy = 0;
    const flush = view.flush.bind(view);
    view.flush = () => {
      const t = performance.now();
      flush();
      busy += performance.now() - t;
    };
    const t0 = performance.now();
    let i = 0;
    for (let at = 0; at < text.length; at += piece * 64) {
      const t = performance.now();
      for (let k = at; k < Math.min(text.length, at + piece * 64); k += piece) view.add(i++, text.slice(k, k + piece));
      busy += performance.now() - t;
      await new Promise((ok) => setTimeout(ok, 0));  // the socket's own pace: a batch of frames at a time
    }
    view.flush();
    deltas = i;
    wall.push(performance.now() - t0);
    work.push(busy);
    node.remove();
  }
  const mid = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
  done([mid(work), mid(wall), deltas]);
});
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    """web/ as files, and an empty page to import the modules from (the chat page would connect)."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/bench.html":
            return super().do_GET()
        body = b"<!doctype html><meta charset=utf-8><title>bench</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="8,32,128,512")
    args = ap.parse_args()
    sizes = [int(s) * 1024 for s in args.sizes.split(",")]
    handler = functools.partial(Quiet, directory=str(ROOT / "web"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with browser.chromium() as driver:
            driver.set_script_timeout(300)
            driver.get(f"http://127.0.0.1:{server.server_address[1]}/bench.html")
            print(f"renderMarkdown, median of {args.runs} runs (ms):")
            print("kind".ljust(16) + "".join(f"{s // 1024:>8} KB" for s in sizes))
            for kind, unit in KINDS.items():
                cells = []
                for size in sizes:
                    text = (unit * (size // len(unit) + 1))[:size]
                    cells.append(driver.execute_async_script(RENDER, text, args.runs))
                print(kind.ljust(16) + "".join(f"{c:>11.1f}" for c in cells))
            print(f"\nstreaming view, 16-character deltas in batches of 64: page's own work and wall time until the"
                  f" last is shown (ms, median of {args.runs}; wall time includes the browser's 4 ms timer floor)")
            for kind in ("mixed", "unclosed links"):
                unit = KINDS[kind]
                cells = []
                for size in sizes:
                    text = (unit * (size // len(unit) + 1))[:size]
                    work, wall, deltas = driver.execute_async_script(STREAM, text, 16, args.runs)
                    cells.append(f"{work:.0f} / {wall:.0f} ({deltas})")
                print(kind.ljust(16) + "".join(f"{c:>22}" for c in cells))
    finally:
        server.shutdown()
        server.server_close()
    print(f"\nload average: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main())
