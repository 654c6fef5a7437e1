"""What the tests that drive a real headless Chromium share: free loopback ports, child programs
whose output lines are waited on with deadlines, and a W3C WebDriver session with chromedriver.

Imported by tests/tools/live_page_test.py (and any page test beside it).
"""

import base64
import json
import os
import random
import shutil
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

DEADLINE = 60  # seconds for any one thing to happen

_taken = set()
_reserved = []


def free_port(reserve=False):
    """A loopback port nothing listens on now: below the kernel's ephemeral range (so no client
    socket of a test beside this one gets it meanwhile), random, never the same twice here.
    With `reserve`, the probing socket stays bound, not listening, and allows address reuse: other
    tests' probes pass the port over, while a server that binds with address reuse (the Linux
    server) still listens on it."""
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

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        finally:
            self.driver.stop()
