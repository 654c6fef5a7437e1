#!/usr/bin/env python3
"""The instrument page in a real headless Chromium, driven through chromedriver.

The stand-in runs with fixed values, the server without a window serves every kind on ports of
its own, kelvo-web serves the page; the browser loads it and the test reads each instrument's
readout from the DOM. Then the server is stopped and started again: the page shows it is gone and
comes back by itself. A screenshot of the page is written where --screenshot says.

    browser_test.py --web PROG --sim PROG --server PROG [--screenshot FILE]
"""
import argparse
import base64
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

DEADLINE = 60  # seconds for any one thing to happen

# Preset raw values and what the page must show for them.
PRESETS = [
    "0x0578:s32=-59652324",   # pitch: 5 degrees nose up (nose up is negative)
    "0x057C:s32=119304647",   # bank: 10 degrees left (right wing down is negative)
    "0x02BC:s32=14080",       # 110 kt x 128
    "0x0574:s32=1234",        # whole metres: 4049 ft
    "0x0330:u16=16208",       # 1013.0 hPa x 16
    "0x0580:u32=3221225472",  # heading 270
    "0x02C8:s32=650",         # m/s x 256: +500 ft/min
    "0x0898:s16=12288",       # 75 % RPM
]
EXPECTED = {
    "attitude": ["pitch +5.0\u00b0", "bank L 10.0\u00b0"],
    "airspeed": ["110 kt"],
    "altimeter": ["4049 ft", "QNH 1013.0 hPa"],
    "heading": ["270\u00b0"],
    "vsi": ["+500 ft/min"],
    "rpm": ["75.0 %"],
    "link": ["CONNECTED", "interface 19980005"],
}
SECTIONS = ["ENGINE", "PFD", "SPEED", "ALTIMETER", "VERTICAL", "EHSI", "OILFUEL", "VORADF", "CLOCK"]


_taken = set()
_reserved = []


def free_port(reserve=False):
    """A loopback port nothing listens on now: below the kernel's ephemeral range (so no client
    socket of a test beside this one gets it meanwhile), random, never the same twice here.
    With `reserve`, the probing socket stays bound, not listening, and allows address reuse: other
    tests' probes pass the port over, while a server that binds with address reuse (the Linux
    server and kelvo-web) still listens on it."""
    rng = random.Random()
    for _ in range(1000):
        port = rng.randrange(20000, 32000)
        if port in _taken:
            continue
        s = socket.socket()
        try:
            s.bind(("", port))
        except OSError:
            s.close()
            continue
        if reserve:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            _reserved.append(s)
        else:
            s.close()
        _taken.add(port)
        return port
    raise RuntimeError("no free port")


class Program:
    """A child process whose output lines are collected; waits have deadlines."""

    def __init__(self, args, cwd=None, env=None):
        self.args = args
        self.lines = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, text, start=0, whole=False):
        """Waits for a line holding `text` (being `text`, when `whole`); returns its index."""
        end = time.monotonic() + DEADLINE
        with self.changed:
            while True:
                for i in range(start, len(self.lines)):
                    if (self.lines[i] == text) if whole else (text in self.lines[i]):
                        return i
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"{os.path.basename(self.args[0])} never printed "
                                         f"'{text}':\n" + "\n".join(self.lines))
                self.changed.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(DEADLINE)


