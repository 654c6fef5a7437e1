#!/usr/bin/env python3
"""A KELVO live-port client in Python: subscribes the altitude and the QNH and prints them as the
server pushes them, with the link's state and stale values, for SECONDS (or until Ctrl-C); then
prints the server's status. Standard library only.

    python3 live_client.py [HOST] [PORT] [SECONDS] [--set-qnh HPA]   (defaults: 127.0.0.1 3012 10)

--set-qnh writes the altimeter setting first (the server must allow it: [LIVE] WRITE=Y).
"""
import argparse
import json
import socket
import sys
import time


class LiveConnection:
    """The live port's lines over TCP: one message a line, ended by LF."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.buffer = b""

    def send(self, line):
        self.sock.sendall(line.encode("ascii") + b"\n")

    def lines(self, timeout):
        """Yields each line the server sends until `timeout` seconds have passed."""
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                yield line.rstrip(b"\r").decode("ascii", "replace")
            left = end - time.monotonic()
            if left <= 0:
                return
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk

    def answer(self, ident, timeout=5):
        """Waits for the answer with id `ident`; the words of its line, or None in time."""
        for line in self.lines(timeout):
            words = line.split(" ", 2)
            if len(words) >= 2 and words[1] == ident and words[0] in ("hello", "ok", "err",
                                                                      "val", "status"):
                return words
            show(words)  # a push that came first
        return None


def show(words):
    """Prints one line of the server as a person reads it."""
    if words[0] == "val" and words[1] == "alt":
        print(f"altitude {words[2]} m", flush=True)
    elif words[0] == "val" and words[1] == "qnh":
        print(f"QNH {int(words[2]) / 16:.2f} hPa", flush=True)
    elif words[0] == "stale":
        print(f"stale {words[1]} (the simulator link is down)", flush=True)
    elif words[0] == "link":
        print(f"link {' '.join(words[1:])}", flush=True)
    elif words[0] == "bye":
        print(f"bye {' '.join(words[1:])}", flush=True)
    elif words[0] == "err":
        print(f"error {words[1]}: {' '.join(words[2:])}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="Subscribes the altitude and the QNH.")
    parser.add_argument("host", nargs="?", default="127.0.0.1")
    parser.add_argument("port", nargs="?", type=int, default=3012)
    parser.add_argument("seconds", nargs="?", type=float, default=10)
    parser.add_argument("--set-qnh", type=float, metavar="HPA")
    args = parser.parse_args()

    live = LiveConnection(args.host, args.port)
    live.send("hello hi")
    hello = live.answer("hi")
    if hello is None:
        print("no hello from the server")
        return 1
    print(f"server: {hello[2]}", flush=True)  # "kelvo-live 1 writes=..."

    if args.set_qnh is not None:
        # hPa x 16 at 0x0330, two bytes; "ok" once the simulator has it.
        live.send(f"set q 0x0330,2,6 {round(args.set_qnh * 16)}")
        answer = live.answer("q")
        if answer is None:
            print("set: no answer")
        elif answer[0] == "ok":
            print(f"set QNH {args.set_qnh:.2f} hPa: ok", flush=True)
        else:
            print(f"set refused: {answer[2]}", flush=True)  # "CODE TEXT"

    try:
        # Each value at most 5 times a second; the server pushes it when it changes.
        live.send("sub alt 0x0574,4,1 5")  # altitude, whole metres, signed 32-bit
        live.send("sub qnh 0x0330,2,6 5")  # altimeter setting, hPa x 16
        for line in live.lines(args.seconds):
            show(line.split(" ", 2))
    except KeyboardInterrupt:
        pass  # Ctrl-C: still show the status below

    live.send("status st")
    status = live.answer("st")
    if status is None:
        print("status: no answer")
        return 1
    report = json.loads(status[2])
    link = report["link"]
    mine = next(c for c in report["live"]["shown"] if c.get("you"))
    print(f"status: link {link['state']}, {link.get('exchanges', 0)} exchanges, "
          f"{report['live']['total']} live clients, mine: {mine['requests']} requests, "
          f"{mine['answers']} answers, unanswered {json.dumps(mine['unanswered'])}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
