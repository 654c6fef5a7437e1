#!/usr/bin/env python3
"""The instrument pages (pages/) in a real headless Chromium, against the server without a window.

The stand-in runs with fixed values; the server serves the live port with writes allowed for the
three knobs' ranges and one panel port (the altimeter's) through which the test reads back what a
knob wrote. The pages come from the server's own live port when it serves them (same origin: the
knobs may write), and from a small file server of this test with ?server=HOST:PORT otherwise
(a foreign page: it reads, never writes).

Checked, at phone, tablet (both ways, with the browser's bars) and desktop size: every page shows
the stand-in's values; each face lies whole in the viewport, nothing scrolls, and no text box
overlaps another or leaves its card. Then: a knob dragged writes (read back on the panel port) and
does nothing on a foreign page; the panel page is one row of the server's client list; values go
stale when the stand-in stops and come back with a new one; the index lists every page with a QR
code; the status page shows the link, the clients and why a request got no reply. Screenshots of
every page at tablet size go where --screenshots says.

    pages_test.py --server PROG --sim PROG --pages DIR [--screenshots DIR]
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import DEADLINE, Browser, Program, free_port  # noqa: E402

PRESETS = [
    "0x0578:s32=-59652324",   # pitch: 5 degrees nose up (nose up is negative)
    "0x057C:s32=119304647",   # bank: 10 degrees left (right wing down is negative)
    "0x02BC:s32=14080",       # 110 kt x 128
    "0x0574:s32=1234",        # whole metres: 4049 ft
    "0x0330:u16=16212",       # 1013.25 hPa x 16
    "0x0580:u32=3221225472",  # heading 270
    "0x07CC:u16=16384",       # heading bug 090
    "0x02C8:s32=650",         # m/s x 256: +500 ft/min
    "0x0898:s16=12288",       # 75 % RPM
    "0x0C48:u8=226",          # NAV needle -30 (a signed byte read unsigned): -1.2 dots
    "0x0C4B:u8=1",            # TO
    "0x0C4E:u16=45",          # OBS 045
    "0x0C6A:u16=8192",        # ADF relative bearing 045
    "0x034C:u16=848",         # ADF frequency 350 kHz, BCD
    "0x0B7C:s32=419430400",   # fuel 50 %
    "0x08B8:s16=9362",        # oil 80 degrees C
    "0x08BA:s16=11915",       # oil 40 psi
    "0x0238:u8=14", "0x0239:u8=35", "0x023A:u8=20",  # 14:35:20
]

# What each page must show: its faces' data-shown, by face.
SHOWN = {
    "attitude": {"pitch": "+5.0", "bank": "L10.0"},
    "airspeed": {"ias": "110"},
    "altimeter": {"alt": "4049", "qnh": "1013.25"},
    "heading": {"hdg": "270", "bug": "090"},
    "vsi": {"vs": "+500"},
    "rpm": {"rpm": "75.0"},
    "cdi": {"obs": "045", "dev": "-30", "flag": "TO"},
    "adf": {"brg": "045", "freq": "350"},
    "fuel-oil": {"fuel": "50", "temp": "80", "press": "40"},
    "clock": {"time": "14:35:20"},
}
PANEL = ["airspeed", "attitude", "altimeter", "rpm", "heading", "vsi"]
PAGES = {name: [name] for name in SHOWN}
PAGES["panel"] = PANEL

# Viewports: (name, width, height). A tablet's browser takes 120 px of its 800 for its bars.
VIEWS = [
    ("phone", 412, 915),
    ("tablet", 800, 1280),
    ("tablet-landscape", 1280, 800 - 120),
    ("desktop", 1920, 1080),
]

# The knobs: page, the value written, the preset, the face's shown value and how it reads raw.
KNOBS = [
    ("altimeter", "0x0330,2,6", 16212, "qnh", lambda raw: f"{raw / 16:.2f}"),
    ("heading", "0x07CC,2,6", 16384, "bug", lambda raw: f"{round(raw * 360 / 65536) % 360 or 360:03d}"),
    ("cdi", "0x0C4E,2,6", 45, "obs", lambda raw: f"{raw % 360 or 360:03d}"),
]
SECTIONS = ["ENGINE", "PFD", "SPEED", "ALTIMETER", "VERTICAL", "EHSI", "OILFUEL", "VORADF", "CLOCK"]

# The page's state as the test sees it: each face's shown values and freshness, the knobs.
READ_PAGE = """
const r = {link: (document.getElementById("link") || {}).dataset?.state || "", faces: {}};
for (const s of document.querySelectorAll("section.instrument")) {
  const knob = s.querySelector(".knob");
  r.faces[s.id] = {shown: JSON.parse(s.dataset.shown || "{}"), stale: s.dataset.stale === "true",
    flag: getComputedStyle(s.querySelector(".off-flag")).display !== "none",
    knob: knob ? {locked: knob.dataset.locked, sent: knob.dataset.sent || "0",
                  title: knob.querySelector("title").textContent} : null};
}
r.body = Object.assign({}, document.body.dataset);
return r;
"""

# Layout faults (and the page policy broken): a face not whole in the viewport, scrolling, a text box overlapping another or
# leaving its card. Text is every SVG text and every readout and header item that is shown.
LAYOUT = """
const faults = [];
const vw = innerWidth, vh = innerHeight, e = 0.5;
if (document.documentElement.dataset.cspViolations)
  faults.push(`breaks the page policy: ${document.documentElement.dataset.cspViolations}`);
