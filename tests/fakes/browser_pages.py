"""Local pages for the browser tool tests, on 127.0.0.1 only.

Usage: browser_pages.py [--port N]
Prints "PORT <n>" as its first line, then serves until its standard input closes.

Routes:
  /form          text input, textarea, number input, read-only input, a result line
  /buttons?n=N   N visible buttons (plus hidden ones that must not count)
  /elements?n=N  N visible links and buttons, for snapshot sizes
  /file          a file input that lists the chosen file names
  /select        a select with values and labels
  /long          a page 5000 px high
  /popups        a button that opens 50 pop-ups, and an alert on load
  /dialogs       alert and confirm on load; the answer of confirm is shown
  /download      a link to /file.bin served as an attachment
  /never         a page whose load never ends (a stylesheet that never answers)
  /late          a button that appears after 300 ms
  /covered       a button under an overlay
  /title?t=T     an empty page titled T
"""

import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

FORM = """<!doctype html><html><head><title>Form page</title></head><body>
<label for="name">Name</label><input id="name" type="text" placeholder="your name">
<textarea id="bio"></textarea>
<input id="age" type="number">
<input id="fixed" type="text" value="fixed" readonly>
<button id="go" onclick="document.getElementById('out').textContent='hello ' + document.getElementById('name').value">Submit form</button>
<button id="off" disabled>Disabled</button>
<div id="hover" onmouseenter="this.textContent='hovered'" style="width:100px;height:40px">hover me</div>
<p id="out"></p>
<p id="keys"></p>
<script>
document.getElementById('name').addEventListener('keydown', e => {
  document.getElementById('keys').textContent += e.key + ',';
});
</script>
</body></html>"""

SELECT = """<!doctype html><html><head><title>Select page</title></head><body>
<select id="fruit" onchange="document.getElementById('picked').textContent=this.value">
<option value="a">Apple</option><option value="b">Banana</option><option value="c" disabled>Cherry</option>
</select><p id="picked"></p></body></html>"""

FILE = """<!doctype html><html><head><title>File page</title></head><body>
<input id="f" type="file" multiple onchange="document.getElementById('names').textContent=[...this.files].map(f=>f.name+':'+f.size).join(',')">
<input id="t" type="text"><p id="names"></p></body></html>"""

LONG = """<!doctype html><html><head><title>Long page</title></head><body style="margin:0">
<div style="height:5000px;width:3000px;background:linear-gradient(#fff,#00f)">top</div></body></html>"""

POPUPS = """<!doctype html><html><head><title>Popups</title></head><body>
<button id="many" onclick="for (let i = 0; i < 50; ++i) window.open('/title?t=popup' + i, '_blank')">open many</button>
<script>for (let i = 0; i < 50; ++i) window.open('/title?t=auto' + i, '_blank');</script>
</body></html>"""

DIALOGS = """<!doctype html><html><head><title>Dialogs</title></head><body>
<p id="answer"></p>
<button id="ask" onclick="document.getElementById('answer').textContent = 'confirm=' + confirm('sure?')">ask</button>
<script>alert('hello'); document.getElementById('answer').textContent = 'confirm=' + confirm('really?');</script>
</body></html>"""

DOWNLOAD = """<!doctype html><html><head><title>Download</title></head><body>
<a id="get" href="/file.bin">get the file</a></body></html>"""

NEVER = """<!doctype html><html><head><title>Never</title>
<link rel="stylesheet" href="/hang.css"></head><body>never done</body></html>"""

LATE = """<!doctype html><html><head><title>Late</title></head><body><p id="state">waiting</p>
<script>setTimeout(() => { const b = document.createElement('button'); b.id = 'late';
b.textContent = 'Late button'; b.onclick = () => document.getElementById('state').textContent = 'clicked';
document.body.appendChild(b); }, 300);</script></body></html>"""

COVERED = """<!doctype html><html><head><title>Covered</title></head><body>
<button id="under" onclick="document.title='clicked'">under</button>
<div id="overlay" style="position:fixed;left:0;top:0;width:100%;height:100%;background:rgba(0,0,0,.1)"></div>
</body></html>"""


def buttons(n):
    visible = "".join(f'<button id="b{i}" aria-label="{"label" + str(i) if i % 10 == 0 else ""}">Button {i}</button>'
                      for i in range(n))
    hidden = '<button style="display:none">hidden</button><a href="#" style="display:none">x</a>'
    return f"<!doctype html><html><head><title>Buttons</title></head><body>{hidden}{visible}</body></html>"


def elements(n):
    half = n // 2
    parts = [f'<a href="#a{i}">Link {i}</a>' for i in range(half)]
    parts += [f'<button>Press {i}</button>' for i in range(n - half)]
    return "<!doctype html><html><head><title>Elements</title></head><body>" + "".join(parts) + "</body></html>"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_page(self, body, content_type="text/html; charset=utf-8", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        q = parse_qs(url.query)
        path = url.path
        if path == "/hang.css":
            # Holds the page's load open; ends with the server.
            time.sleep(3600)
            return
        pages = {"/form": FORM, "/select": SELECT, "/file": FILE, "/long": LONG, "/popups": POPUPS,
                 "/dialogs": DIALOGS, "/download": DOWNLOAD, "/never": NEVER, "/late": LATE, "/covered": COVERED}
        if path in pages:
            return self.send_page(pages[path])
        if path == "/buttons":
            return self.send_page(buttons(int(q.get("n", ["70"])[0])))
        if path == "/elements":
            return self.send_page(elements(int(q.get("n", ["1000"])[0])))
        if path == "/title":
            t = q.get("t", [""])[0]
            return self.send_page(f"<!doctype html><html><head><title>{t}</title></head><body>{t}</body></html>")
        if path == "/file.bin":
            return self.send_page(b"\0" * 4096, "application/octet-stream",
                                  [("Content-Disposition", 'attachment; filename="file.bin"')])
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    port = 0
    if "--port" in sys.argv:
        port = int(sys.argv[sys.argv.index("--port") + 1])
    server = Server(("127.0.0.1", port), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
