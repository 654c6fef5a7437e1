#!/usr/bin/env python3
"""kelvo-web.exe of the Windows build under Wine, relaying to the Linux stand-in and server.

The page and its script come over HTTP, a WebSocket page gets its config and the server's reply
to a request, and a kind whose port is not served is reported as down.

    wine_smoke.py --wine-run SCRIPT --prefix DIR --web EXE --sim PROG --server PROG
"""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import DEADLINE, SECTIONS, Program, free_port  # noqa: E402


def frame(text):
    """One masked text frame, as a browser sends it."""
    data = text.encode()
    key = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(data)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(data))


def read_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("the gateway closed the connection")
            data += chunk
        return data
    head = exactly(2)
    size = head[1] & 0x7F
    if size == 126:
        size = int.from_bytes(exactly(2), "big")
    elif size == 127:
        size = int.from_bytes(exactly(8), "big")
    return head[0] & 0x0F, exactly(size).decode()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine-run", "--prefix", "--web", "--sim", "--server"):
        parser.add_argument(name, required=True)
    a = parser.parse_args()
    a.sim, a.server, a.web = (os.path.abspath(p) for p in (a.sim, a.server, a.web))
    work = tempfile.mkdtemp(prefix="kelvo-web-wine-")
    programs = []
    try:
        ipc = os.path.join(work, "ipc")
        os.mkdir(ipc, 0o700)
        env = dict(os.environ, KELVO_IPC_DIR=ipc, KELVO_TRACE="1")
        settings = os.path.join(work, "KELVOServer.INI")
        with open(settings, "w") as f:
            for section in SECTIONS:
                # CLOCK is enabled for the gateway but nothing serves it: the server is not told.
                f.write(f"[{section}]\nENABLE=Y\nPORT={free_port()}\n")
            f.write("[LIVE]\nENABLE=N\n")
        served = os.path.join(work, "served")
        os.mkdir(served)
        with open(settings) as f, open(os.path.join(served, "KELVOServer.INI"), "w") as g:
            g.write(f.read().replace("[CLOCK]\nENABLE=Y", "[CLOCK]\nENABLE=N"))

        sim = Program([a.sim], env=env)
        programs.append(sim)
        sim.wait_for("ready")
        server = Program([a.server], cwd=served, env=env)
        programs.append(server)
        server.wait_for("ready", whole=True)

        http_port = free_port()
        web = Program(["bash", a.wine_run, a.prefix, a.web, "--listen", "127.0.0.1",
                       "--http-port", str(http_port), "--settings", settings])
        programs.append(web)
        web.wait_for("the page is at")

        with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/", timeout=DEADLINE) as r:
            assert r.status == 200 and b"kelvo-web.js" in r.read(), "no page"
        with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/kelvo-web.js",
                                    timeout=DEADLINE) as r:
            assert b"WebSocket" in r.read(), "no script"

        with socket.create_connection(("127.0.0.1", http_port), timeout=DEADLINE) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            assert head.startswith(b"HTTP/1.1 101"), head
            opcode, text = read_frame(s)
            assert text.startswith("config show="), text
            for request, expected in [("1 SPEED 0x3304,4,5", "1 ok 429391877"),
                                      ("2 CLOCK 0x3304,4,5", "2 down refused at 127.0.0.1:")]:
                s.sendall(frame(request))
                opcode, text = read_frame(s)
                assert text.startswith(expected), f"{request}: {text}"
                print(request, "->", text)
    finally:
        for p in reversed(programs):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    sys.exit(main())
