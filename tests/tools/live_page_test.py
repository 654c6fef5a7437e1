#!/usr/bin/env python3
"""The documented live page (docs/examples/live_page.html) in a real headless Chromium.

The stand-in runs with fixed values, the server without a window serves the live port only, with
writes on for the QNH; the page is opened as a file with ?server=127.0.0.1:PORT. It must show the
values and the link's state; its QNH write must be refused as a foreign page's (a page from a file
sends "Origin: null"), and the QNH stay as it was; when the stand-in goes the page must show the
link lost and its values stale, and once a stand-in is back the values again by themselves.

    live_page_test.py --server PROG --sim PROG --page FILE
"""
import argparse
import json
import os
import pathlib
import shutil
import socket
import sys
import tempfile
import time

# The browser, the programs and the ports: the helpers every page test shares.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import DEADLINE, Browser, Program, free_port  # noqa: E402

PRESETS = [
    "0x0574:s32=1234",        # whole metres: 4049 ft
    "0x0330:u16=16212",       # 1013.25 hPa x 16
    "0x02BC:s32=14080",       # 110 kt x 128
    "0x0580:u32=3221225472",  # heading 270
]
SHOWN = {"alt": "4049 ft", "qnh": "1013.25 hPa", "ias": "110 kt", "hdg": "270\u00b0"}
SECTIONS = ["ENGINE", "PFD", "SPEED", "ALTIMETER", "VERTICAL", "EHSI", "OILFUEL", "VORADF", "CLOCK"]

READ_PAGE = """
const rows = {};
for (const id of ["alt", "qnh", "ias", "hdg"]) {
  const row = document.getElementById(id);
  const cell = row.querySelector(".value");
  rows[id] = {text: cell.textContent, raw: cell.dataset.raw, stale: row.classList.contains("stale")};
}
const answer = document.getElementById("answer");
return {link: document.getElementById("link").dataset.state, rows,
        answer: answer.dataset.code || "", answerText: answer.textContent};
"""


def until(browser, condition):
    """Waits until `condition` (a JS function of the page's readouts) holds; returns them. Fails
    with the last readouts at the deadline."""
    script = """
const [read, source, deadline, done] = arguments;
const readPage = new Function(read);
const condition = new Function("r", "return (" + source + ")(r);");
const start = performance.now();
const test = () => {
  const r = readPage();
  let ok = false;
  try { ok = condition(r); } catch (e) { ok = false; }
  if (ok || performance.now() - start > deadline) {
    clearInterval(timer);
    done({ok, readouts: r});
  }
};
// The page changes on its socket's messages, which this script cannot hear: it looks each 50 ms.
const timer = setInterval(test, 50);
"""
    result = browser.call("POST", f"/session/{browser.session}/execute/async",
                          {"script": script, "args": [READ_PAGE, condition, DEADLINE * 1000]})
    if not result["ok"]:
        raise AssertionError(f"the page never showed {condition}: {result['readouts']}")
    return result["readouts"]


def live_get(port, value):
    """A get on the live port as a line client; the value's text."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(f"get g {value}\n".encode())
        buffer = b""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            chunk = s.recv(4096)
            if not chunk:
                break
            buffer += chunk
            for line in buffer.decode().split("\n")[:-1]:
                if line.startswith("val g ") or line.startswith("err g "):
                    return line
    raise AssertionError(f"no answer to get {value}: {buffer!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--page", required=True)
    a = parser.parse_args()
    a.server, a.sim = (os.path.abspath(p) for p in (a.server, a.sim))

    work = tempfile.mkdtemp(prefix="kelvo-live-page-")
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

        def start_sim():
            sim = Program(sim_args, env=env)
            programs.append(sim)
            sim.wait_for("ready")
            return sim

        sim = start_sim()
        # A port found free may be taken by a test running beside this one before the server
        # binds it: the server then says so, and starts again on another port.
        for attempt in range(5):
            live_port = free_port(reserve=True)
            with open(settings, "w") as f:
                for section in SECTIONS:
                    f.write(f"[{section}]\nENABLE=N\n")
                # Every rule allows the QNH's write but the page's origin: the refusal must be
                # the foreign page's.
                f.write(f"[LIVE]\nENABLE=Y\nPORT={live_port}\nWRITE=Y\nWRITEFROM=127.0.0.1\n"
                        "WRITABLE=0x0330:2\n[NETWORK]\nLISTEN=127.0.0.1\n")
            server = Program([a.server], cwd=work, env=env)
            programs.append(server)
            try:
                server.wait_for("link: CONNECTED")
                server.wait_for("ready", whole=True)
                server.wait_for(f"live: listening on port {live_port}")
                break
            except AssertionError:
                if attempt == 4 or not any("already in use" in line for line in server.lines):
                    raise
                programs.pop().stop()

        browser = Browser(os.path.join(work, "profile"))
        page = pathlib.Path(os.path.abspath(a.page)).as_uri()
        browser.open(f"{page}?server=127.0.0.1:{live_port}")

        shown = json.dumps(SHOWN)
        readouts = until(browser, f"(r) => r.link === 'CONNECTED' && Object.entries({shown})"
                                  ".every(([id, text]) => r.rows[id].text === text && "
                                  "!r.rows[id].stale)")
        print("shown:", readouts)

        # The page's write: refused for its origin, the QNH unchanged.
        browser.call("POST", f"/session/{browser.session}/execute/sync", {"script": """
document.getElementById("qnh-input").value = "1012";
document.querySelector("#set-qnh button").click();""", "args": []})
        readouts = until(browser, "(r) => r.answer !== ''")
        if readouts["answer"] != "foreign-page":
            raise AssertionError(f"the page's write was not refused as a foreign page's: "
                                 f"{readouts}")
        print("write refused:", readouts["answerText"])
        answer = live_get(live_port, "0x0330,2,6")
        if answer != "val g 16212":
            raise AssertionError(f"the refused write changed the QNH: {answer}")

        # The stand-in goes: the link is lost and every value stale; it comes back: the values
        # again, without the page asking anew.
        sim.stop()
        readouts = until(browser, "(r) => r.link !== 'CONNECTED' && "
                                  "Object.values(r.rows).every((x) => x.stale)")
        print("stand-in stopped:", readouts)
        sim = start_sim()
        readouts = until(browser, f"(r) => r.link === 'CONNECTED' && Object.entries({shown})"
                                  ".every(([id, text]) => r.rows[id].text === text && "
                                  "!r.rows[id].stale)")
        print("stand-in back:", readouts)
    finally:
        if browser:
            browser.close()
        for p in reversed(programs):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    sys.exit(main())
