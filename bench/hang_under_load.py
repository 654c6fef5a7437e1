#!/usr/bin/env python3
"""The simulator stopped under load: how the server program answers while an exchange hangs.

    hang_under_load.py BUILD_DIR [SAMPLES]

Starts kelvo-sim and the windowed KELVOServer (offscreen, traced) with all nine kinds, keeps nine
panels asking, stops the stand-in (SIGSTOP) while the link is open, and during the hang that
follows (ten tries of about two seconds) opens SAMPLES new connections, one a second, measuring
for each:
  - taken: until the server has accepted it (its port's accept queue is empty again, asked of the
    kernel's socket diagnostics);
  - row: until its "row added" line is in the trace; the window's thread writes it, so this is
    also how long the window took to answer;
then sends SIGTERM during the hang and measures until the program has ended. Prints one
"RESULT name=hang ..." line with the worst sample of each figure (milliseconds).
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CAP_S = 25.0  # a figure that reaches this is reported as it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.0005)
    return predicate()


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCP_LISTEN = 10


def accept_queue(port):
    """Connections waiting in the accept queue of the socket listening on `port`.

    Asked of the kernel's socket diagnostics for listening sockets alone: reading /proc/net/tcp
    walks every socket of the machine and takes milliseconds, which would bound the figure."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as s:
        # inet_diag_req_v2: family, protocol, extensions, pad, states; then an empty socket id.
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0,
                              1 << TCP_LISTEN) + bytes(48)
        s.send(struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY,
                           0x301, 1, 0) + request)  # NLM_F_REQUEST | NLM_F_DUMP
        queued = 0
        while True:
            data = s.recv(65536)
            at = 0
            while at < len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind == NLMSG_DONE:
                    return queued
                if kind == NLMSG_ERROR:
                    raise OSError("socket diagnostics refused the request")
                # inet_diag_msg after the 16-byte header: four bytes, the socket id (source
                # port first, big-endian), expires, then rqueue: the accept queue of a listener.
                if struct.unpack_from(">H", data, at + 20)[0] == port:
                    queued = struct.unpack_from("=I", data, at + 72)[0]
                at += (length + 3) & ~3


def main():
    build = Path(sys.argv[1]).resolve()
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server_program = build / "frontends/qt/KELVOServer"
    sim_program = build / "tools/kelvo-sim/kelvo-sim"
    work = Path(tempfile.mkdtemp(prefix="kelvo-hang-"))
    ipc = work / "ipc"
    env = dict(os.environ, KELVO_IPC_DIR=str(ipc), KELVO_TRACE="1", QT_QPA_PLATFORM="offscreen")
    # The kinds' sections as the server's catalogue lists them, one "SECTION PORT" line each.
    kinds = [line.split()[0] for line in subprocess.run(
        [str(build / "tools/kelvo-panel/kelvo-panel"), "--kinds"], check=True,
        stdout=subprocess.PIPE, text=True).stdout.splitlines()]
    ports = [free_port() for _ in kinds]
    (work / "KELVOServer.INI").write_text(
        "".join(f"[{k}]\nENABLE=Y\nPORT={p}\n" for k, p in zip(kinds, ports))
        + "[LIVE]\nENABLE=N\n")
    sim_out = open(work / "sim.out", "w")
    sim = subprocess.Popen([str(sim_program), "--set", "0x0100:s32=3"], env=env,
                           stdout=sim_out, stderr=subprocess.STDOUT)
    trace_path = work / "trace"
    trace = open(trace_path, "w")
    server = None
    stop = threading.Event()
    try:
        wait_for(lambda: "kelvo-sim ready" in (work / "sim.out").read_text(), 30)
        server = subprocess.Popen([str(server_program)], cwd=work, env=env, stdout=trace,
                                  stderr=subprocess.STDOUT)
        text = lambda: trace_path.read_text()
        if not wait_for(lambda: "ready" in text() and "link: CONNECTED" in text(), 60):
            print("the server did not start with the link open", file=sys.stderr)
            return 1

        def panel(port):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.settimeout(60)
                while not stop.is_set():
                    s.sendall(b"0x100,4,1\0")
                    try:
                        while not s.recv(64).endswith(b"\0"):
                            pass
                    except (socket.timeout, OSError):
                        return

        load = [threading.Thread(target=panel, args=(p,), daemon=True) for p in ports]
        for t in load:
            t.start()
        time.sleep(1.0)
        sim.send_signal(signal.SIGSTOP)
        time.sleep(0.5)  # an exchange is in flight now, and the other panels' requests wait

        taken_ms, row_ms = [], []
        extra = []
        for i in range(samples):
            port = ports[i % len(ports)]
            rows = text().count("row added")
            t0 = time.monotonic()
            c = socket.create_connection(("127.0.0.1", port))
            extra.append(c)
            wait_for(lambda: accept_queue(port) == 0, CAP_S)
            taken_ms.append((time.monotonic() - t0) * 1000)
            wait_for(lambda: text().count("row added") > rows, CAP_S)
            row_ms.append((time.monotonic() - t0) * 1000)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
        hung = "link: CONNECTING..." not in text()
        t0 = time.monotonic()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(CAP_S)
        except subprocess.TimeoutExpired:
            pass
        term_ms = (time.monotonic() - t0) * 1000
        print(f"taken (worst of {samples}): {max(taken_ms):.1f} ms; row / window: "
              f"{max(row_ms):.1f} ms; SIGTERM to exit: {term_ms:.0f} ms"
              f"{'' if hung else ' (the hang had already ended: rerun)'}")
        print(f"RESULT name=hang samples={samples} taken_ms={max(taken_ms):.1f} "
              f"row_ms={max(row_ms):.1f} term_ms={term_ms:.0f} during_hang={int(hung)}")
        for c in extra:
            c.close()
        return 0
    finally:
        stop.set()
        sim.send_signal(signal.SIGCONT)
        sim.kill()
        sim.wait()
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
