"""Headless Chromium driven through chromedriver, for the gateway's chat page."""

import contextlib
import json
import os
import pathlib
import shutil
import tempfile
import time

CHROMIUM = os.environ.get("TAVREL_CHROMIUM", "/usr/lib/chromium/chromium")
CHROMEDRIVER = os.environ.get("TAVREL_CHROMEDRIVER", shutil.which("chromedriver") or "/usr/bin/chromedriver")


def available() -> bool:
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)


@contextlib.contextmanager
def chromium(width: int = 1100, height: int = 760, lang: str = "en-US"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="tavrel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={profile}", f"--window-size={width},{height}", f"--lang={lang}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    for arg in args:
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(15)
    driver.set_script_timeout(15)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def wait_for(predicate, timeout: float = 15, what: str = "condition"):
    """The first truthy value of `predicate()` within `timeout` seconds."""
    deadline = time.time() + timeout
    last_error = None
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # elements not there yet, stale ones
            last_error = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def screenshot(driver, path: pathlib.Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(path))


def viewport(driver, width: int, height: int, mobile: bool = False) -> None:
    """Lays the page out at exactly this size (a headless window has a minimum width of its own)."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def reset_viewport(driver) -> None:
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# Records what the page sends on its WebSocket and lets a test hand the page frames as if the
# gateway had sent them, on the page's real connection.
SOCKET_HOOK = """
(() => {
  const Native = window.WebSocket;
  window.__sent = [];
  window.__sockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) { super(...args); window.__sockets.push(this); }
    send(data) { window.__sent.push(String(data)); return super.send(data); }
  };
  window.__inject = (frames) => {
    const ws = window.__sockets[window.__sockets.length - 1];
    for (const f of frames) ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(f) }));
  };
})();
"""


@contextlib.contextmanager
def hooked_socket(driver):
    """While open, pages loaded in `driver` record their sent frames and take injected ones."""
    added = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": SOCKET_HOOK})
    try:
        yield
    finally:
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})


def sent_frames(driver) -> list[dict]:
    return [json.loads(f) for f in driver.execute_script("return window.__sent || []")]


def inject(driver, *frames) -> None:
    driver.execute_script("window.__inject(arguments[0])", list(frames))