class Browser:
    """A W3C WebDriver session with chromedriver and a headless Chromium of its own."""

    def __init__(self, profile):
        self.port = free_port()
        self.driver = Program([shutil.which("chromedriver") or "/usr/bin/chromedriver",
                               f"--port={self.port}"])
        self.driver.wait_for("started successfully")
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--window-size=1180,900",
                "--disable-dev-shm-usage", "--hide-scrollbars"]
        chromium = shutil.which("chromium") or "/usr/bin/chromium"
        caps = {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", f"/session/{self.session}/timeouts", {"script": DEADLINE * 1000 + 5000})

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=DEADLINE + 30) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"chromedriver {method} {path}: {e.read().decode()}") from None

    def open(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def until(self, condition):
        """Waits, round by round of the page, until `condition` (a JS function of the page's
        readouts) holds; returns the readouts. Fails with the last readouts at the deadline."""
        script = """
const [source, deadline, done] = arguments;
const condition = new Function("r", "return (" + source + ")(r);");
const read = () => {
  const r = {banner: document.getElementById("link-banner").dataset.state};
  for (const s of document.querySelectorAll("section.instrument"))
    r[s.id] = [...s.querySelectorAll(".readout span")].map((x) => x.textContent);
  return r;
};
const start = performance.now();
let finished = false;
const test = () => {
  if (finished) return;
  const r = read();
  let ok = false;
  try { ok = condition(r); } catch (e) { ok = false; }
  if (ok || performance.now() - start > deadline) {
    finished = true;
    document.removeEventListener("kelvo-round", test);
    clearInterval(timer);
    done({ok, readouts: r});
  }
};
document.addEventListener("kelvo-round", test);
// Only for the deadline: a page whose rounds stopped still ends the wait.
const timer = setInterval(test, 250);
test();
"""
        result = self.call("POST", f"/session/{self.session}/execute/async",
                           {"script": script, "args": [condition, DEADLINE * 1000]})
        if not result["ok"]:
            raise AssertionError(f"the page never showed {condition}: {result['readouts']}")
        return result["readouts"]

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        finally:
            self.driver.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--screenshot")
    a = parser.parse_args()
    a.web, a.sim, a.server = (os.path.abspath(p) for p in (a.web, a.sim, a.server))

    work = tempfile.mkdtemp(prefix="kelvo-web-browser-")
    programs = []
    browser = None
    try:
        ipc = os.path.join(work, "ipc")
        os.mkdir(ipc, 0o700)
        env = dict(os.environ, KELVO_IPC_DIR=ipc, KELVO_TRACE="1")
        settings = os.path.join(work, "KELVOServer.INI")

        sim_args = [a.sim]
        for p in PRESETS:
            sim_args += ["--set", p]
        sim = Program(sim_args, env=env)
        programs.append(sim)
        sim.wait_for("ready")

        def start_server():
            server = Program([a.server], cwd=work, env=env)
            programs.append(server)
            server.wait_for("link: CONNECTED")
            # The line "ready" itself (the ports listen): "Address already in use" holds the word.
            server.wait_for("ready", whole=True)
            return server

        # A port found free may be taken by a test running beside this one before the server
        # binds it: the server then says so and ends, and starts again on other ports.
        for attempt in range(5):
            with open(settings, "w") as f:
                for section in SECTIONS:
                    f.write(f"[{section}]\nENABLE=Y\nPORT={free_port(reserve=True)}\n")
                f.write("[LIVE]\nENABLE=N\n")
            try:
                server = start_server()
                break
            except AssertionError:
                if attempt == 4 or not any("already in use" in line
                                           for line in programs[-1].lines):
                    raise
                programs.pop().stop()
        http_port = free_port(reserve=True)
        web = Program([a.web, "--listen", "127.0.0.1", "--http-port", str(http_port),
                       "--settings", settings], env=env)
        programs.append(web)
        web.wait_for("the page is at")

        browser = Browser(os.path.join(work, "profile"))
        browser.open(f"http://127.0.0.1:{http_port}/")

        # Every instrument shows its preset.
        expected = json.dumps(EXPECTED)
        readouts = browser.until(
            f"(r) => Object.entries({expected}).every(([k, v]) => JSON.stringify(r[k]) === "
            "JSON.stringify(v)) && r.banner === 'connected'")
        print("shown:", readouts)
        if a.screenshot:
            browser.screenshot(a.screenshot)

        # The server goes away: the page says so; it comes back: the page shows the values again.
        server.stop()
        readouts = browser.until("(r) => r.banner === 'server-down' && r.airspeed.length === 0")
        print("server stopped:", readouts)
        server = start_server()
        readouts = browser.until(
            f"(r) => r.banner === 'connected' && JSON.stringify(r.airspeed) === "
            f"JSON.stringify({json.dumps(EXPECTED['airspeed'])})")
        print("server back:", readouts)

        # kelvo-web itself restarts: the page reconnects by itself.
        web.stop()
        browser.until("(r) => r.banner === 'gateway-down'")
        web = Program([a.web, "--listen", "127.0.0.1", "--http-port", str(http_port),
                       "--settings", settings], env=env)
        programs.append(web)
        web.wait_for("the page is at")
        browser.until("(r) => r.banner === 'connected' && r.rpm[0] === '75.0 %'")
        print("gateway back")
    finally:
        if browser:
            browser.close()
        for p in reversed(programs):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    sys.exit(main())
