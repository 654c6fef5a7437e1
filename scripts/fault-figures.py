#!/usr/bin/env python3
"""Figures for the server under misbehaving panels: run against a built KELVOServer and kelvo-sim.

  python3 scripts/fault-figures.py BUILD_DIR [scenario ...]

Scenarios: nonreader emfile memory resets busy (all by default). Each starts its own kelvo-sim and
KELVOServer (offscreen, traced) in a temporary directory, on free loopback ports, and prints one
line of figures. Nothing here is a pass/fail check; the tests hold those.
"""
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REQUEST = b"0x100,4,1\0"


def kinds(build):
    """The panel kinds' settings sections, as the server's catalogue lists them (kelvo-panel)."""
    out = subprocess.run([os.path.abspath(os.path.join(build, "tools/kelvo-panel/kelvo-panel")), "--kinds"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line.split()[0] for line in out.splitlines()]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Rig:
    """kelvo-sim plus KELVOServer with the given kinds enabled; `limit` lowers the descriptors."""

    def __init__(self, build, kinds):
        self.dir = tempfile.TemporaryDirectory(prefix="kelvo-figures-")
        ipc = os.path.join(self.dir.name, "ipc")
        os.mkdir(ipc, 0o700)
        env = dict(os.environ, KELVO_IPC_DIR=ipc, QT_QPA_PLATFORM="offscreen", KELVO_TRACE="1")
        self.ports = {k: free_port() for k in kinds}
        with open(os.path.join(self.dir.name, "KELVOServer.INI"), "w") as ini:
            for kind, port in self.ports.items():
                ini.write(f"[{kind}]\nENABLE=Y\nPORT={port}\n")
        self.sim = subprocess.Popen([os.path.abspath(os.path.join(build, "tools/kelvo-sim/kelvo-sim")), "--set",
                                     "0x0100:s32=-77", "--set", "0x0200:str=" + "R" * 200],
                                    env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        self.sim.stdout.readline()
        cmd = [os.path.join(build, "frontends/qt/KELVOServer")]
        self.server = subprocess.Popen([os.path.abspath(cmd[0])] + cmd[1:], cwd=self.dir.name, env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("ready")

    def _read(self):
        for line in self.server.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def wait_line(self, text, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if any(text in l for l in self.lines):
                    return True
            time.sleep(0.02)
        return False

    def count(self, text):
        with self.lock:
            return sum(text in l for l in self.lines)

    def last(self, text):
        with self.lock:
            found = [l for l in self.lines if text in l]
        return found[-1] if found else ""

    def cpu(self):
        return cpu_of(self.server.pid)

    def rss_mb(self):
        with open(f"/proc/{self.server.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return -1

    def close(self):
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(40)
        except subprocess.TimeoutExpired:
            self.server.kill()
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(10)
        self.dir.cleanup()


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ask(s, timeout=30):
    """One request, one reply; the reply's latency in seconds, or None without reply."""
    start = time.perf_counter()
    s.sendall(REQUEST)
    s.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\0"):
            chunk = s.recv(64)
            if not chunk:
                return None
            data += chunk
    except OSError:
        return None
    return time.perf_counter() - start


def hammer(sockets, seconds):
    """Every socket asks flat out on a thread of its own; per socket the latencies."""
    results = [[] for _ in sockets]
    end = time.time() + seconds

    def run(i):
        while time.time() < end:
            latency = ask(sockets[i], timeout=max(0.05, end - time.time()))
            if latency is None:
                return
            results[i].append(latency)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(sockets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] * 1000 if values else float("nan")


def nonreader(build):
    every = kinds(build)
    rig = Rig(build, every)
    try:
        # The clock panel is the one that stops reading; every other kind asks.
        panels = [connect(rig.ports[k]) for k in every if k != "CLOCK"]
        quiet = hammer(panels, 3)
        silent = connect(rig.ports["CLOCK"], rcvbuf=4096)
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                try:
                    silent.send(b"0x200,256,7\0")
                except OSError:
                    return
                time.sleep(0.0002)

        threading.Thread(target=flood, daemon=True).start()
        time.sleep(8)  # let the silent panel's unread 200-byte replies fill its socket
        loud = hammer(panels, 5)
        stop.set()
        rate = lambda r, s: sum(len(x) for x in r) / s
        allq = [v for x in quiet for v in x]
        alll = [v for x in loud for v in x]
        print(f"nonreader: {len(panels)} panels alone {rate(quiet, 3):.0f} replies/s p50 {p(allq, .5):.1f} ms;"
              f" beside a non-reader {rate(loud, 5):.0f} replies/s p50 {p(alll, .5):.1f} ms"
              f" p99 {p(alll, .99):.1f} ms; non-reader dropped: {rig.count('row removed: CLOCK') > 0}")
    finally:
        rig.close()


def emfile(build):
    rig = Rig(build, ["ENGINE"])
    try:
        # A few descriptors above what the idle server uses: the flood runs it out at once.
        idle = len(os.listdir(f"/proc/{rig.server.pid}/fd"))
        subprocess.run(["prlimit", f"--pid={rig.server.pid}", f"--nofile={idle + 4}:{idle + 4}"],
                       check=True)
        flood = []
        for _ in range(60):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", rig.ports["ENGINE"]))
            flood.append(s)
        time.sleep(0.5)
        # Beside a spinning process: on a loaded machine a spinning server gets the same share.
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        before = rig.cpu()
        spin_before = cpu_of(spinner.pid)
        time.sleep(3)
        used = rig.cpu() - before
        spun = cpu_of(spinner.pid) - spin_before
        spinner.kill()
        spinner.wait()
        for s in flood:
            s.close()
        start = time.time()
        served = None
        while time.time() - start < 30 and served is None:
            try:
                served = ask(connect(rig.ports["ENGINE"]), timeout=5)
            except OSError:
                time.sleep(0.1)
        print(f"emfile: server CPU {used:.2f} s in 3 s of descriptor starvation (a spinning process"
              f" beside it: {spun:.2f} s); first reply after"
              f" the flood {'none' if served is None else f'{(time.time() - start) * 1000:.0f} ms'}")
    finally:
        rig.close()


def memory(build, count=200, burst=2 << 20):
    rig = Rig(build, ["ENGINE"])
    try:
        time.sleep(0.5)
        base = rig.rss_mb()
        conns = []
        payload = b"x" * burst
        for _ in range(count):
            s = connect(rig.ports["ENGINE"])
            conns.append(s)
        senders = [threading.Thread(target=s.sendall, args=(payload,)) for s in conns]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        # Until every burst has been read: a request behind them all answers then.
        ask(conns[0], timeout=120)
        peak = rig.rss_mb()
        for s in conns:
            s.close()
        rig.wait_line("(0 rows)", 60)
        time.sleep(1)
        print(f"memory: RSS {base:.0f} MB at start, {peak:.0f} MB after {count} bursts of"
              f" {burst >> 20} MB, {rig.rss_mb():.0f} MB once all closed")
    finally:
        rig.close()


def resets(build, count=20):
    rig = Rig(build, ["ENGINE"])
    try:
        real = connect(rig.ports["ENGINE"])
        rig.wait_line("(1 rows)")
        for _ in range(count):
            s = connect(rig.ports["ENGINE"])
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            s.close()
        deadline = time.time() + 10
        while time.time() < deadline and rig.count("row removed") < count:
            time.sleep(0.05)
        time.sleep(0.5)
        print(f"resets: one real panel + {count} connect-and-reset: {rig.count('row added')} rows"
              f" added, {rig.count('row removed')} removed; list now '{rig.last('rows)')}';"
              f" real panel served: {ask(real, 5) is not None}")
    finally:
        rig.close()


def busy(build, count=64, seconds=10):
    rig = Rig(build, ["ENGINE"])
    try:
        panels = [connect(rig.ports["ENGINE"]) for _ in range(count)]
        results = hammer(panels, seconds)
        per = [len(r) for r in results]
        p99s = [p(r, .99) for r in results if r]
        print(f"busy: {count} panels flat out on one port for {seconds} s: {sum(x == 0 for x in per)}"
              f" got no reply; replies per panel min {min(per)} max {max(per)};"
              f" worst per-panel p99 {max(p99s) if p99s else float('nan'):.0f} ms;"
              f" total {sum(per) / seconds:.0f} replies/s")
    finally:
        rig.close()


def main():
    build = sys.argv[1]
    chosen = sys.argv[2:] or ["nonreader", "emfile", "memory", "resets", "busy"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in chosen:
        globals()[name](build)


if __name__ == "__main__":
    main()