const se = document.scrollingElement;
if (se.scrollWidth > vw + e || se.scrollHeight > vh + e)
  faults.push(`scrolls: ${se.scrollWidth}x${se.scrollHeight} in ${vw}x${vh}`);
const inside = (a, b) => a.left >= b.left - e && a.top >= b.top - e && a.right <= b.right + e &&
  a.bottom <= b.bottom + e;
const meet = (a, b) => a.left < b.right - e && b.left < a.right - e && a.top < b.bottom - e &&
  b.top < a.bottom - e;
const name = (x) => `${x.closest("[id]")?.id}:${x.getAttribute("class")}:"${x.textContent}"`;
const groups = [];
for (const card of document.querySelectorAll("section.instrument")) {
  const face = card.querySelector(".bezel").getBoundingClientRect();
  const view = {left: 0, top: 0, right: vw, bottom: vh};
  if (!inside(face, view)) faults.push(`face of ${card.id} not whole: ${JSON.stringify(face)}`);
  if (Math.abs(face.width - face.height) > 1) faults.push(`face of ${card.id} not round`);
  groups.push([card, [...card.querySelectorAll("svg text, .readout .value")]]);
}
groups.push([document.querySelector(".bar"), [...document.querySelectorAll(".bar > *")]]);
for (const [card, texts] of groups) {
  const box = card.getBoundingClientRect();
  const shown = texts.map((t) => [t, t.getBoundingClientRect()])
    .filter(([t, b]) => b.width > 0 && b.height > 0 && t.textContent.trim() !== "");
  for (const [t, b] of shown)
    if (!inside(b, box)) faults.push(`${name(t)} leaves its card`);
  for (let i = 0; i < shown.length; i++)
    for (let j = i + 1; j < shown.length; j++)
      if (meet(shown[i][1], shown[j][1]))
        faults.push(`${name(shown[i][0])} overlaps ${name(shown[j][0])}`);
}
return faults;
"""


def until(browser, condition, what=None):
    """Waits until `condition` (a JS function of the page's state, READ_PAGE) holds; returns the
    state. Looks again on each face drawn, and each 100 ms for the deadline."""
    script = """
const [read, source, deadline, done] = arguments;
const readPage = new Function(read);
const condition = new Function("r", "return (" + source + ")(r);");
const start = performance.now();
let finished = false;
const test = () => {
  if (finished) return;
  let r = null, ok = false;
  try { r = readPage(); ok = condition(r); } catch (e) { ok = false; r = r || String(e); }
  if (ok || performance.now() - start > deadline) {
    finished = true;
    document.removeEventListener("kelvo-drawn", test);
    clearInterval(timer);
    done({ok, r});
  }
};
document.addEventListener("kelvo-drawn", test);
const timer = setInterval(test, 100);
test();
"""
    result = browser.call("POST", f"/session/{browser.session}/execute/async",
                          {"script": script, "args": [READ_PAGE, condition, DEADLINE * 1000]})
    if not result["ok"]:
        raise AssertionError(f"the page never showed {what or condition}: {result['r']}")
    return result["r"]


def run_js(browser, script, *args):
    return browser.call("POST", f"/session/{browser.session}/execute/sync",
                        {"script": script, "args": list(args)})


def set_viewport(browser, width, height):
    browser.call("POST", f"/session/{browser.session}/goog/cdp/execute",
                 {"cmd": "Emulation.setDeviceMetricsOverride",
                  "params": {"width": width, "height": height, "deviceScaleFactor": 1,
                             "mobile": False}})


def drag(browser, selector, dx, dy=0):
    """Presses the pointer on the element's middle, moves it by (dx, dy) in steps, lets go."""
    box = run_js(browser, "const b = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [b.left + b.width / 2, b.top + b.height / 2];", selector)
    x, y = int(box[0]), int(box[1])
    steps = [{"type": "pointerMove", "duration": 0, "x": x, "y": y}, {"type": "pointerDown", "button": 0}]
    for i in range(1, 7):
        steps.append({"type": "pointerMove", "duration": 0, "x": x + dx * i // 6, "y": y + dy * i // 6})
    steps.append({"type": "pointerUp", "button": 0})
    browser.call("POST", f"/session/{browser.session}/actions", {"actions": [
        {"type": "pointer", "id": "finger", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
    browser.call("DELETE", f"/session/{browser.session}/actions")


def panel_read(port, request):
    """One panel-protocol request on a panel port; its reply's text."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
        s.sendall(request.encode() + b"\0")
        reply = b""
        while not reply.endswith(b"\0"):
            chunk = s.recv(256)
            if not chunk:
                raise AssertionError(f"panel port closed on {request}")
            reply += chunk
    return reply[:-1].decode()


def panel_until(port, request, condition, what):
    """Reads `request` on the panel port until `condition(text)` holds, with the deadline."""
    end = time.monotonic() + DEADLINE
    text = None
    while time.monotonic() < end:
        text = panel_read(port, request)
        if condition(text):
            return text
        # The write is under way in the server: ask again at once, each answer is a fresh read.
    raise AssertionError(f"{what}: {request} stayed {text}")


class PageFiles(http.server.SimpleHTTPRequestHandler):
    """The pages as the server names them (/ -> index.html, /NAME -> NAME.html), for a server
    that does not serve them itself: pages of another origin."""

    def translate_path(self, path):
        name = path.split("?", 1)[0].lstrip("/") or "index"
        if "." not in name:
            name += ".html"
        return os.path.join(self.directory, os.path.basename(name))

    def log_message(self, *args):
        pass


def start_file_server(folder):
    port = free_port()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(PageFiles, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, port


def serves_pages(live_port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{live_port}/altimeter", timeout=5) as reply:
            return reply.status == 200 and b"faces.js" in reply.read()
    except OSError:
        return False


def fresh_and_shown(faces):
    """JS condition: every face named is current and shows its preset."""
    want = json.dumps({f: SHOWN[f] for f in faces})
    return (f"(r) => r.link === 'CONNECTED' && Object.entries({want}).every(([f, v]) => "
            "r.faces[f] && !r.faces[f].stale && !r.faces[f].flag && Object.entries(v).every("
            "([k, x]) => r.faces[f].shown[k] === x))")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--screenshots")
    a = parser.parse_args()
    a.server, a.sim, a.pages = (os.path.abspath(p) for p in (a.server, a.sim, a.pages))

    work = tempfile.mkdtemp(prefix="kelvo-pages-")
    programs = []
    browser = None
    files = None
    try:
        ipc = os.path.join(work, "ipc")
        os.mkdir(ipc, 0o700)
        env = dict(os.environ, KELVO_IPC_DIR=ipc, KELVO_TRACE="1", KELVO_PAGES=a.pages)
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
        for attempt in range(5):
            live_port = free_port(reserve=True)
            panel_port = free_port(reserve=True)
            with open(settings, "w") as f:
                for section in SECTIONS:
                    if section == "ALTIMETER":
                        f.write(f"[ALTIMETER]\nENABLE=Y\nPORT={panel_port}\n")
                    else:
                        f.write(f"[{section}]\nENABLE=N\n")
                f.write(f"[LIVE]\nENABLE=Y\nPORT={live_port}\nWRITE=Y\nWRITEFROM=127.0.0.0/8\n"
                        f"WRITABLE=0x0330:2,0x07CC:2,0x0C4E:2\n"
                        "[NETWORK]\nLISTEN=127.0.0.1\n")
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

        files, files_port = start_file_server(a.pages)
        foreign = f"http://127.0.0.1:{files_port}"
        own = serves_pages(live_port)
        base = f"http://127.0.0.1:{live_port}" if own else foreign
        query = "" if own else f"?server=127.0.0.1:{live_port}"
        print("pages from", "the server itself" if own else "a file server of the test (foreign)")

        browser = Browser(os.path.join(work, "profile"))

        def open_page(name, origin=None, q=None):
            path = "/" if name == "index" else f"/{name}"
            browser.open(f"{origin or base}{path}{query if q is None else q}")

        # Every page at every size: the values, the faces whole, no text on another.
        faults = []
        for view, width, height in VIEWS:
            set_viewport(browser, width, height)
            for page, faces in PAGES.items():
                open_page(page)
                until(browser, fresh_and_shown(faces), f"{page} at {view} with its presets")
                for fault in run_js(browser, LAYOUT):
                    faults.append(f"{page} at {view} ({width}x{height}): {fault}")
                if view == "tablet" and a.screenshots:
                    browser.screenshot(os.path.join(a.screenshots, f"pages-{page}.png"))
        if faults:
            raise AssertionError("layout faults:\n" + "\n".join(faults))
        print("every page at every size: values shown, faces whole, no text on another")

        set_viewport(browser, 800, 1280)
        # The knobs: where the page is the server's own, a drag writes and the face shows what
        # the simulator then has; a foreign page's knob is locked and writes nothing.
        for page, value, preset, key, shown in KNOBS:
            if own:
                open_page(page)
                until(browser, f"(r) => r.faces['{page}'].knob.locked === 'false' && "
                               f"!r.faces['{page}'].stale", f"{page}'s knob unlocked")
                drag(browser, f"#{page} .knob", 40)
                written = panel_until(panel_port, value, lambda t: t != str(preset),
                                      f"{page}'s knob dragged")
                r = until(browser, f"(r) => r.faces['{page}'].shown['{key}'] === "
                                   f"'{shown(int(written))}'", f"{page} showing {written}")
                print(f"{page}'s knob wrote {value} {preset} -> {written}:",
                      r["faces"][page]["shown"])
                # Back to the preset for the pages that follow (on the panel port's read-back
                # the next page's values must be the presets again).
                with socket.create_connection(("127.0.0.1", live_port), timeout=DEADLINE) as s:
                    s.sendall(f"set back {value} {preset}\n".encode())
                    buffer = b""
                    while b"ok back" not in buffer:
                        chunk = s.recv(4096)
                        if not chunk:
                            raise AssertionError(f"no answer to set back: {buffer!r}")
                        buffer += chunk
            open_page(page, foreign, f"?server=127.0.0.1:{live_port}")
            r = until(browser, f"(r) => r.faces['{page}'].knob.locked === 'true' && "
                               f"r.faces['{page}'].knob.title.includes('foreign-page') && "
                               f"!r.faces['{page}'].stale", f"{page}'s knob locked on a foreign page")
            drag(browser, f"#{page} .knob", 40)
            run_js(browser, "document.querySelector(arguments[0]).dispatchEvent("
                            "new WheelEvent('wheel', {deltaY: -100, bubbles: true}));",
                   f"#{page} .knob")
            r = until(browser, "(r) => true")
            if r["faces"][page]["knob"]["sent"] != "0":
                raise AssertionError(f"a foreign page's knob wrote: {r}")
            if panel_read(panel_port, value) != str(preset):
                raise AssertionError(f"a foreign page's knob changed {value}")
        print("knobs write on the server's own pages" if own else "knobs",
              "and are locked on a foreign page")

        # One page, one live client: the panel page's six faces share one connection.
        added = "row added: 127.0.0.1 LIVE CLIENT"
        before = sum(added in line for line in server.lines)
        open_page("panel")
        until(browser, fresh_and_shown(PANEL), "the panel")
        rows = sum(added in line for line in server.lines) - before
        if rows != 1:
            raise AssertionError(f"the panel page added {rows} rows to the client list")
        print("the panel page is one row of the client list")

        # The stand-in goes: every face stale with its flag; a new one: current again.
        sim.stop()
        until(browser, "(r) => r.link !== 'CONNECTED' && Object.values(r.faces).every("
                       "(f) => f.stale && f.flag)", "every face stale")
        sim = start_sim()
        until(browser, fresh_and_shown(PANEL), "the panel back with a new stand-in")
        print("stale while the stand-in is away, current with a new one")

        # The index: every page with an address and a QR code of it.
        open_page("index")
        r = run_js(browser, """
const out = {};
for (const li of document.querySelectorAll("li.page-card")) {
  const qr = li.querySelector("svg.qr");
  out[li.dataset.page] = {address: li.querySelector(".address").textContent,
    text: qr.dataset.text, dark: qr.querySelectorAll("rect").length,
    modules: Number(qr.dataset.modules)};
}
return out;""")
        for page in list(PAGES) + ["status"]:
            entry = r.get(page)
            want = f"http://127.0.0.1:{live_port}/{page}"
            if not entry or entry["address"] != want or entry["text"] != want or \
                    entry["dark"] < entry["modules"] * 4:
                raise AssertionError(f"the index's entry for {page} is not {want} with its code:"
                                     f" {entry}")
        if a.screenshots:
            browser.screenshot(os.path.join(a.screenshots, "pages-index.png"))
        print("the index lists every page with its code")

        # Night mode: switched on one page, kept by the browser for the next; switched back off.
        run_js(browser, "document.getElementById('night').click();")
        open_page("panel")
        night = until(browser, "(r) => document.documentElement.classList.contains('night') && "
                               "document.getElementById('night').getAttribute('aria-pressed') "
                               "=== 'true'", "night mode kept from the index to the panel")
        run_js(browser, "document.getElementById('night').click();")
        if run_js(browser, "return document.documentElement.classList.contains('night');"):
            raise AssertionError(f"night mode did not switch off: {night}")
        print("night mode kept across pages")

        # The status page: the link, this page's client and a panel request without a reply.
        panel_read(panel_port, "0x3304,4,5")
        with socket.create_connection(("127.0.0.1", panel_port), timeout=DEADLINE) as s:
            s.sendall(b"0x0330,8,1\0")  # no reply: size 8 does not fit type code 1
            open_page("status")
            # Every page left before is gone from the list: the status page is the one live client.
            r = until(browser, "(r) => r.body.link === 'CONNECTED' && r.body.live === '1' && "
                               "[...document.querySelectorAll('#panels-table .recent')].some("
                               "(x) => x.textContent.startsWith('0x0330,8,1'))",
                      "the status with the unanswered request and the one live client")
            if a.screenshots:
                browser.screenshot(os.path.join(a.screenshots, "pages-status.png"))
        print("status:", r["body"])
    finally:
        if browser:
            browser.close()
        if files:
            files.shutdown()
        for p in reversed(programs):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("passed")


if __name__ == "__main__":
    sys.exit(main())
